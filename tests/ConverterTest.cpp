// The converter from end to end: pages made with our encoders go in, and the
// PNM files that come out are compared with images worked out here from the
// source layers.
#include <gtest/gtest.h>

#include <cstdio>
#include <regex>
#include <string>
#include <vector>

#include "GScaler.h"
#include "PageFixtures.h"
#include "ProcessRunner.h"

namespace {

std::string as_string(const Bytes &b) { return std::string(b.begin(), b.end()); }

// Replaces the measured times, which differ from run to run, by a fixed mark so that the rest can
// be compared exactly. The patterns are static and therefore compiled once.
std::string mask_times(const std::string &err) {
  static const std::regex decoding("Decoding time:    [0-9]+ ms\n");
  static const std::regex rendering("Rendering time:   [0-9]+ ms\n");
  return std::regex_replace(std::regex_replace(err, decoding, "Decoding time:    <T> ms\n"),
                            rendering, "Rendering time:   <T> ms\n");
}

// Has a leading space and one decimal, like the tool's listing: 1536 gives " 1.5 Kb" and 10 gives
// " 0.0 Kb".
std::string kb(size_t n) {
  char buf[32];
  std::snprintf(buf, sizeof buf, " %0.1f Kb", n / 1024.0);
  return buf;
}

// s must not be longer than w, as the unsigned difference would wrap to a huge count. Callers take
// w from the widest entry plus 2.
std::string pad(const std::string &s, size_t w) { return s + std::string(w - s.size(), ' '); }

// Runs the converter on a file in a scratch directory; the result and the
// files it leaves (besides the input).
struct Conversion {
  ProcessResult r;
  std::vector<std::string> files;
  std::string output;  // out.pnm, if written
};

// With pipe_input the bytes go to standard input and no input file is made. The arguments are
// passed on unchanged, so the caller names in.yalo and out.pnm. Everything is collected before the
// scratch directory goes out of scope.
Conversion convert(const Bytes &input, const std::vector<std::string> &args, bool pipe_input = false) {
  ScratchDir dir;
  std::vector<std::string> argv = args;
  if (!pipe_input)
    dir.write("in.yalo", input);
  Conversion run;
  run.r = run_process(YALOTOPNM_BIN, argv, dir.path, pipe_input ? as_string(input) : "");
  for (const auto &f : dir.files())
    if (f != "in.yalo")
      run.files.push_back(f);
  run.output = dir.read("out.pnm");
  return run;
}

// Expects a clean conversion into out.pnm holding exactly want.
void expect_output(const Bytes &input, const std::vector<std::string> &options, const std::string &want,
                   const std::string &err = "") {
  // The names go last because the tool takes whatever follows the first name as another name, not
  // as an option.
  std::vector<std::string> args = options;
  args.push_back("in.yalo");
  args.push_back("out.pnm");
  Conversion run = convert(input, args);
  EXPECT_EQ(run.r.status, 0);
  EXPECT_EQ(run.r.err, err);
  EXPECT_EQ(run.r.out, "");
  ASSERT_EQ(run.files, std::vector<std::string>{"out.pnm"});
  // The header is compared on its own so that a wrong type or size is printed legibly. The full
  // comparison below is a plain bool, which keeps binary pixels out of the log.
  EXPECT_EQ(run.output.substr(0, 20), want.substr(0, 20));
  EXPECT_TRUE(run.output == want) << "output differs from the expected image";
}

// before is what the tool writes to standard error ahead of the report, such as a warning. A
// failed run must leave no output file.
void expect_failure(const Bytes &input, const std::vector<std::string> &options, const std::string &report,
                    const std::string &before = "") {
  std::vector<std::string> args = options;
  args.push_back("in.yalo");
  args.push_back("out.pnm");
  Conversion run = convert(input, args);
  EXPECT_EQ(run.r.status, 1);
  EXPECT_EQ(run.r.out, "");
  EXPECT_EQ(run.r.err, before + report);
  EXPECT_TRUE(run.files.empty());
}

// ---- A bilevel page: 300 x 450 at 300 dpi, lossless, so every expected
// image follows from the source mask.

struct BilevelPage {
  GP<GBitmap> mask = text_mask(300, 450, 5);
  Bytes file;
  BilevelPage() {
    PageLayers p;
    p.width = 300;
    p.height = 450;
    p.mask = mask;
    file = page_file(p);
  }
};

const BilevelPage &bilevel() {
  // Encoded on first use and then shared by the tests, hence the const reference.
  static BilevelPage page;
  return page;
}

TEST(ConvertBilevel, ExactReductions) {
  const GBitmap &m = *bilevel().mask;
  const Bytes &f = bilevel().file;
  // Full resolution is bilevel (PBM), any reduction counts pixels (PGM).
  expect_output(f, {"-1"}, pbm(m));
  expect_output(f, {"-scale", "300"}, pbm(m));
  // Without options the scale is 100 percent, which means 100 dpi: a 300 dpi page shrinks by 3 to
  // 100 x 150. By the same rule 300 percent is full resolution and 30 percent is reduction 10.
  const std::string by3 = pgm(*reduce_mask(m, GRect(0, 0, 100, 150), 3));
  expect_output(f, {}, by3);
  expect_output(f, {"-black"}, by3);
  expect_output(f, {"-scale", "30"}, pgm(*reduce_mask(m, GRect(0, 0, 30, 45), 10)));
  // The geometry is WxH+X+Y while GRect takes the position first. Offsets count in pixels of the
  // reduced image, not of the page.
  expect_output(f, {"-2", "-segment", "50x40+20+30"}, pgm(*reduce_mask(m, GRect(20, 30, 50, 40), 2)));
  expect_output(f, {"-size", "60x90"}, pgm(*reduce_mask(m, GRect(0, 0, 60, 90), 5)));
  // -N asks for the page divided by N, rounded down (75 x 112 for -4), which
  // is always the exact reduction N.
  for (int n = 2; n <= 15; n++)
    expect_output(f, {"-" + std::to_string(n)}, pgm(*reduce_mask(m, GRect(0, 0, 300 / n, 450 / n), n)));
}

// Works out the expected image for sizes that are no exact reduction: reduce the mask by n, then
// scale to w x h and cut out part.
GP<GBitmap> scaled_mask(const GBitmap &mask, int n, int w, int h, const GRect &part) {
  const int W = int(mask.columns()), H = int(mask.rows());
  // Rounded up, so that a partial last column or row of the page is kept.
  const GRect red(0, 0, (W + n - 1) / n, (H + n - 1) / n);
  GBitmapScaler s;
  s.set_input_size(red.width(), red.height());
  s.set_output_size(w, h);
  // The ratio comes from the page size, not from the rounded reduced size. For 99 wide at n = 2 it
  // is 198/300, which is 99 output pixels for 150 reduced ones.
  s.set_horz_ratio(n * w, W);
  s.set_vert_ratio(n * h, H);
  GP<GBitmap> out = new GBitmap();
  s.scale(red, *reduce_mask(mask, red, n), part, *out);
  return out;
}

TEST(ConvertBilevel, ResampledSizes) {
  const GBitmap &m = *bilevel().mask;
  const Bytes &f = bilevel().file;
  // 99 x 150 is no whole reduction (3 x 99 = 297 is not above 300 - 3): the
  // mask is rendered at 2 and scaled.
  expect_output(f, {"-size", "99x150"}, pgm(*scaled_mask(m, 2, 99, 150, GRect(0, 0, 99, 150))));
  expect_output(f, {"-size", "99x150", "-segment", "30x20+60+120"},
                pgm(*scaled_mask(m, 2, 99, 150, GRect(60, 120, 30, 20))));
  // 450 percent of 100 x 150 is 450 x 675, larger than the page, so the unreduced mask is enlarged
  // by 1.5.
  expect_output(f, {"-scale", "450%"}, pgm(*scaled_mask(m, 1, 450, 675, GRect(0, 0, 450, 675))));

  // 700 x 350 at 300 dpi with -7: 300/7 is held slightly low, so the size is
  // 99 x 49 and the mask goes through the scaler from reduction 7.
  GP<GBitmap> wide = text_mask(700, 350, 9);
  PageLayers p;
  p.width = 700;
  p.height = 350;
  p.mask = wide;
  expect_output(page_file(p), {"-7"}, pgm(*scaled_mask(*wide, 7, 99, 49, GRect(0, 0, 99, 49))));
}

TEST(ConvertBilevel, StandardStreams) {
  const Bytes &f = bilevel().file;
  const std::string want = pgm(*reduce_mask(*bilevel().mask, GRect(0, 0, 60, 90), 5));
  // No names, one dash and two dashes must all mean standard input and standard output.
  for (const auto &args : std::vector<std::vector<std::string>>{{"-5"}, {"-5", "-"}, {"-5", "-", "-"}}) {
    Conversion run = convert(f, args, true);
    EXPECT_EQ(run.r.status, 0);
    EXPECT_EQ(run.r.err, "");
    EXPECT_TRUE(run.r.out == want);
    EXPECT_TRUE(run.files.empty());
  }
  Conversion run = convert(f, {"-5", "in.yalo", "-"});
  EXPECT_TRUE(run.r.out == want);
  run = convert(f, {"-5", "-", "out.pnm"}, true);
  EXPECT_TRUE(run.output == want);
}

TEST(ConvertBilevel, NothingToRender) {
  const Bytes &f = bilevel().file;
  const std::string cannot = error_report("Cannot render the requested image", "yalotopnm.cpp", 211);
  expect_failure(f, {"-background"}, cannot);
  expect_failure(f, {"-foreground"}, cannot);
  expect_failure(f, {"-scale", "0"},
                 error_report("(YaloImage::get_pixmap) Illegal target rectangles", "YaloImage.cpp", 657));
  // The text is the same as without -black, but the expected place differs: the mask alone is
  // rendered by a different routine.
  expect_failure(f, {"-black", "-scale", "0"},
                 error_report("(YaloImage::get_pixmap) Illegal target rectangles", "YaloImage.cpp", 616));
  // At -3 the page is 100 wide, so a segment of 101 sticks out by one pixel.
  expect_failure(f, {"-segment", "101x1", "-3"},
                 error_report("(YaloImage::get_pixmap) Illegal target rectangles", "YaloImage.cpp", 657));
  expect_failure(f, {"-scale", "1e12"},
                 error_report("Requested output size is too large", "yalotopnm.cpp", 180));
  // Small enough to pass the tool's own size check, but too wide for a pixmap, so the error comes
  // from the renderer.
  expect_failure(f, {"-size", "70000x10"},
                 error_report("(YaloImage::get_pixmap) Requested image exceeds the limits of a pixmap",
                              "YaloImage.cpp", 659));
}

// A few pixels of an output far larger than any image.
TEST(ConvertBilevel, SmallSegmentOfHugeOutput) {
  // The full output would be 1000000 x 1500000. The segment is its far corner: 999997 + 3 and
  // 1499998 + 2 hit both edges exactly.
  Conversion run = convert(bilevel().file, {"-scale", "1000000", "-segment", "3x2+999997+1499998",
                                     "in.yalo", "out.pnm"});
  EXPECT_EQ(run.r.status, 0);
  EXPECT_EQ(run.r.err, "");
  EXPECT_EQ(run.output.substr(0, 11), "P5\n3 2\n255\n");
  // 11 bytes of header, then 3 x 2 gray pixels of one byte each.
  EXPECT_EQ(run.output.size(), 11u + 6u);
}

// ---- Photos

TEST(ConvertPhoto, ColourAndGray) {
  GP<GPixmap> pic = picture(120, 90, 4);
  std::vector<Bytes> chunks = iw_chunks(*pic, {40, 30, 100});
  Bytes file = photo_file(chunks, false);
  // The coding is lossy, so the reference is the decoded chunks and not the source picture.
  GP<IWPixmap> iw = iw_decode(chunks);
  // A photo file is taken at 100 dpi: the default scale is its full size.
  expect_output(file, {}, ppm(*iw->get_pixmap()));
  expect_output(file, {"-background"}, ppm(*iw->get_pixmap()));
  expect_output(file, {"-2"}, ppm(*iw->get_pixmap(2, GRect(0, 0, 60, 45))));
  GPixmapScaler s(120, 90, 180, 135);
  GP<GPixmap> big = new GPixmap();
  s.scale(GRect(0, 0, 120, 90), *iw->get_pixmap(), GRect(0, 0, 180, 135), *big);
  expect_output(file, {"-scale", "150"}, ppm(*big));
  // A photo has neither a mask nor a foreground layer.
  const std::string cannot = error_report("Cannot render the requested image", "yalotopnm.cpp", 211);
  expect_failure(file, {"-black"}, cannot);
  expect_failure(file, {"-foreground"}, cannot);

  // A gray photo at -3: 3 is no power of two, so the photo is rendered at 2
  // and scaled by 2/3.
  std::vector<Bytes> gchunks = iw_chunks(*pic, {100}, true);
  GP<GPixmap> half = iw_decode(gchunks)->get_pixmap(2, GRect(0, 0, 60, 45));
  // The -3 output is 40 x 30, made from the 60 x 45 rendering. The chunks are gray, yet a colour
  // PPM is expected.
  GPixmapScaler sc(60, 45, 40, 30);
  sc.set_horz_ratio(2, 3);
  sc.set_vert_ratio(2, 3);
  GP<GPixmap> third = new GPixmap();
  sc.scale(GRect(0, 0, 60, 45), *half, GRect(0, 0, 40, 30), *third);
  expect_output(photo_file(gchunks, true), {"-3"}, ppm(*third));
}

TEST(ConvertPhoto, VerboseReport) {
  std::vector<Bytes> chunks = iw_chunks(*picture(120, 90, 4), {40, 100});
  Bytes file = photo_file(chunks, false);
  const std::string c0 = kb(chunks[0].size()), c1 = kb(chunks[1].size());
  const size_t w = std::max(c0.size(), c1.size()) + 2;
  char trailer[80];
  // The ratio compares three bytes per pixel, here 32400, with the size of the file.
  std::snprintf(trailer, sizeof trailer, "\nCompression ratio: %0.f (%0.1f Kb)\n",
                3.0 * 120 * 90 / double(file.size()), file.size() / 1024.0);
  Conversion run = convert(file, {"-v", "in.yalo", "out.pnm"});
  EXPECT_EQ(run.r.status, 0);
  const std::string err = mask_times(run.r.err);
  const std::string head = "IW44 Image (120x90) :\n\n" + pad(c0, w) + "'PM44'  IW44 wavelet data (part 1)\n" +
                           pad(c1, w) + "'PM44'  IW44 wavelet data (part 2)\n" + trailer +
                           "Decoding time:    <T> ms\nYaloImage memory: ";
  EXPECT_EQ(err.substr(0, head.size()), head);
  // The memory figure is not predictable, so the text is checked up to it and again after it. The
  // search finds that line because the listing above writes "Kb", not "kB".
  EXPECT_EQ(err.substr(err.find(" kB\n")),
            " kB\nThis is a legal Photo Yalo image\nRendering time:   <T> ms\n");
}

// ---- A compound page: 300 x 450 at 300 dpi, background at reduction 3,
// foreground one ink colour at reduction 12.

struct Compound {
  // Members are initialised in the order declared: mask has to stay ahead of mask_data, which is
  // encoded from it.
  GP<GBitmap> mask = text_mask(300, 450, 8);
  std::vector<Bytes> bg = iw_chunks(*picture(100, 150, 6), {50, 50});
  // 300 / 12 is 25 and 450 / 12 is 37.5, rounded up to 38. One chunk is enough for a plain colour.
  Bytes fg = iw_chunks(*uniform(25, 38, GPixel{30, 160, 220}), {100})[0];
  Bytes mask_data = jb2_encode_page(*mask);
  Bytes file;
  GPixel ink;
  Compound() {
    IFFWriter w;
    w.open_chunk("FORM:YALO");
    // INFO has to be the first chunk, or the decoder rejects the page. The two background chunks
    // must keep their order, as the second refines the first.
    w.put_chunk("INFO", info_data(300, 450, 300));
    w.put_chunk("Sjbz", mask_data);
    w.put_chunk("FG44", fg);
    w.put_chunk("BG44", bg[0]);
    w.put_chunk("BG44", bg[1]);
    w.close_chunk();
    file = w.bytes();
    // Taken from the decoded layer, since the coding may shift the colour that was put in.
    ink = (*iw_decode({fg})->get_pixmap())[0][0];
  }
};

const Compound &compound() {
  static Compound c;
  return c;
}

TEST(ConvertCompound, RenderModes) {
  const Compound &c = compound();
  GP<GPixmap> background = iw_decode(c.bg)->get_pixmap();  // stored at reduction 3
  GP<GBitmap> m3 = reduce_mask(*c.mask, GRect(0, 0, 100, 150), 3);
  // The default scale is reduction 3, the resolution the background is stored at, so no resampling
  // blurs the comparison.
  expect_output(c.file, {}, ppm(*paint_ink(*background, *m3, c.ink)));
  expect_output(c.file, {"-background"}, ppm(*background));
  expect_output(c.file, {"-foreground"}, ppm(*paint_ink(*uniform(100, 150, GPixel{255, 255, 255}), *m3, c.ink)));
  expect_output(c.file, {"-black"}, pgm(*m3));
  // At -6 the page is 50 x 75, so this part ends at 45 and 70, inside the page.
  const GRect part(25, 50, 20, 20);
  expect_output(c.file, {"-segment", "20x20+25+50", "-foreground", "-6"},
                ppm(*paint_ink(*uniform(20, 20, GPixel{255, 255, 255}),
                               *reduce_mask(*c.mask, part, 6), c.ink)));
}

TEST(ConvertCompound, VerboseReport) {
  const Compound &c = compound();
  // One entry per chunk in file order, from the payload sizes; the INFO payload has 10 bytes.
  std::vector<std::string> col = {kb(10), kb(c.mask_data.size()), kb(c.fg.size()), kb(c.bg[0].size()),
                                  kb(c.bg[1].size())};
  size_t w = 0;
  for (const auto &s : col)
    w = std::max(w, s.size());
  w += 2;
  char trailer[80];
  std::snprintf(trailer, sizeof trailer, "\nCompression ratio: %0.f (%0.1f Kb)\n",
                3.0 * 300 * 450 / double(c.file.size()), c.file.size() / 1024.0);
  const std::string head = "YALO Image (300x450) version 20:\n\n" +
                           pad(col[0], w) + "'INFO'  Page information.\n" +
                           pad(col[1], w) + "'Sjbz'  JB2 foreground mask (300x450)\n" +
                           pad(col[2], w) + "'FG44'  IW44 foreground colors (25x38)\n" +
                           pad(col[3], w) + "'BG44'  IW44 background (100x150)\n" +
                           pad(col[4], w) + "'BG44'  IW44 background (part 2).\n" + trailer +
                           "Decoding time:    <T> ms\nYaloImage memory: ";
  Conversion run = convert(c.file, {"-v", "-black", "-4", "in.yalo", "out.pnm"});
  EXPECT_EQ(run.r.status, 0);
  const std::string err = mask_times(run.r.err);
  EXPECT_EQ(err.substr(0, head.size()), head);
  EXPECT_EQ(err.substr(err.find(" kB\n")),
            " kB\nThis is a legal Compound Yalo image\nRendering time:   <T> ms\n");
  // Checks the form of the memory figure, which the comparisons above leave out.
  EXPECT_TRUE(std::regex_search(err, std::regex("\nYaloImage memory: [0-9]+\\.[0-9] kB\n")));
  EXPECT_TRUE(run.output == pgm(*reduce_mask(*c.mask, GRect(0, 0, 75, 112), 4)));
}

// A page with a mask and a background but no foreground is not well formed:
// the warning comes without -v, and the mask is rendered instead.
TEST(ConvertCompound, NotWellFormedFallsBackToTheMask) {
  const Compound &c = compound();
  IFFWriter w;
  w.open_chunk("FORM:YALO");
  w.put_chunk("INFO", info_data(300, 450, 300));
  w.put_chunk("Sjbz", c.mask_data);
  w.put_chunk("BG44", c.bg[0]);
  w.close_chunk();
  const std::string warning = "Warning: This is not a well formed Yalo image\n";
  expect_output(w.bytes(), {"-6"}, pgm(*reduce_mask(*c.mask, GRect(0, 0, 50, 75), 6)), warning);
  // Only the first background chunk is in this file, so the reference is decoded from that chunk
  // alone.
  expect_output(w.bytes(), {"-background", "-3"}, ppm(*iw_decode({c.bg[0]})->get_pixmap()), warning);
  expect_failure(w.bytes(), {"-foreground"},
                 error_report("Cannot render the requested image", "yalotopnm.cpp", 211), warning);
}

TEST(ConvertErrors, DecodingErrorsLeaveNoFile) {
  IFFWriter w;
  w.open_chunk("FORM:YALO");
  w.put_chunk("Sjbz", compound().mask_data);
  w.close_chunk();
  expect_failure(w.bytes(), {},
                 error_report("YaloDecoder:: Corrupted file (Does not start with INFO chunk)",
                              "YaloImage.cpp", 743));
  expect_failure(Bytes(), {"-v"}, error_report("EOF", "YaloImage.cpp", 728));
  // Where the decoder runs out of data decides the message, so only the two-line form of the
  // report is matched.
  Bytes cut(compound().file.begin(), compound().file.begin() + 200);  // inside the mask
  Conversion run = convert(cut, {"in.yalo", "out.pnm"});
  EXPECT_EQ(run.r.status, 1);
  EXPECT_TRUE(run.files.empty());
  EXPECT_TRUE(std::regex_match(run.r.err, std::regex("\\*\\*\\* [^\n]+\n\\*\\*\\* \\([^\n]+:[0-9]+\\) "
                                                     "Exception while executing YALOTOPNM\n")));
}

}  // namespace
