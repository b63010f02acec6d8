"""Yalo pages and IW44 photo files as NumPy arrays, through libyalo.

    >>> import yalo
    >>> page = yalo.decode("sample.yalo", reduction=1)   # H x W x 3 uint8
    >>> yalo.info("sample.yalo").kind
    'compound'

Bilevel images are bool arrays in which True is white and False is black
(ink), as NumPy shows a Pillow image of mode "1": ``Image.fromarray(a)``
gives the page back, and ``~a`` is the ink. ``import yalo.pillow`` teaches
Pillow to open and save the files.
"""

import dataclasses
import operator
import os

import numpy as np

from . import _yalo
from ._error import Error

__all__ = ["Decoder", "Error", "Info", "decode", "encode", "info", "library_version"]

_KINDS = {0: "none", 1: "bilevel", 2: "photo", 3: "compound", 4: "malformed"}
_LAYERS = ((1, "mask"), (2, "foreground"), (4, "background"))
_MODES = {"page": 0, "mask": 1, "black": 1, "foreground": 2, "background": 3}
_FORMATS = {None: 0, "auto": 0, "gray": 2, "rgb": 3, "rgba": 4}
_ENCODE_KINDS = {"bilevel": 1, "photo": 2, "compound": 3}
# yalo_scaling: which of the request's scalings is meant.
_SCALING_DEFAULT, _SCALING_SCALE, _SCALING_REDUCTION, _SCALING_SIZE = 1, 2, 3, 4
_STATUS_ARGUMENT = 1


def library_version():
    """The version of the libyalo built into the package, as "0.3.0"."""
    return _yalo.version()


def _argument_error(message):
    return Error(message, "", _STATUS_ARGUMENT, _yalo.status_name(_STATUS_ARGUMENT))


def _read(data_or_path):
    """The file's bytes: a bytes-like object as it is, a path read whole, or
    what a binary file object's read() gives."""
    if isinstance(data_or_path, (str, os.PathLike)):
        with open(data_or_path, "rb") as f:
            return f.read()
    if hasattr(data_or_path, "read"):
        return data_or_path.read()
    try:
        view = memoryview(data_or_path)
    except TypeError:
        raise TypeError(
            "expected bytes, a bytes-like object, a path or a binary file, "
            f"not {type(data_or_path).__name__}"
        ) from None
    if not view.contiguous:
        raise _argument_error("The data must be a contiguous buffer")
    return view.cast("B") if view.format != "B" or view.ndim != 1 else view


@dataclasses.dataclass(frozen=True)
class Info:
    """What a decoded file holds."""

    kind: str  # "bilevel", "photo", "compound" or "malformed"
    width: int  # full resolution, in pixels
    height: int
    dpi: int  # a photo file counts as 100 dpi
    gamma: float
    version: int
    layers: tuple  # of "mask", "foreground", "background", in that order
    chunks: int
    memory: int  # bytes the decoded page holds
    description: str  # what yalotopnm -v prints, chunk by chunk
    complete: bool = True  # False when a view left chunks undecoded


def _int(name, value, least):
    try:
        n = operator.index(value)
    except TypeError:
        raise TypeError(f"{name} must be an integer, not {type(value).__name__}") from None
    if n < least:
        raise _argument_error(f"{name} must be at least {least}, not {n}")
    return n


