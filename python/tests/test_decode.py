import io
import pathlib

import numpy as np
import pytest

import yalo
from conftest import sample


def _segment_args(name, scaling, segment):
    """yalotopnm counts a segment's Y from the bottom of the output."""
    x, y, w, h = segment
    _, out_h = yalo.Decoder(sample(name)).image_size(**scaling)
    return ["-segment", f"{w}x{h}+{x}+{out_h - y - h}"]


# (file, keywords of decode, yalotopnm's options for the same image)
CASES = [
    ("sample", {}, []),
    ("sample", {"reduction": 1}, ["-1"]),
    ("sample", {"reduction": 2}, ["-2"]),
    ("sample", {"reduction": 7}, ["-7"]),
    ("sample", {"scale": 50}, ["-scale", "50"]),
    ("sample", {"size": (600, 700)}, ["-size", "600x700"]),
    ("sample", {"mode": "mask"}, ["-black"]),
    ("sample", {"mode": "mask", "reduction": 1}, ["-black", "-1"]),
    ("sample", {"mode": "foreground", "reduction": 2}, ["-foreground", "-2"]),
    ("sample", {"mode": "background"}, ["-background"]),
    ("sample", {"mode": "background", "reduction": 1}, ["-background", "-1"]),
    ("photo", {}, []),
    ("photo", {"reduction": 2}, ["-2"]),
    ("photo", {"size": (100, 333)}, ["-size", "100x333"]),
    ("gray", {}, []),
    ("gray", {"scale": 37.5}, ["-scale", "37.5"]),
    ("text", {}, []),
    ("text", {"reduction": 1}, ["-1"]),
    ("text", {"reduction": 4}, ["-4"]),
]
SEGMENTS = [
    ("sample", {"reduction": 1}, (100, 200, 640, 480)),
    ("sample", {}, (0, 0, 847, 1)),  # the top row
    ("sample", {"reduction": 3}, (846, 1095, 1, 1)),  # the bottom-right pixel
    ("sample", {"mode": "mask", "reduction": 1}, (1000, 3000, 300, 288)),
    ("photo", {}, (10, 20, 30, 40)),
    ("text", {"reduction": 1}, (3, 5, 77, 19)),  # bit rows that start mid-byte
    ("text", {"reduction": 2}, (500, 700, 200, 100)),
]


@pytest.mark.parametrize("name,kwargs,args", CASES, ids=lambda c: str(c))
def test_decode_equals_yalotopnm(yalotopnm, name, kwargs, args):
    got = yalo.decode(sample(name), **kwargs)
    want = yalotopnm(args, name)
    assert got.dtype == want.dtype and got.shape == want.shape
    np.testing.assert_array_equal(got, want)


@pytest.mark.parametrize("name,scaling,segment", SEGMENTS, ids=lambda c: str(c))
def test_segment_equals_yalotopnm(yalotopnm, name, scaling, segment):
    got = yalo.decode(sample(name), segment=segment, **scaling)
    args = [f"-{scaling['reduction']}"] if "reduction" in scaling else []
    args += ["-black"] if scaling.get("mode") == "mask" else []
    plain = {k: v for k, v in scaling.items() if k != "mode"}
    want = yalotopnm(args + _segment_args(name, plain, segment), name)
    assert got.shape[:2] == (segment[3], segment[2])
    np.testing.assert_array_equal(got, want)


def test_array_kinds():
    text = yalo.decode(sample("text"), reduction=1)
    assert text.dtype == np.bool_ and text.shape == (3288, 2541)
    # Paper is white (True), as Pillow's mode "1" is.
    assert text.mean() > 0.8
    small = yalo.decode(sample("text"))
    assert small.dtype == np.uint8 and small.ndim == 2 and small.max() == 255
    # AUTO makes gray photos colour, as yalotopnm's PPM.
    gray = yalo.decode(sample("gray"))
    assert gray.shape == (512, 512, 3)
    assert (gray[..., 0] == gray[..., 1]).all() and (gray[..., 1] == gray[..., 2]).all()
    assert gray.flags.c_contiguous and gray.flags.owndata is False and gray.base is not None


def test_inputs_of_every_kind(sample_bytes):
    data = sample_bytes("photo")
    want = yalo.decode(data)
    path = sample("photo")
    for source in (bytearray(data), memoryview(data), str(path), pathlib.Path(path),
                   io.BytesIO(data), np.frombuffer(data, np.uint8)):
        np.testing.assert_array_equal(yalo.decode(source), want)
    with pytest.raises(TypeError):
        yalo.decode(12345)
    with pytest.raises(FileNotFoundError):
        yalo.decode(str(path) + ".missing")


def test_formats_of_the_decoder():
    d = yalo.Decoder(sample("sample"))
    rgb = d.render(reduction=4)
    gray = d.render(reduction=4, format="gray")
    rgba = d.render(reduction=4, format="rgba")
    assert gray.shape == rgb.shape[:2] and rgba.shape == rgb.shape[:2] + (4,)
    np.testing.assert_array_equal(rgba[..., :3], rgb)
    assert (rgba[..., 3] == 255).all()
    r, g, b = np.moveaxis(rgb.astype(np.int32), 2, 0)
    luma = (77 * r + 150 * g + 29 * b + 128) >> 8
    np.testing.assert_array_equal(gray, luma)
    assert d.image_size(reduction=4) == (rgb.shape[1], rgb.shape[0])
    assert d.image_size(reduction=1, segment=(5, 6, 7, 8)) == (7, 8)


