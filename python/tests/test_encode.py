import numpy as np
import pytest

import yalo
from conftest import sample


def psnr(a, b):
    mse = np.mean((a.astype(np.float64) - b.astype(np.float64)) ** 2)
    return float("inf") if mse == 0 else 10 * np.log10(255.0**2 / mse)


@pytest.fixture(scope="module")
def drawing():
    """A bilevel image with text-like blots, thin lines and a ragged edge,
    True where it is white."""
    rng = np.random.default_rng(7)
    white = np.ones((301, 413), bool)
    for _ in range(60):
        y, x = rng.integers(0, 290), rng.integers(0, 400)
        white[y:y + rng.integers(2, 11), x:x + rng.integers(1, 13)] = False
    white[150, :] = False
    white[:, 7] = False
    white[-1, ::3] = False
    return white


@pytest.fixture(scope="module")
def photo():
    return yalo.decode(sample("photo"))


def test_bilevel_round_trip_is_exact(drawing):
    for white in (drawing, yalo.decode(sample("text"), reduction=1)):
        data = yalo.encode(white)
        page = yalo.info(data)
        assert page.kind == "bilevel" and (page.width, page.height) == white.shape[::-1]
        np.testing.assert_array_equal(yalo.decode(data, reduction=1), white)
    # Gray pixels are black below 128.
    gray = np.where(drawing, np.uint8(200), np.uint8(90))
    np.testing.assert_array_equal(yalo.decode(yalo.encode(gray, kind="bilevel"), reduction=1), drawing)


def test_photo_round_trip_is_close(photo):
    data = yalo.encode(photo)
    assert yalo.info(data).kind == "photo"
    back = yalo.decode(data)
    assert back.shape == photo.shape and psnr(back, photo) > 30
    # RGBA: the alpha is ignored.
    rgba = np.dstack([photo, np.zeros(photo.shape[:2], np.uint8)])
    assert psnr(yalo.decode(yalo.encode(rgba)), photo) > 30
    gray = photo[..., 1].copy()
    back = yalo.decode(yalo.encode(gray))
    assert psnr(back[..., 0], gray) > 30 and (back[..., 0] == back[..., 2]).all()
    # A photo of a bool image: black and white pixels.
    ramp = np.arange(64 * 64).reshape(64, 64) % 3 == 0
    assert psnr(yalo.decode(yalo.encode(ramp, kind="photo"))[..., 0], ramp * np.uint8(255)) > 20


def test_compound_pages(photo, drawing):
    h, w = drawing.shape
    image = np.ascontiguousarray(np.resize(photo, (h, w, 3)))
    image[~drawing] = (20, 30, 160)
    data = yalo.encode(image, mask=drawing, dpi=150)
    page = yalo.info(data)
    assert (page.kind, page.dpi, page.layers) == ("compound", 150, ("mask", "foreground", "background"))
    np.testing.assert_array_equal(yalo.decode(data, mode="mask", reduction=1), drawing)
    back = yalo.decode(data, reduction=1)
    ink = back[~drawing].astype(int)
    assert np.abs(ink - (20, 30, 160)).mean() < 25
    found = yalo.encode(image, kind="compound")
    assert yalo.info(found).kind == "compound"


def test_budget_slices_and_dpi(photo, drawing):
    plain = yalo.encode(photo)
    small = yalo.encode(photo, size=3000)
    assert len(small) <= 3000 < len(plain)
    one = yalo.encode(photo, slices=[40])
    assert yalo.info(one).chunks == 1
    assert yalo.info(yalo.encode(photo, slices=[20, 20, 20, 20])).chunks == 4
    assert yalo.info(yalo.encode(drawing, dpi=600)).dpi == 600


@pytest.mark.parametrize(
    "pixels,kwargs,words",
    [
        (np.zeros((8, 8), np.float32), {}, "float32"),
        (np.zeros((8, 8, 2), np.uint8), {}, "shape"),
        (np.zeros(8, np.uint8), {}, "shape"),
        (np.zeros((8, 8), np.uint8), {"kind": "vector"}, "Unknown kind"),
        (np.zeros((8, 8, 3), np.uint8), {"kind": "bilevel"}, "colour"),
        (np.zeros((8, 8), bool), {"dpi": 10}, "dpi"),
        (np.zeros((8, 8), np.uint8), {"slices": [0]}, "slices"),
        (np.zeros((8, 8), np.uint8), {"slices": [300]}, ""),
        (np.zeros((8, 8), np.uint8), {"slices": [10], "size": 500}, "exclude"),
        (np.zeros((8, 8, 3), np.uint8), {"mask": np.ones((8, 9), bool)}, "mask"),
        (np.zeros((8, 8, 3), np.uint8), {"mask": np.ones((8, 8), np.uint8)}, "mask"),
        (np.zeros((8, 8), bool), {"kind": "photo", "mask": np.ones((8, 8), bool)}, "compound"),
        (np.zeros((0, 8), np.uint8), {}, ""),
    ],
    ids=lambda c: str(c) if isinstance(c, (str, dict)) else None,
)
def test_bad_pixels_and_options(pixels, kwargs, words):
    with pytest.raises(yalo.Error) as e:
        yalo.encode(pixels, **kwargs)
    assert e.value.status_name == "invalid argument" and words in e.value.message
