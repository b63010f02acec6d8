// Page decoding and rendering, on pages made with our own encoders. Expected
// images come from the source layers or from the layer images composed here.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "ExpectError.h"
#include "GException.h"
#include "GScaler.h"
#include "PageFixtures.h"
#include "YaloImage.h"

namespace {

// The source name that a thrown error must carry. The line numbers expected in these tests are
// positions in that source, so an edit that moves a throw there means updating them here.
const char page_unit[] = "..\\source\\YaloImage.cpp";

// Errors thrown while decoding pass through to the caller, which is how the DecodeErrors tests see
// them.
GP<YaloImage> decode(const Bytes &file) {
  StaticByteStream s(file.data(), int(file.size()));
  GP<YaloImage> page = new YaloImage();
  page->decode(s);
  return page;
}

template <class F>
void expect_error(F f, const std::string &message, int line, const char *unit = page_unit) {
  // Message, source name and line are all handed on, so a test tells apart two throws with the
  // same text.
  expect_thrown(f, unit, message, line);
}

// A file from a list of top-level chunks inside the given FORM.
Bytes file_of(const char *form, const std::vector<std::pair<const char *, Bytes>> &chunks) {
  // The outer chunk is closed before the bytes are taken, because an IFF chunk header holds a
  // length that is known only once the contents are written.
  IFFWriter w;
  w.open_chunk(form);
  for (const auto &c : chunks)
    w.put_chunk(c.first, c.second);
  w.close_chunk();
  return w.bytes();
}

const Bytes &small_fg44() {
  // Encoded once, on first use, and shared by the cases that need a valid foreground chunk. The
  // schedule has one entry, so element 0 is the whole layer.
  static Bytes b = iw_chunks(*uniform(4, 4, GPixel{1, 2, 3}), {100})[0];
  return b;
}

const Bytes &small_bg44() {
  // Built once like small_fg44, but from a picture, as a valid background.
  static Bytes b = iw_chunks(*picture(8, 8), {100})[0];
  return b;
}

// ---- Decoding

struct BadFile {
  const char *name;
  // A function rather than ready bytes, so the encoders run inside the test that needs the file
  // and not while the table is set up at program start.
  std::function<Bytes()> make;
  std::string message;
  int line;
};

class DecodeErrors : public ::testing::TestWithParam<BadFile> {};

TEST_P(DecodeErrors, MessageAndLine) {
  const BadFile &b = GetParam();
  // Built outside expect_error, so an exception from making the file cannot pass for the
  // decoder's.
  Bytes file = b.make();
  expect_error([&] { decode(file); }, b.message, b.line);
}


// Texts are matched as they are thrown, not as one might word them: a second Sjbz is reported as a
// duplicate FGxx chunk. In MajorVersionOne the version bytes are 0 and 1, the second being the
// high one, so the version is 256 and falls under the same limit as 22.
const BadFile bad_files[] = {
    {"Empty", [] { return Bytes(); }, "EOF", 728},
    {"OtherForm", [] { return file_of("FORM:ABCD", {{"INFO", info_data(8, 8)}}); },
     "Yalo decoder: a YALO or IW44 image was expected", 956},
    {"SimpleOuterChunk",
     [] {
       // An INFO chunk at the top level with no FORM around it.
       IFFWriter w;
       w.put_chunk("INFO", info_data(8, 8));
       return w.bytes();
     },
     "Yalo decoder: a YALO or IW44 image was expected", 956},
    {"NoChunks", [] { return file_of("FORM:YALO", {}); },
     "Yalo Decoder: Corrupted data (Missing INFO chunk)", 871},
    {"ZeroLengthInfo", [] { return file_of("FORM:YALO", {{"INFO", Bytes()}}); },
     "Yalo Decoder: Corrupted data (Missing INFO chunk)", 871},
    {"MaskFirst", [] { return file_of("FORM:YALO", {{"Sjbz", Bytes(4)}}); },
     "YaloDecoder:: Corrupted file (Does not start with INFO chunk)", 743},
    {"DuplicateInfo",
     [] { return file_of("FORM:YALO", {{"INFO", info_data(8, 8)}, {"INFO", info_data(8, 8)}}); },
     "Yalo Decoder: Corrupted file (Duplicate INFO chunk)", 749},
    {"DuplicateMask",
     [] {
       // A real mask, because the first copy has to decode for the second to be the duplicate.
       Bytes m = jb2_encode_page(*text_mask(30, 30));
       return file_of("FORM:YALO", {{"INFO", info_data(30, 30)}, {"Sjbz", m}, {"Sjbz", m}});
     },
     "Yalo Decoder: Corrupted data (Duplicate FGxx chunk)", 795},
    {"DuplicateFG44",
     [] {
       // Both copies are valid on their own, so the refusal comes from the repetition alone.
       return file_of("FORM:YALO",
                      {{"INFO", info_data(8, 8)}, {"FG44", small_fg44()}, {"FG44", small_fg44()}});
     },
     "Yalo Decoder: Corrupted data (Duplicate foreground layer)", 808},
    {"BGjpAfterBG44",
     [] {
       // The three zero bytes are no JPEG; the chunk is refused because a background is already
       // there. In the opposite order the file is accepted, as ChunkWalkRules shows.
       return file_of("FORM:YALO",
                      {{"INFO", info_data(8, 8)}, {"BG44", small_bg44()}, {"BGjp", Bytes(3)}});
     },
     "Yalo Decoder: Corrupted data (Duplicate background layer)", 821},
    {"FGjpAfterFG44",
     [] {
       // The foreground counterpart of the case above, with its own message.
       return file_of("FORM:YALO",
                      {{"INFO", info_data(8, 8)}, {"FG44", small_fg44()}, {"FGjp", Bytes(3)}});
     },
     "Yalo Decoder: Corrupted data (Duplicate foreground layer)", 828},
    {"PhotoWithoutWavelets", [] { return file_of("FORM:PM44", {{"INFO", info_data(8, 8)}}); },
     "Yalo Decoder: Corrupted data (Missing IW44 data chunks)", 949},
    {"InfoOfFourBytes", [] { return file_of("FORM:YALO", {{"INFO", Bytes{0, 8, 0, 8}}}); },
     "Yalo Decoder: Corrupted file (truncated INFO chunk)", 52},
    {"ZeroHeight", [] { return file_of("FORM:YALO", {{"INFO", info_data(8, 0)}}); },
     "Yalo Decoder: Corrupted file (image size is zero)", 70},
    {"Version22", [] { return file_of("FORM:YALO", {{"INFO", info_data(8, 8, 300, 22)}}); },
     "Yalo Decoder: Cannot decode Yalo files with version >= 22", 73},
    {"MajorVersionOne", [] { return file_of("FORM:YALO", {{"INFO", Bytes{0, 8, 0, 8, 0, 1}}}); },
     "Yalo Decoder: Cannot decode Yalo files with version >= 22", 73},
};

// The names become part of the test names, so they must be unique and made of letters, digits or
// underscores.
INSTANTIATE_TEST_SUITE_P(Files, DecodeErrors, ::testing::ValuesIn(bad_files),
                         [](const ::testing::TestParamInfo<BadFile> &i) { return i.param.name; });

// The chunk bytes and the values expected after the fallbacks have been applied.
struct InfoCase {
  Bytes data;
  int version, dpi;
  double gamma;
  int flags;
};

TEST(YaloInfoDecode, OptionalFieldsAndFallbacks) {
  // The bytes are width and height, high byte first, then version, its high byte, dpi with the low
  // byte first, ten times gamma, and flags. So 0x70, 0x17 is 0x1770 = 6000 dpi, and 45 is gamma
  // 4.5. A dpi outside 25 to 6000 becomes 300. Gamma 0.3 and 5.0 become 2.2, while 0.4 and 4.9 are
  // kept. A high byte of 0xff means the field is absent.
  const InfoCase cases[] = {
      {{0, 8, 0, 9, 21}, 21, 300, 2.2, 0},                        // five bytes
      {{0, 8, 0, 9, 7, 0xff, 100, 0}, 7, 100, 2.2, 0},            // major absent
      {{0, 8, 0, 9, 20, 0, 25, 0, 45}, 20, 25, 4.5, 0},           // lowest dpi kept
      {{0, 8, 0, 9, 20, 0, 0x70, 0x17, 3, 0xa5}, 20, 6000, 2.2, 0xa5},  // gamma 0.3 refused
      {{0, 8, 0, 9, 20, 0, 24, 0, 50}, 20, 300, 2.2, 0},          // dpi 24, gamma 5.0
      {{0, 8, 0, 9, 20, 0, 0x71, 0x17, 4}, 20, 300, 0.4, 0},      // dpi 6001
      {{0, 8, 0, 9, 20, 0, 0, 0xff, 49}, 20, 300, 4.9, 0},        // dpi absent
      {{0, 8, 0, 9, 20, 0, 100, 0, 22, 1, 99, 99}, 20, 100, 2.2, 1},  // longer chunk
  };
  for (const auto &c : cases) {
    GP<YaloImage> page = decode(file_of("FORM:YALO", {{"INFO", c.data}}));
    GP<YaloInfo> info = page->get_info();
    // Fatal, since the checks below go through the pointer.
    ASSERT_TRUE(info);
    EXPECT_EQ(info->width, 8);
    EXPECT_EQ(info->height, 9);
    EXPECT_EQ(info->version, c.version);
    EXPECT_EQ(info->dpi, c.dpi);
    EXPECT_DOUBLE_EQ(info->gamma, c.gamma);
    EXPECT_EQ(info->flags, c.flags);
    EXPECT_EQ(page->get_mimetype(), "image/yalo");
  }
}

// Column alignment: each column is padded to its widest entry plus two.
TEST(YaloImageDescription, ColumnsAligned) {
  // Sizes are shown in units of 1024 bytes: 12800 / 1024 = 12.5, and 200 bytes round to 0.2. That
  // chunk has the widest first column, so it sets the padding for the other lines.
  Bytes file = file_of("FORM:YALO", {{"INFO", info_data(100, 200)},
                                     {"ABCD", Bytes(12800)},
                                     {"NDIR", Bytes(1)},
                                     {"INCL", Bytes(200)},
                                     {"BGjp", Bytes(2)},
                                     {"FGjp", Bytes(2)}});
  GP<YaloImage> page = decode(file);
  EXPECT_EQ(page->get_filesize(), int(file.size()));
  EXPECT_EQ(std::string(page->get_long_description()),
            "YALO Image (100x200) version 20:\n"
            "\n"
            " 0.0 Kb   'INFO'  Page information.\n"
            " 12.5 Kb  'ABCD'  Unknown chunk (Ignored).\n"
            " 0.0 Kb   'NDIR'  Navigation chunk (Unsupported).\n"
            " 0.2 Kb   'INCL'  Indirection chunk (Unsupported).\n"
            " 0.0 Kb   'BGjp'  Obsolete JPEG background (Ignored).\n"
            " 0.0 Kb   'FGjp'  Obsolete JPEG foreground colors (Ignored).\n"
            "\n"
            "Compression ratio: 5 (12.8 Kb)\n");
  // The stored description keeps its tabs.
  EXPECT_NE(std::string(page->get_description()).find("\t'INFO'\t"), std::string::npos);
  // The description counts by its length; the 12800 bytes of the ignored chunk do not enter the
  // figure.
  EXPECT_EQ(page->memory_usage(), 73u + unsigned(page->get_description().length()));
}

TEST(YaloImageDecode, ChunkWalkRules) {
  // A zero-length chunk ends the walk: what follows is neither read nor described.
  GP<YaloImage> page = decode(file_of(
      "FORM:YALO", {{"INFO", info_data(8, 8)}, {"ANTa", Bytes()}, {"INFO", info_data(8, 8)}}));
  // The second INFO would raise the duplicate error if it were reached, so that decode returned at
  // all is part of the check.
  EXPECT_FALSE(page->get_anno());
  EXPECT_EQ(std::string(page->get_description()).find("ANTa"), std::string::npos);

  // BGjp before BG44 is fine; two BG44 lines use the two formats; a leading
  // magic word changes nothing; a nested FORM is skipped whole.
  IFFWriter w(true);
  w.open_chunk("FORM:YALO");
  w.put_chunk("INFO", info_data(8, 8));
  w.put_chunk("BGjp", Bytes(5));
  // Two slices entries give two chunks, the second of which refines the first, so they must be
  // stored in this order.
  std::vector<Bytes> bg = iw_chunks(*picture(8, 8), {20, 20});
  w.put_chunk("BG44", bg[0]);
  // Its INFO would count as a duplicate if the walk went inside. The BG44 that follows must still
  // be taken as part 2 of the background.
  w.open_chunk("FORM:XYZW");
  w.put_chunk("INFO", info_data(8, 8));
  w.close_chunk();
  w.put_chunk("BG44", bg[1]);
  // The text of a chunk ends at its first zero byte, so the c is dropped, and the next chunk's
  // text is appended to give abde.
  w.put_chunk("ANTa", Bytes{'a', 'b', 0, 'c'});
  w.put_chunk("ANTa", Bytes{'d', 'e'});
  w.close_chunk();
  page = decode(w.bytes());
  const std::string d = std::string(page->get_description());
  // The first background chunk is described with the image size, the later one with its part
  // number.
  EXPECT_NE(d.find("\t'BG44'\tIW44 background (8x8)\n"), std::string::npos);
  EXPECT_NE(d.find("\t'BG44'\tIW44 background (part 2).\n"), std::string::npos);
  EXPECT_NE(d.find("\t'FORM:XYZW'\tUnknown chunk (Ignored).\n"), std::string::npos);
  ASSERT_TRUE(page->get_anno());
  EXPECT_EQ(std::string(page->get_anno()->text), "abde");
  EXPECT_TRUE(page->is_legal_photo());
  EXPECT_EQ(page->get_bg44()->get_serial(), 0);  // decoding state released
}

TEST(YaloImageDecode, PhotoFiles) {
  GP<GPixmap> pic = picture(40, 30);
  std::vector<Bytes> chunks = iw_chunks(*pic, {30, 20, 100});
  IFFWriter w;
  w.open_chunk("FORM:PM44");
  w.put_chunk("PM44", chunks[0]);
  // Size and resolution here are deliberately wrong: in a PM44 form this chunk is ignored.
  w.put_chunk("INFO", info_data(999, 999, 600));
  w.put_chunk("PM44", chunks[1]);
  w.put_chunk("PM44", chunks[2]);
  w.close_chunk();
  GP<YaloImage> page = decode(w.bytes());
  EXPECT_EQ(page->get_mimetype(), "image/iw44");
  GP<YaloInfo> info = page->get_info();
  // The size comes from the wavelet data, while dpi and version are defaults, not the 600 of the
  // INFO chunk.
  EXPECT_EQ(info->width, 40);
  EXPECT_EQ(info->height, 30);
  EXPECT_EQ(info->dpi, 100);
  EXPECT_EQ(info->version, 20);
  const std::string d = std::string(page->get_description());
  EXPECT_EQ(d.substr(0, 22), "IW44 Image (40x30) :\n\n");
  EXPECT_NE(d.find("\t'INFO'\tUnknown chunk (Ignored).\n"), std::string::npos);
  EXPECT_NE(d.find("\t'PM44'\tIW44 wavelet data (part 3)\n"), std::string::npos);
  EXPECT_TRUE(page->is_legal_photo());
  // The photo is the background, at full size.
  GP<GPixmap> whole = page->get_pixmap(GRect(0, 0, 40, 30), 1);
  // The reference is decoded straight from the same chunks, so the loss of the coding cancels out
  // and equality can be exact.
  EXPECT_TRUE(same_pixels(*whole, *iw_decode(chunks)->get_pixmap()));

  // Encoded as gray; the page must still render as a colour pixmap, with equal channels.
  GP<YaloImage> gray = decode(photo_file(iw_chunks(*pic, {100}, true), true));
  EXPECT_TRUE(gray->is_legal_photo());
  GP<GPixmap> g = gray->get_pixmap(GRect(0, 0, 40, 30), 1);
  EXPECT_EQ((*g)[7][9].r, (*g)[7][9].b);
}

// ---- Rendering: one compound page of 600 x 900, its background at
// reduction 3 (200 x 300), its foreground one colour at reduction 12 (50 x 75).

// Rendering leaves a page as it is, so one decoded page serves every test.
struct CompoundSource {
  // The mask is kept in its original form, so expected images can be built from it without going
  // through the page.
  GP<GBitmap> mask = text_mask(600, 900);
  std::vector<Bytes> bg_chunks = iw_chunks(*picture(200, 300), {60, 40});
  Bytes file;
  GP<YaloImage> page;
  GP<IWPixmap> bg;
  CompoundSource() {
    PageLayers p;
    p.width = 600;
    p.height = 900;
    p.mask = mask;
    p.bg = bg_chunks;
    // 600 / 50 and 900 / 75 are both 12, the foreground reduction that the tests below work with.
    p.fg = iw_chunks(*uniform(50, 75, GPixel{90, 40, 200}), {100})[0];
    file = page_file(p);
    page = decode(file);
    // Decoded apart from the page, as an independent reference for its background.
    bg = iw_decode(bg_chunks);
  }
};

// Built on first use and then shared by the fixture's tests. Encoding a page of this size once is
// enough, but a test that changed the shared page would affect the others.
const CompoundSource &compound_source() {
  static CompoundSource source;
  return source;
}

class CompoundPage : public ::testing::Test {
protected:
  ~CompoundPage() noexcept override {}
  void SetUp() override {
    mask = compound_source().mask;
    file = &compound_source().file;
    page = compound_source().page;
    bg = compound_source().bg;
    // Taken from the decoded layer and not from the colour that was encoded, because wavelet
    // coding need not return it exactly. LegalAndLossless checks that the whole layer has this
    // value.
    ink = (*page->get_fgpm())[0][0];
  }

