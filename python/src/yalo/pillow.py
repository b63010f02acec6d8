"""A Pillow plugin for Yalo pages and IW44 photo files; importing it registers
the format "YALO" with Pillow:

    >>> import yalo.pillow
    >>> from PIL import Image
    >>> im = Image.open("sample.yalo")      # RGB, 2541 x 3288, info["dpi"] == (300, 300)
    >>> im.thumbnail((200, 200))            # decoded at a reduction, not whole
    >>> im.save("page.yalo", compound=True)

The image opens at full resolution: mode "1" for a bilevel page, "L" for a
gray photo, "RGB" for everything else. ``draft(mode, size)`` chooses the
largest reduction whose image is still at least ``size`` (a bilevel page
then turns "L", its gray levels counting the ink), and ``reduce(n)`` on an
image not yet loaded decodes at that reduction when its size is the one
Pillow's reduce gives. A file that starts like one of ours but cannot be
decoded raises yalo.Error from Image.open.

Saving: mode "1" makes a bilevel page, "L" and "RGB" a photo (other modes
are converted); ``compound=True`` or ``mask=`` (a mode "1" image, black on
the ink) makes a compound page. Also ``dpi`` (a number or an (x, y) pair;
300 by default), ``size`` (a byte budget for the file) and ``slices``.
"""

import math

from PIL import Image, ImageFile

from . import Decoder, encode

FORMAT = "YALO"
_FORMS = (b"YALO", b"PM44", b"BM44")
_GRAY_PHOTO = b"BM44"


def _accept(prefix):
    return len(prefix) >= 16 and prefix[:8] == b"ZOKRFORM" and prefix[12:16] in _FORMS


# Pillow 10.1 made mode a read-only property over _mode.
_MODE_IS_PROPERTY = isinstance(getattr(Image.Image, "mode", None), property)


class YaloImageFile(ImageFile.ImageFile):
    format = FORMAT
    format_description = "Yalo page or IW44 photo"

    def _open(self):
        head = self.fp.read(16)
        if not _accept(head):
            raise SyntaxError("not a Yalo page or IW44 photo file")
        # The file is decoded once, here; rendering comes at load().
        self._decoder = Decoder(head + self.fp.read())
        page = self._decoder.info
        self._full_size = (page.width, page.height)
        self._gray = head[12:16] == _GRAY_PHOTO
        self._bilevel = page.kind == "bilevel" or page.layers == ("mask",)
        self._reduction = 1
        self._wanted = None
        self._rendered = None
        self._size = self._full_size
        self._set_mode(self._natural_mode())
        self.info["dpi"] = (page.dpi, page.dpi)
        self.tile = []

    def _set_mode(self, mode):
        if _MODE_IS_PROPERTY:
            self._mode = mode
        else:
            self.mode = mode

    def _natural_mode(self, reduction=1):
        if self._bilevel:
            return "1" if reduction == 1 else "L"
        return "L" if self._gray else "RGB"

    def _render(self, reduction, mode):
        """The image at a reduction, as a PIL image of mode."""
        # Mode "1" is AUTO's bilevel rows; the rest the library makes as asked.
        fmt = {"L": "gray", "RGB": "rgb"}.get(mode)
        pixels = self._decoder.render(reduction=reduction, format=fmt)
        im = Image.fromarray(pixels)
        return im if im.mode == mode else im.convert(mode)

    def draft(self, mode, size):
        if self._rendered is not None:
            return None
        reduction = 1
        if size:
            # thumbnail() asks for its size times a float gap.
            size = (math.ceil(size[0]), math.ceil(size[1]))
            w, h = self._full_size
            reduction = max(1, min(w // max(1, size[0]), h // max(1, size[1])))
            # The largest reduction whose image still covers the size asked.
            while reduction > 1:
                rw, rh = self._decoder.image_size(reduction=reduction)
                if rw >= size[0] and rh >= size[1]:
                    break
                reduction -= 1
        self._reduction = reduction
        self._size = self._decoder.image_size(reduction=reduction)
        natural = self._natural_mode(reduction)
        self._wanted = mode if mode in ("L", "RGB") and mode != natural else None
        self._set_mode(self._wanted or natural)
        # The library rounds a reduced size down: the image is the whole page
        # less a partial pixel at the right and bottom.
        w, h = self._full_size
        return self.mode, (0, 0, min(w / reduction, self._size[0]), min(h / reduction, self._size[1]))

    def load(self):
        if self._rendered is None and self._decoder is not None:
            im = self._render(self._reduction, self.mode)
            self.im = im.im
            self._size = im.size
            self._rendered = (self._reduction, self.mode)
            if self._exclusive_fp and getattr(self, "_close_exclusive_fp_after_loading", True):
                self.fp.close()
            self.fp = None
        return Image.Image.load(self)

    def reduce(self, factor, box=None):
        f = tuple(factor) if isinstance(factor, (list, tuple)) else (factor, factor)
        if (
            self._rendered is None
            and self._reduction == 1
            and self._wanted is None
            and box is None
            and f[0] == f[1]
            and isinstance(f[0], int)
            and f[0] > 1
        ):
            n = f[0]
            w, h = self._full_size
            made = self._decoder.image_size(reduction=n)
            # Pillow rounds a reduced size up, the library down: only where
            # they agree (or Pillow cannot reduce the mode) is it the same.
            if made == (-(-w // n), -(-h // n)) or self.mode == "1":
                im = self._render(n, self._natural_mode(n))
                im.info = dict(self.info)
                return im
        return super().reduce(factor, box)


def _save(im, fp, filename):
    o = im.encoderinfo
    dpi = o.get("dpi", 300)
    if isinstance(dpi, (tuple, list)):
        dpi = dpi[0]
    mask = o.get("mask")
    compound = bool(o.get("compound")) or mask is not None
    if im.mode not in ("1", "L", "RGB"):
        im = im.convert("RGB" if compound or im.mode not in ("LA", "I", "I;16", "F") else "L")
    if compound and im.mode == "1":
        im = im.convert("L")
    if mask is not None and mask.mode != "1":
        mask = mask.convert("1")
    kind = "compound" if compound else "bilevel" if im.mode == "1" else "photo"
    fp.write(encode(im, kind=kind, mask=mask, dpi=int(round(dpi)), size=o.get("size"),
                    slices=o.get("slices")))


Image.register_open(FORMAT, YaloImageFile, _accept)
Image.register_save(FORMAT, _save)
Image.register_extension(FORMAT, ".yalo")
Image.register_mime(FORMAT, "image/x-yalo")
