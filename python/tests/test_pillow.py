import io

import numpy as np
import pytest

PIL = pytest.importorskip("PIL")
from PIL import Image  # noqa: E402

import yalo  # noqa: E402
import yalo.pillow  # noqa: E402,F401
from conftest import sample  # noqa: E402


@pytest.fixture
def renders(monkeypatch):
    """The reductions the plugin asks the decoder for."""
    asked = []
    real = yalo.Decoder.render

    def spy(self, **kwargs):
        asked.append(kwargs.get("reduction"))
        return real(self, **kwargs)

    monkeypatch.setattr(yalo.Decoder, "render", spy)
    return asked


@pytest.mark.parametrize(
    "name,mode,size,dpi",
    [
        ("sample", "RGB", (2541, 3288), 300),
        ("text", "1", (2541, 3288), 300),
        ("photo", "RGB", (451, 300), 100),
        ("gray", "L", (512, 512), 100),
    ],
)
def test_open_at_full_resolution(name, mode, size, dpi):
    with Image.open(sample(name)) as im:
        assert (im.format, im.mode, im.size, im.info["dpi"]) == ("YALO", mode, size, (dpi, dpi))
        pixels = np.asarray(im)
    full = yalo.decode(sample(name), reduction=1)
    np.testing.assert_array_equal(pixels, full[..., 0] if mode == "L" else full)


def test_open_from_a_stream_and_what_is_not_ours(sample_bytes):
    im = Image.open(io.BytesIO(sample_bytes("photo")))
    assert im.format == "YALO" and im.size == (451, 300)
    png = io.BytesIO()
    Image.new("RGB", (4, 4)).save(png, format="PNG")
    assert Image.open(png).format == "PNG"
    with pytest.raises(Image.UnidentifiedImageError):
        Image.open(io.BytesIO(b"ZOKRFORM\0\0\0\x10JUNK" + bytes(16)))
    # Ours by its first bytes, but cut short: the library's message.
    with pytest.raises(yalo.Error, match="EOF"):
        Image.open(io.BytesIO(sample_bytes("sample")[:5000]))


@pytest.mark.parametrize(
    "asked,reduction",
    [((300, 300), 8), ((317, 411), 8), ((318, 300), 7), ((847, 1096), 3), ((848, 1096), 2),
     ((2541, 3288), 1), ((9000, 9000), 1), ((1, 1), 2541)],
)
def test_draft_picks_the_largest_reduction_that_covers(asked, reduction, renders):
    want = yalo.decode(sample("sample"), reduction=reduction)
    renders.clear()
    im = Image.open(sample("sample"))
    mode, box = im.draft("RGB", asked)
    assert im.size == (want.shape[1], want.shape[0])
    assert im.size[0] >= min(asked[0], 2541) and im.size[1] >= min(asked[1], 3288)
    assert mode == "RGB" and box[2] <= im.size[0] and box[3] <= im.size[1]
    np.testing.assert_array_equal(np.asarray(im), want)
    assert renders == [reduction]


def test_thumbnail_decodes_reduced(renders):
    im = Image.open(sample("sample"))
    im.thumbnail((150, 150))
    assert im.size == (116, 150) and im.mode == "RGB"
    # thumbnail() drafts at twice the size it makes: 232 x 300, covered
    # by a tenth (254 x 328).
    assert renders == [10]
    text = Image.open(sample("text"))
    text.thumbnail((200, 200))
    # A bilevel page made smaller is gray, its levels counting the ink.
    assert text.mode == "L" and text.size == (155, 200) and renders == [10, 8]


def test_draft_to_gray_and_reduce(renders):
    im = Image.open(sample("sample"))
    im.draft("L", (600, 600))
    assert im.mode == "L"
    np.testing.assert_array_equal(np.asarray(im), yalo.Decoder(sample("sample")).render(reduction=4, format="gray"))
    # 2541 x 3288 divides by 3: the library's reduction is Pillow's size.
    third = Image.open(sample("sample")).reduce(3)
    assert third.size == (847, 1096) and third.info["dpi"] == (300, 300)
    np.testing.assert_array_equal(np.asarray(third), yalo.decode(sample("sample"), reduction=3))
    assert renders[-1] == 3
    # Not by 2: Pillow rounds up, so its own reduce of the full page.
    half = Image.open(sample("sample")).reduce(2)
    assert half.size == (1271, 1644) and renders[-1] == 1
    # Pillow cannot reduce mode "1"; the library can.
    text = Image.open(sample("text")).reduce(5)
    assert text.mode == "L" and text.size == (508, 657)
    np.testing.assert_array_equal(np.asarray(text), yalo.decode(sample("text"), reduction=5))


def test_save(tmp_path):
    text = Image.open(sample("text"))
    path = tmp_path / "page.yalo"
    text.save(path, dpi=(200, 200))
    back = Image.open(path)
    assert (back.mode, back.info["dpi"]) == ("1", (200, 200))
    assert np.array_equal(np.asarray(back), np.asarray(text))

    photo = Image.open(sample("photo"))
    out = io.BytesIO()
    photo.save(out, format="YALO", slices=[50, 30])
    page = yalo.info(out.getvalue())
    assert (page.kind, page.chunks) == ("photo", 2)
    diff = np.asarray(Image.open(io.BytesIO(out.getvalue())), float) - np.asarray(photo, float)
    assert 10 * np.log10(255**2 / np.mean(diff**2)) > 30

    gray = Image.open(sample("gray"))
    out = io.BytesIO()
    gray.convert("LA").save(out, format="YALO", size=4000)
    assert Image.open(io.BytesIO(out.getvalue())).mode == "L" and len(out.getvalue()) <= 4000

    rgb = Image.open(sample("sample")).reduce(3)
    mask = Image.open(sample("text")).reduce(1)
    for options in ({"compound": True}, {"mask": Image.new("1", rgb.size, 1)}):
        out = io.BytesIO()
        rgb.save(out, format="YALO", **options)
        assert yalo.info(out.getvalue()).kind == "compound"
    with pytest.raises(yalo.Error, match="mask"):
        rgb.save(io.BytesIO(), format="YALO", mask=mask)