  // The page rendered at s over rect, worked out from the source mask, the
  // background image and the one ink colour, by the compositing rule.
  GP<GPixmap> expected(const GPixmap &background, const GRect &rect, int s) const {
    // The mask is reduced first, so a pixel partly covered by ink gets a blend of ink and
    // background.
    return paint_ink(background, *reduce_mask(*mask, rect, s), ink);
  }
  // The backdrop that a foreground rendered alone is expected to lie on.
  GP<GPixmap> white(const GRect &r) const { return uniform(r.width(), r.height(), GPixel{255, 255, 255}); }

  GP<GBitmap> mask;
  const Bytes *file = nullptr;
  GP<YaloImage> page;
  GP<IWPixmap> bg;
  GPixel ink;
};

TEST_F(CompoundPage, LegalAndLossless) {
  EXPECT_TRUE(page->is_legal_compound());
  EXPECT_FALSE(page->is_legal_photo());
  EXPECT_FALSE(page->is_legal_bilevel());
  GP<GPixmap> fg = page->get_fgpm();
  // A foreground of one colour is what lets expected() work with a single ink.
  for (int y = 0; y < 75; y++)
    for (int x = 0; x < 50; x++)
      ASSERT_TRUE((*fg)[y][x].b == ink.b && (*fg)[y][x].g == ink.g && (*fg)[y][x].r == ink.r);
  for (int s : {1, 3, 7}) {
    // Rendered sizes round up: at s = 7 the page is 606 / 7 = 86 by 906 / 7 = 129.
    GRect r(0, 0, (600 + s - 1) / s, (900 + s - 1) / s);
    GP<GBitmap> bm = page->get_fgjb_bitmap(r, s);
    EXPECT_TRUE(same_pixels(*bm, *reduce_mask(*mask, r, s))) << s;
  }
  EXPECT_EQ(YaloImage::compute_red(200, 300, 600, 900), 3);
  // 16 is the answer when no reduction fits: 600 pixels give 200 at 3 and 300 at 2, never 201.
  EXPECT_EQ(YaloImage::compute_red(201, 300, 600, 900), 16);
  EXPECT_EQ(YaloImage::compute_red(2, 2, 4, 4), 2);  // 3 fits as well; the smaller wins
  EXPECT_EQ(YaloImage::compute_red(600, 900, 600, 900), 1);
}

// Every path of the background: direct at 1, 2, 4, 8 times the stored
// reduction, the 4/3 reduction, and the scaler fed at p = 1 and p = 2. A part
// of a rendering matches the same part of the whole rendering up to the small
// differences of a partial wavelet reconstruction; a misplaced part would
// differ far more on this picture.
const int partial_tolerance = 8;
TEST_F(CompoundPage, BackgroundPaths) {
  GP<GPixmap> full = bg->get_pixmap();
  struct Path {
    int s;
    GP<GPixmap> whole;
  };
  // The stored background has reduction 3, so a rendering at 4 needs it shrunk by 4/3, from 200 x
  // 300 to 150 x 225.
  GP<GPixmap> d43 = new GPixmap();
  d43->downsample43(full);
  // Rebuilds the scaler path: the background is taken p times smaller, which puts it at reduction
  // 3 * p, and scaled from there to s. For s = 7, p = 2 turns 100 x 150 into 86 x 129.
  auto scaled = [&](int p, int s) {
    GP<GPixmap> src = bg->get_pixmap(p, GRect(0, 0, (200 + p - 1) / p, (300 + p - 1) / p));
    GPixmapScaler sc(int(src->columns()), int(src->rows()), (600 + s - 1) / s, (900 + s - 1) / s);
    // The ratios are given explicitly because the sizes are rounded up: 86 / 100 is 0.86, while
    // the true scale is 6 / 7, about 0.857. Taking the ratio from the sizes would shift pixels.
    sc.set_horz_ratio(3 * p, s);
    sc.set_vert_ratio(3 * p, s);
    GP<GPixmap> out = new GPixmap();
    sc.scale(GRect(0, 0, int(src->columns()), int(src->rows())), *src,
             GRect(0, 0, (600 + s - 1) / s, (900 + s - 1) / s), *out);
    return out;
  };
  const Path paths[] = {{3, full},
                        {6, bg->get_pixmap(2, GRect(0, 0, 100, 150))},
                        {12, bg->get_pixmap(4, GRect(0, 0, 50, 75))},
                        {24, bg->get_pixmap(8, GRect(0, 0, 25, 38))},
                        {4, d43},
                        {5, scaled(1, 5)},
                        {7, scaled(2, 7)}};
  for (const Path &p : paths) {
    const int w = (600 + p.s - 1) / p.s, h = (900 + p.s - 1) / p.s;
    ASSERT_EQ(int(p.whole->columns()), w);
    ASSERT_EQ(int(p.whole->rows()), h);
    EXPECT_TRUE(same_pixels(*page->get_bg_pixmap(GRect(0, 0, w, h), p.s), *p.whole)) << p.s;
    // An inner part, the corner farthest from the origin, a single pixel, a strip reaching the
    // right edge and a part near the middle. They fit even the smallest rendering, 25 x 38 at s =
    // 24.
    const GRect rects[] = {GRect(1, 2, 7, 5), GRect(w - 5, h - 4, 5, 4), GRect(4, 5, 1, 1),
                           GRect(2, 0, w - 2, 3), GRect(w / 3, h / 2, 5, 7)};
    for (const GRect &r : rects) {
      GP<GPixmap> got = page->get_bg_pixmap(r, p.s);
      ASSERT_TRUE(got);
      EXPECT_LE(max_difference(*got, *crop(*p.whole, r)), partial_tolerance)
          << "s=" << p.s << " rect " << r.xmin << "," << r.ymin << " " << r.width() << "x" << r.height();
    }
  }
}

// The foreground at reduction 12: stencilled directly when 12 is a multiple
// of s, rescaled (and cached) otherwise.
TEST_F(CompoundPage, ForegroundDirectSupersampledAndRescaled) {
  // 12, 6, 4 and 3 divide 12 and take the direct path; 5, 7, 13 and 15 do not and need a rescaled
  // foreground.
  for (int s : {12, 6, 4, 3, 5, 7, 13, 15}) {
    const int w = (600 + s - 1) / s, h = (900 + s - 1) / s;
    const GRect rects[] = {GRect(0, 0, w, h), GRect(3, 4, 9, 11)};
    for (const GRect &r : rects) {
      GP<GPixmap> fg = page->get_fg_pixmap(r, s);
      ASSERT_TRUE(fg);
      EXPECT_TRUE(same_pixels(*fg, *expected(*white(r), r, s))) << s;
      GP<GPixmap> all = page->get_pixmap(r, s);
      // The background is fetched over the same rectangle, so both sides share its partial
      // reconstruction and the match can be exact.
      EXPECT_TRUE(same_pixels(*all, *expected(*page->get_bg_pixmap(r, s), r, s))) << s;
    }
  }
}

TEST_F(CompoundPage, RescaledForegroundIsCached) {
  const GRect r(0, 0, 20, 20);
  // The foreground at reduction 12 is brought to 10, so 600 / 10 by 900 / 10, and each of its
  // pixels then covers 2 x 2 output pixels.
  page->get_fg_pixmap(r, 5);  // k = 2, wanted 10: 60 x 90
  // Holding this reference keeps the pixmap alive, so a new one cannot take its address and the
  // pointer comparisons below stay meaningful.
  GP<GPixmap> first = YaloImage::get_rescaled_foreground();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->columns(), 60u);
  EXPECT_EQ(first->rows(), 90u);
  // Another rectangle at the same reduction must reuse the pixmap: the whole rescaled layer is
  // cached, not the part asked for.
  page->get_pixmap(GRect(5, 5, 30, 30), 5);
  EXPECT_EQ(YaloImage::get_rescaled_foreground().get(), first.get());
  page->get_fg_pixmap(r, 6);  // direct: the cache stays
  EXPECT_EQ(YaloImage::get_rescaled_foreground().get(), first.get());
  // Sizes round up: 600 / 13 gives 47 and 900 / 13 gives 70. This replaces the earlier entry.
  page->get_fg_pixmap(r, 13);  // k = 1, wanted 13: shrunk to 47 x 70
  GP<GPixmap> second = YaloImage::get_rescaled_foreground();
  EXPECT_EQ(second->columns(), 47u);
  EXPECT_EQ(second->rows(), 70u);
  // The cache is reached through the class and so is shared between pages. Matching by size alone
  // would paint this page with another page's colours.
  GP<YaloImage> other = decode(*file);  // same size, another page: made afresh
  other->get_fg_pixmap(r, 13);
  EXPECT_NE(YaloImage::get_rescaled_foreground().get(), second.get());
}