def _request(scale, size, reduction, segment, mode, format):
    given = [k for k, v in (("scale", scale), ("size", size), ("reduction", reduction)) if v is not None]
    if len(given) > 1:
        # The library's own words for it.
        raise _argument_error("Duplicate scaling specification")
    r = dict(mode=0, scaling=_SCALING_DEFAULT, scale=0.0, reduction=0, width=0, height=0,
             segment_x=0, segment_y=0, segment_width=0, segment_height=0, format=0)
    try:
        r["mode"] = _MODES[mode]
    except (KeyError, TypeError):
        raise _argument_error(f"Unknown rendering mode {mode!r}") from None
    try:
        r["format"] = _FORMATS[format]
    except (KeyError, TypeError):
        raise _argument_error(f"Unknown pixel format {format!r}") from None
    if scale is not None:
        r["scaling"], r["scale"] = _SCALING_SCALE, float(scale)
        if not r["scale"] > 0:
            raise _argument_error(f"scale must be above 0, not {scale!r}")
    elif reduction is not None:
        r["scaling"], r["reduction"] = _SCALING_REDUCTION, _int("reduction", reduction, 1)
    elif size is not None:
        w, h = size
        r["scaling"] = _SCALING_SIZE
        r["width"], r["height"] = _int("width", w, 1), _int("height", h, 1)
    if segment is not None:
        x, y, w, h = segment
        r["segment_x"], r["segment_y"] = _int("segment x", x, 0), _int("segment y", y, 0)
        # A zero size means the whole output to the library; here it is
        # an empty segment, which there is no image of.
        r["segment_width"], r["segment_height"] = _int("segment width", w, 1), _int("segment height", h, 1)
    return r


class Decoder:
    """One decoded file, to be rendered as often as needed.

    ``data_or_path`` is bytes (or any bytes-like object), a path, or a binary
    file object. The limits are the library's: ``max_pixels`` (the largest
    image rendered), ``max_memory`` (bytes one decoding or rendering may
    hold; None for the library's default rule) and ``threads`` (threads one
    rendering may use; 0 or 1 for the calling thread). Calls on one Decoder
    from several threads take turns; separate Decoders run in parallel.

    ``view=(width, height)`` decodes for a view no larger than that box (a
    thumbnail, a screen view: the page fitted into it): only the chunks that
    show at that size are decoded, and ``info.complete`` is then False when
    some were left. Renderings are those of the file cut after those chunks.
    """

    def __init__(self, data_or_path, *, max_pixels=None, max_memory=None, threads=0, view=None):
        if view is None:
            view_w = view_h = 0
        else:
            try:
                view_w, view_h = view
            except (TypeError, ValueError):
                raise TypeError("view must be a (width, height) pair") from None
            view_w, view_h = _int("view width", view_w, 1), _int("view height", view_h, 1)
        data = _read(data_or_path)
        self._d = _yalo.Decoder(
            data,
            0.0 if max_pixels is None else float(max_pixels),
            0 if max_memory is None else _int("max_memory", max_memory, 1),
            _int("threads", threads, 0),
            view_w,
            view_h,
        )
        self._info = None

    @property
    def info(self):
        if self._info is None:
            i = self._d.info()
            self._info = Info(
                kind=_KINDS.get(i["kind"], "malformed"),
                width=i["width"],
                height=i["height"],
                dpi=i["dpi"],
                gamma=i["gamma"],
                version=i["version"],
                layers=tuple(name for bit, name in _LAYERS if i["layers"] & bit),
                chunks=i["chunks"],
                memory=i["memory"],
                description=i["description"],
                complete=i["complete"],
            )
        return self._info

    def render(self, *, scale=None, size=None, reduction=None, segment=None, mode="page",
               format=None):
        """The image of a request as an array; see yalo.decode. ``format``
        None gives what yalotopnm would write; "gray", "rgb" or "rgba" name
        the pixels wanted."""
        return self._d.render(_request(scale, size, reduction, segment, mode, format))

    def image_size(self, *, scale=None, size=None, reduction=None, segment=None, mode="page"):
        """The (width, height) that render() gives for the same request,
        found without rendering."""
        w, h, _, _ = self._d.render_info(_request(scale, size, reduction, segment, mode, "rgb"))
        return w, h


def decode(data_or_path, *, scale=None, size=None, reduction=None, segment=None, mode="page",
           max_pixels=None, max_memory=None, threads=0):
    """Decodes a Yalo page or IW44 photo file and renders it as yalotopnm does.

    At most one scaling: ``scale`` (a display scale in percent: 100, the
    default, shows a 300 dpi page at a third of its pixels), ``reduction``
    (1 is full resolution, 3 a third of it) or ``size=(width, height)``.
    ``segment=(x, y, width, height)`` is the part of that output to make,
    counted from its top-left corner. ``mode`` is "page", "mask" (or
    "black"), "foreground" or "background".

    The array is what yalotopnm's PNM holds: H x W bool for a bilevel image
    at full resolution (True is white); H x W uint8 for a bilevel image made
    smaller, its gray levels stretched to 0 (black) .. 255 (white); and
    H x W x 3 uint8 for everything in colour, gray photos included.
    """
    d = Decoder(data_or_path, max_pixels=max_pixels, max_memory=max_memory, threads=threads)
    return d.render(scale=scale, size=size, reduction=reduction, segment=segment, mode=mode)