def test_limits_and_threads(sample_bytes):
    data = sample_bytes("sample")
    with pytest.raises(yalo.Error) as e:
        yalo.decode(data, reduction=1, max_pixels=1_000_000)
    assert e.value.status_name == "limit exceeded" and "larger than allowed" in e.value.message
    assert yalo.decode(data, reduction=2, max_pixels=1270 * 1644).shape == (1644, 1270, 3)
    with pytest.raises(yalo.Error) as e:
        yalo.decode(data, reduction=1, max_memory=1 << 20)
    assert e.value.status_name == "limit exceeded"
    np.testing.assert_array_equal(yalo.decode(data, reduction=1, threads=2),
                                  yalo.decode(data, reduction=1))
    np.testing.assert_array_equal(yalo.decode(data, reduction=1, max_memory=512 << 20),
                                  yalo.decode(data, reduction=1))


def test_info():
    page = yalo.info(sample("sample"))
    assert (page.kind, page.width, page.height, page.dpi) == ("compound", 2541, 3288, 300)
    assert page.layers == ("mask", "foreground", "background")
    assert page.chunks == 6 and page.version == 20 and page.gamma == pytest.approx(2.2)
    assert page.description.startswith("YALO Image (2541x3288) version 20:")
    assert "'Sjbz'  JB2 foreground mask (2541x3288)" in page.description
    text = yalo.info(sample("text"))
    assert (text.kind, text.layers, text.chunks) == ("bilevel", ("mask",), 2)
    photo = yalo.info(sample("photo"))
    assert (photo.kind, photo.width, photo.height, photo.dpi) == ("photo", 451, 300, 100)
    assert photo.layers == ("background",)
    assert photo.description.startswith("IW44 Image (451x300)")


def _first_chunks(data, k):
    """The file cut after its first k chunks, its form's length cut to match."""
    at = 16  # magic, "FORM", its length, its type
    for _ in range(k):
        n = int.from_bytes(data[at + 4:at + 8], "big")
        at += 8 + n + (n & 1)
    return data[:8] + (at - 12).to_bytes(4, "big") + data[12:at]


def test_views_decode_what_they_show(sample_bytes):
    data = sample_bytes("photo")  # 451 x 300 in three chunks
    for view, chunks in (((451, 300), 3), ((113, 75), 2), ((28, 19), 1), ((1000, 19), 1)):
        d = yalo.Decoder(data, view=view)
        assert (d.info.chunks, d.info.complete) == (chunks, chunks == 3)
        cut = yalo.Decoder(_first_chunks(data, chunks))
        for kwargs in ({"reduction": 1}, {"size": view}):
            np.testing.assert_array_equal(d.render(**kwargs), cut.render(**kwargs))
    for bad, error in (((0, 5), yalo.Error), (5, TypeError), ((1, 2, 3), TypeError)):
        with pytest.raises(error):
            yalo.Decoder(data, view=bad)


def _damaged(data, offset, value):
    d = bytearray(data)
    d[offset:offset + len(value)] = value
    return bytes(d)


def test_files_that_fail(sample_bytes):
    data = sample_bytes("sample")
    cases = [
        (b"not a page at all", "format error", None),
        (b"", "format error", None),
        (data[:5000], "format error", "EOF"),
        (data[:20], "format error", None),
        (_damaged(data, 8, b"\x7f\xff\xff\xff"), "format error", "Illegal chunk length"),
        (_damaged(data, 40, b"\xff"), "format error", "Mangled chunk boundaries"),
    ]
    for blob, status, words in cases:
        with pytest.raises(yalo.Error) as e:
            yalo.decode(blob)
        err = e.value
        assert isinstance(err, ValueError) and err.status_name == status and err.status == 2
        assert err.message and err.location.startswith("(") and err.location.endswith(")")
        if words:
            assert words in err.message
        assert str(err) == f"{status}: {err.message} {err.location}"
        with pytest.raises(yalo.Error):
            yalo.info(blob)


@pytest.mark.parametrize(
    "name,kwargs,status,words",
    [
        ("sample", {"reduction": 2, "scale": 50}, "invalid argument", "Duplicate scaling"),
        ("sample", {"reduction": 0}, "invalid argument", "reduction"),
        ("sample", {"scale": -5}, "invalid argument", "scale"),
        ("sample", {"size": (0, 10)}, "invalid argument", "width"),
        ("sample", {"mode": "ink"}, "invalid argument", "mode"),
        ("sample", {"segment": (0, 0, 848, 10)}, "invalid argument", "Illegal target"),
        ("sample", {"segment": (0, 0, 0, 10)}, "invalid argument", "segment width"),
        ("sample", {"threads": -1}, "invalid argument", "threads"),
        ("photo", {"mode": "mask"}, "nothing to render", "Cannot render the requested image"),
        ("text", {"mode": "background"}, "nothing to render", "Cannot render"),
    ],
    ids=lambda c: str(c),
)
def test_bad_requests(name, kwargs, status, words):
    with pytest.raises(yalo.Error) as e:
        yalo.decode(sample(name), **kwargs)
    assert e.value.status_name == status and words in e.value.message
    assert status in str(e.value) and e.value.message in str(e.value)