TEST_F(CompoundPage, AnySizeExactAndResampled) {
  // 200 x 300 is reduction 3: no scaling.
  const GRect all(0, 0, 200, 300);
  // The output size equals the page at reduction 3, so both calls must give identical pixels.
  EXPECT_TRUE(same_pixels(*page->get_pixmap(GRect(10, 20, 30, 40), all),
                          *page->get_pixmap(GRect(10, 20, 30, 40), 3)));
  // 199 x 300, 240 x 240 and 50 x 900 are rendered at reductions 2, 2 and 3 and scaled.
  struct Resampled {
    int w, h, e;
  };
  for (const Resampled &c : {Resampled{199, 300, 2}, Resampled{240, 240, 2}, Resampled{50, 900, 3}}) {
    const GRect whole(0, 0, c.w, c.h);
    // The whole page at the intermediate reduction, which the scaler then brings to the requested
    // size.
    GP<GPixmap> src = page->get_pixmap(GRect(0, 0, (600 + c.e - 1) / c.e, (900 + c.e - 1) / c.e), c.e);
    GPixmapScaler sc(int(src->columns()), int(src->rows()), c.w, c.h);
    // The scale from the intermediate image to the output: for 240 wide, 2 * 240 / 600 = 0.8, and
    // 300 pixels become 240. For 50 x 900 the vertical ratio is 3 * 900 / 900 = 3, so that
    // direction is enlarged while the other shrinks.
    sc.set_horz_ratio(c.e * c.w, 600);
    sc.set_vert_ratio(c.e * c.h, 900);
    GP<GPixmap> want = new GPixmap();
    sc.scale(GRect(0, 0, int(src->columns()), int(src->rows())), *src, whole, *want);
    EXPECT_TRUE(same_pixels(*page->get_pixmap(whole, whole), *want)) << c.w << "x" << c.h;
    const GRect part(c.w / 3, c.h / 4, c.w / 2, c.h / 3);
    // A part is allowed the small tolerance because its background is reconstructed over a smaller
    // area than in the whole rendering.
    EXPECT_LE(max_difference(*page->get_pixmap(part, whole), *crop(*want, part)), partial_tolerance)
        << c.w << "x" << c.h;
  }
  // The three pixmap frames share the size rules.
  EXPECT_TRUE(same_pixels(*page->get_bg_pixmap(GRect(0, 0, 150, 225), GRect(0, 0, 150, 225)),
                          *page->get_bg_pixmap(GRect(0, 0, 150, 225), 4)));
  // 86 x 129 is the page at reduction 7, rounded up, so this takes the rescaled foreground path
  // without any final scaling.
  EXPECT_TRUE(same_pixels(*page->get_fg_pixmap(GRect(0, 0, 86, 129), GRect(0, 0, 86, 129)),
                          *page->get_fg_pixmap(GRect(0, 0, 86, 129), 7)));
}