def info(data_or_path):
    """What the file holds (an Info), from a decoding of it."""
    return Decoder(data_or_path).info


def _pil_to_array(image):
    if image.mode in ("1", "L", "RGB", "RGBA"):
        return np.asarray(image)
    if image.mode in ("LA", "I", "I;16", "F"):
        return np.asarray(image.convert("L"))
    return np.asarray(image.convert("RGB"))


def _as_array(pixels):
    try:
        from PIL import Image
    except ImportError:  # Pillow is optional
        Image = None
    if Image is not None and isinstance(pixels, Image.Image):
        return _pil_to_array(pixels)
    return np.asarray(pixels)


def _packed_ink(white):
    """Rows of packed bits, 1 for black, of a bool image (True is white)."""
    return np.packbits(~white, axis=1)


def encode(array_or_image, *, kind=None, mask=None, dpi=300, size=None, slices=None):
    """Encodes pixels as a Yalo file and returns its bytes.

    ``array_or_image`` is a NumPy array (H x W bool, True white; H x W,
    H x W x 3 or H x W x 4 uint8, alpha ignored) or a PIL image. ``kind`` is
    "bilevel" (a lossless JB2 page; gray pixels are black below 128),
    "photo" (IW44, gray or colour as the pixels are) or "compound" (mask,
    foreground colours and background); by default a bool array or a mode
    "1" image makes a bilevel page, anything else a photo, and a ``mask``
    makes a compound page. ``mask`` is a bool array or mode "1" image of the
    same size, False (black) where the ink is; without one a compound page's
    mask is found in the image. ``size`` is a byte budget for the whole
    file, ``slices`` the slices of each IW44 chunk.
    """
    a = _as_array(array_or_image)
    if kind is None:
        kind = "compound" if mask is not None else "bilevel" if a.dtype == np.bool_ else "photo"
    if kind not in _ENCODE_KINDS:
        raise _argument_error(f"Unknown kind {kind!r}: 'bilevel', 'photo' or 'compound'")
    if a.ndim not in (2, 3) or (a.ndim == 3 and a.shape[2] not in (3, 4)):
        raise _argument_error(f"Cannot encode an array of shape {a.shape}: H x W, H x W x 3 or H x W x 4")
    if a.dtype != np.bool_ and a.dtype != np.uint8:
        raise _argument_error(f"Cannot encode an array of {a.dtype}: bool or uint8")
    height, width = a.shape[:2]

    if kind == "bilevel":
        if mask is not None:
            raise _argument_error("A bilevel page takes no mask: it is its own")
        if a.dtype == np.uint8:
            if a.ndim == 3:
                raise _argument_error("A bilevel page is made of bool or gray pixels, not colour")
            a = a >= 128
        image, fmt = _packed_ink(a), 1
    else:
        if a.dtype == np.bool_:
            a = np.where(a, np.uint8(255), np.uint8(0))
        image, fmt = a, 2 if a.ndim == 2 else 3 if a.shape[2] == 3 else 4

    packed_mask = None
    if mask is not None:
        if kind != "compound":
            raise _argument_error("Only a compound page takes a mask")
        m = _as_array(mask)
        if m.dtype != np.bool_ or m.shape != (height, width):
            raise _argument_error(
                f"The mask must be a bool array or mode '1' image of {width} x {height}"
            )
        packed_mask = _packed_ink(m)

    budget = 0 if size is None else _int("size", size, 1)
    chunks = [] if slices is None else [_int("slices", s, 1) for s in slices]
    return _yalo.encode(_ENCODE_KINDS[kind], image, width, fmt, packed_mask,
                        _int("dpi", dpi, 1), budget, chunks)