TEST_F(CompoundPage, BitmapsAtAnySize) {
  GP<GBitmap> b1 = page->get_bitmap(GRect(0, 0, 600, 900), GRect(0, 0, 600, 900));
  EXPECT_EQ(b1->get_grays(), 2u);
  GP<GBitmap> b3 = page->get_bitmap(GRect(5, 5, 20, 20), GRect(0, 0, 200, 300));
  // At reduction 3 a pixel counts the ink in a 3 x 3 block, 0 to 9, which makes 10 levels.
  EXPECT_EQ(b3->get_grays(), 10u);
  EXPECT_TRUE(same_pixels(*b3, *reduce_mask(*mask, GRect(5, 5, 20, 20), 3)));
  // 240 x 240: rendered at 2 and scaled to 256 levels; the border honours
  // the alignment, the intermediate bitmap does not need to.
  GP<GBitmap> b = page->get_bitmap(GRect(3, 0, 13, 240), GRect(0, 0, 240, 240), 8);
  EXPECT_EQ(b->get_grays(), 256u);
  EXPECT_EQ(b->columns(), 13u);
  EXPECT_EQ(b->rowsize() % 8, 0u);
  GBitmapScaler sc;
  sc.set_input_size(300, 450);
  sc.set_output_size(240, 240);
  // The intermediate bitmap is at reduction 2, so the ratios are 2 * 240 over the page size: 300
  // columns become 240 and 450 rows become 240.
  sc.set_horz_ratio(480, 600);
  sc.set_vert_ratio(480, 900);
  GP<GBitmap> want = new GBitmap();
  sc.scale(GRect(0, 0, 300, 450), *reduce_mask(*mask, GRect(0, 0, 300, 450), 2),
           GRect(3, 0, 13, 240), *want);
  EXPECT_TRUE(same_pixels(*b, *want));
}

TEST_F(CompoundPage, TargetRectangleChecks) {
  const GRect all(0, 0, 200, 300);
  // One rectangle starts left of the output, one is a pixel too wide, and one ends at row 301 of
  // 300.
  for (const GRect &r : {GRect(-1, 0, 10, 10), GRect(0, 0, 201, 10), GRect(0, 291, 10, 10)}) {
    expect_error([&] { page->get_pixmap(r, all); }, "(YaloImage::get_pixmap) Illegal target rectangles", 657);
    // The foreground call reports the name get_pixmap and the same line; the bitmap call uses that
    // name too, but throws from a line of its own.
    expect_error([&] { page->get_fg_pixmap(r, all); }, "(YaloImage::get_pixmap) Illegal target rectangles", 657);
    expect_error([&] { page->get_bitmap(r, all); }, "(YaloImage::get_pixmap) Illegal target rectangles", 616);
  }
  // An empty output rectangle cannot contain the target.
  expect_error([&] { page->get_bg_pixmap(GRect(0, 0, 1, 1), GRect()); },
               "(YaloImage::get_pixmap) Illegal target rectangles", 657);
}

// A small part of an output far beyond any image size renders; a part that
// no image can hold is refused before anything is allocated.
TEST_F(CompoundPage, HugeOutputs) {
  const GRect all(0, 0, 2000000, 3000000);
  // The far corner of the output, where the coordinates are largest and an overflow in the scaling
  // arithmetic would show.
  GP<GPixmap> pm = page->get_pixmap(GRect(1999990, 2999990, 10, 10), all);
  ASSERT_TRUE(pm);
  EXPECT_EQ(pm->columns(), 10u);
  GP<GBitmap> bm = page->get_bitmap(GRect(1000000, 1500000, 4, 4), all);
  ASSERT_TRUE(bm);
  EXPECT_EQ(bm->rows(), 4u);
  // 65536 is one more than 16 bits can hold. The rectangle lies inside the output, so the earlier
  // target check lets it through and the size limit is what stops it.
  expect_error([&] { page->get_pixmap(GRect(0, 0, 65536, 1), all); },
               "(YaloImage::get_pixmap) Requested image exceeds the limits of a pixmap", 659);
  expect_error([&] { page->get_bitmap(GRect(0, 0, 1, 65536), all); },
               "(YaloImage::get_bitmap) Requested image exceeds the limits of a bitmap", 618);
  // The width itself is 65535, but the alignment of 4 rounds the row up to 65536.
  expect_error([&] { page->get_bitmap(GRect(0, 0, 65535, 1), all, 4); },
               "(YaloImage::get_bitmap) Requested image exceeds the limits of a bitmap", 618);
}

// ---- Pages missing a layer, or with an unusable one.

// Layers are drawn at reductions 1 to 12 only: on a page of 120 x 90, a layer
// of 10 x 8 is the page reduced by 12 and one of 10 x 7 by 13.
TEST(PageKinds, LayersUpToReductionTwelve) {
  // Sizes round up: 120 / 12 = 10 and 90 / 12 = 7.5, so 8. At 13 they are 10 and 7.
  EXPECT_EQ(YaloImage::compute_red(10, 8, 120, 90), 12);
  EXPECT_EQ(YaloImage::compute_red(10, 7, 120, 90), 13);
  EXPECT_EQ(YaloImage::usable_reduction(10, 8, 120, 90), 12);
  // compute_red still reports 13 for this layer; usable_reduction turns what cannot be drawn into
  // 0.
  EXPECT_EQ(YaloImage::usable_reduction(10, 7, 120, 90), 0);
  struct Case {
    int bg_rows, fg_rows;
    bool legal;
  };
  // At most one layer is too small in each case, which shows that the other still renders alone
  // while the combined page does not.
  for (const Case &c : {Case{8, 8, true}, Case{7, 8, false}, Case{8, 7, false}}) {
    PageLayers p;
    p.width = 120;
    p.height = 90;
    p.mask = text_mask(120, 90);
    p.bg = iw_chunks(*picture(10, c.bg_rows), {100});
    p.fg = iw_chunks(*uniform(10, c.fg_rows, GPixel{0, 0, 255}), {100})[0];
    GP<YaloImage> page = decode(page_file(p));
    SCOPED_TRACE(std::to_string(c.bg_rows) + " " + std::to_string(c.fg_rows));
    EXPECT_EQ(page->is_legal_compound(), c.legal);
    // A rendering that is not possible comes back as a null pointer, not as an exception.
    EXPECT_EQ(bool(page->get_bg_pixmap(GRect(0, 0, 10, 8), 12)), c.bg_rows == 8);
    EXPECT_EQ(bool(page->get_fg_pixmap(GRect(0, 0, 10, 8), 12)), c.fg_rows == 8);
    EXPECT_EQ(bool(page->get_pixmap(GRect(0, 0, 10, 8), 12)), c.legal);
  }
}

TEST(PageKinds, WhatEachKindRenders) {
  GP<GBitmap> m = text_mask(120, 90);
  // The same layers are changed step by step below, and each page is decoded from a file made at
  // that moment, so the order of the edits matters.
  PageLayers p;
  p.width = 120;
  p.height = 90;
  p.mask = m;
  GP<YaloImage> bilevel = decode(page_file(p));
  EXPECT_TRUE(bilevel->is_legal_bilevel());
  EXPECT_FALSE(bilevel->get_pixmap(GRect(0, 0, 40, 30), 3));
  EXPECT_FALSE(bilevel->get_fg_pixmap(GRect(0, 0, 40, 30), 3));
  EXPECT_TRUE(same_pixels(*bilevel->get_fgjb_bitmap(GRect(0, 0, 120, 90), 1), *m));

  p.bg = iw_chunks(*picture(40, 30), {100});
  GP<YaloImage> no_fg = decode(page_file(p));  // mask and background
  EXPECT_FALSE(no_fg->is_legal_compound());
  EXPECT_TRUE(no_fg->get_bg_pixmap(GRect(0, 0, 40, 30), 3));
  EXPECT_FALSE(no_fg->get_pixmap(GRect(0, 0, 40, 30), 3));

  // Dropping the background before the foreground is added leaves mask and foreground alone.
  p.bg.clear();
  p.fg = iw_chunks(*uniform(10, 8, GPixel{0, 0, 255}), {100})[0];
  GP<YaloImage> no_bg = decode(page_file(p));  // mask and foreground
  EXPECT_FALSE(no_bg->get_pixmap(GRect(0, 0, 40, 30), 3));
  EXPECT_TRUE(no_bg->get_fg_pixmap(GRect(0, 0, 40, 30), 3));

  // 120 columns give 40 at reduction 3 and 60 at 2, so 41 fits none. The foreground from the step
  // before is still set, so the background is the one thing wrong with this page.
  p.bg = iw_chunks(*picture(41, 30), {100});  // matches no reduction
  GP<YaloImage> odd_bg = decode(page_file(p));
  EXPECT_FALSE(odd_bg->is_legal_compound());
  EXPECT_FALSE(odd_bg->get_bg_pixmap(GRect(0, 0, 40, 30), 3));

  // The mask is 120 wide on a page of 121, and a mask is not rescaled to fit, so the bitmap calls
  // return null.
  PageLayers q;  // a mask of another size than the page
  q.width = 121;
  q.height = 90;
  q.mask = m;
  GP<YaloImage> odd_mask = decode(page_file(q));
  EXPECT_FALSE(odd_mask->is_legal_bilevel());
  EXPECT_FALSE(odd_mask->get_fgjb_bitmap(GRect(0, 0, 10, 10), 1));
  EXPECT_FALSE(odd_mask->get_bitmap(GRect(0, 0, 121, 90), GRect(0, 0, 121, 90)));

  // With its size equal to the page's, the background is at reduction 1 and needs neither mask nor
  // foreground to render.
  PageLayers r;  // background only: a photo page in a Yalo file
  r.width = 40;
  r.height = 30;
  r.bg = iw_chunks(*picture(40, 30), {100});
  GP<YaloImage> photo = decode(page_file(r));
  EXPECT_TRUE(photo->is_legal_photo());
  EXPECT_TRUE(photo->get_pixmap(GRect(0, 0, 40, 30), 1));
}

}  // namespace
