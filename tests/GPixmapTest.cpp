/*
 * Exercises pixmaps through small images whose results are worked out by hand or by a slow
 * per-pixel rule: construction and size limits, gamma correction, painting through a mask,
 * reduction by four to three, and PPM output. The helpers build images from a function of position
 * or a list of mask values, and turn a saved stream into a string, so that tests compare whole
 * pixels. Refusals are checked for message, source file and line, and in several tests also for
 * leaving the target as it was. Row 0 is the bottom of an image, which shows only when rows are
 * written out from the top.
 */
#include "GPixmap.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "ByteStream.h"
#include "GBitmap.h"
#include "ExpectError.h"
#include "GException.h"

// Found by argument lookup: GPixel lives in the global namespace.
bool operator==(const GPixel &a, const GPixel &b) { return a.r == b.r && a.g == b.g && a.b == b.b; }

// The casts to int matter: an unsigned char would be streamed as a character, leaving failure
// messages unreadable.
std::ostream &operator<<(std::ostream &os, const GPixel &p) {
  return os << "(" << int(p.r) << "," << int(p.g) << "," << int(p.b) << ")";
}

namespace {

// Goes with each expected line number into expect_thrown, so moving a throwing statement in that
// source means changing the numbers here.
const char pixmap_file[] = "..\\source\\GPixmap.cpp";

// Assigns by member name, so callers can think in red, green, blue whatever order the pixel stores
// them in. Each cast keeps the low eight bits, so a value over 255 wraps instead of saturating.
GPixel px(int r, int g, int b) {
  GPixel p;
  p.r = (unsigned char)r;
  p.g = (unsigned char)g;
  p.b = (unsigned char)b;
  return p;
}

template <class F> void expect_error(F f, const std::string &message, int line) {
  expect_thrown(f, pixmap_file, message, line);
}

// A pixmap whose pixel (x, y) is given by f(x, y).
template <class F> GP<GPixmap> make(int w, int h, F f) {
  // The constructor takes rows before columns, the reverse of make's own width and height. Calls
  // to f run along row 0 first, an order that generators with state, such as the noise below, rely
  // on.
  GP<GPixmap> pm = new GPixmap(h, w);
  for (int y = 0; y < h; y++)
    for (int x = 0; x < w; x++)
      (*pm)[y][x] = f(x, y);
  return pm;
}

// Values are listed row by row from row 0 and there must be at least w * h of them. They are
// stored as given, even above grays - 1, which the opacity test uses to get 200 into a mask of
// four levels.
GP<GBitmap> make_mask(int w, int h, int grays, const std::vector<int> &values) {
  GP<GBitmap> bm = new GBitmap(h, w);
  bm->set_grays(grays);
  for (int y = 0; y < h; y++)
    for (int x = 0; x < w; x++)
      (*bm)[y][x] = (unsigned char)values[size_t(y) * w + x];
  return bm;
}

std::string saved(const GPixmap &pm, int raw) {
  MemoryByteStream s;
  pm.save_ppm(s, raw);
  // Writing leaves the position at the end of the stream, so without going back to 0 the read
  // would find nothing.
  s.seek(0);
  std::string out(size_t(s.get_size()), '\0');
  s.read(&out[0], out.size());
  return out;
}

// ------------------------------------------------------------------ init

TEST(GPixmap, InitFillsAndCopies) {
  const GPixel fill = px(1, 2, 3);
  GPixmap pm(3, 5, &fill);
  EXPECT_EQ(pm.rows(), 3u);
  EXPECT_EQ(pm.columns(), 5u);
  EXPECT_EQ(pm.rowsize(), 5u);
  // A row of five pixels takes 5 * 3 = 15 bytes, so rows carry no padding in this count.
  EXPECT_EQ(pm.memory_usage(), 22u + 3u * 15u);
  for (int y = 0; y < 3; y++)
    for (int x = 0; x < 5; x++)
      EXPECT_EQ(pm[y][x], fill);
  // A row index outside the image, at either end, yields a null pointer and not an exception.
  EXPECT_EQ(pm[-1], nullptr);
  EXPECT_EQ(pm[3], nullptr);
  pm[2][4] = px(9, 9, 9);
  GPixmap copy(pm);
  EXPECT_EQ(copy[2][4], px(9, 9, 9));
  EXPECT_EQ(copy[0][0], fill);
  GPixmap empty(0, 7);
  EXPECT_EQ(empty[0], nullptr);
}

TEST(GPixmap, SizesBeyondSixteenBitsAreRefused) {
  const GPixel fill = px(4, 5, 6);
  GPixmap pm(2, 2, &fill);
  // Pairs are rows, then columns. The last one would also overflow a 32-bit product, 100000 *
  // 100000 being 10^10, so each side has to be tested before any multiplication.
  const int sizes[][2] = {{65536, 1}, {1, 65536}, {-1, 3}, {100000, 100000}};
  for (const auto &s : sizes) {
    expect_error([&] { pm.init(s[0], s[1]); },
                 "(GPixmap::init) Image size exceeds the limits of a pixmap", 130);
    // The refusal must come before the old storage is touched: size and pixels are still those of
    // the 2 x 2 image.
    EXPECT_EQ(pm.rows(), 2u);
    EXPECT_EQ(pm[1][1], fill);
  }
  GPixmap big(1, 65535);
  EXPECT_EQ(big.columns(), 65535u);
}

// ------------------------------------------------------------------ colour correction

TEST(GPixmap, ColorCorrect) {
  // x + 16 * y runs through 0 to 255 once, so red meets every table entry and green meets them in
  // reverse.
  auto gradient = [](int x, int y) { return px(x + 16 * y, 255 - (x + 16 * y), 128); };
  GP<GPixmap> pm = make(16, 16, gradient);
  // So close to 1 the correction counts as none, and the gradient is still intact for the 2.2 step
  // that follows.
  pm->color_correct(1.0005);
  for (int y = 0; y < 16; y++)
    for (int x = 0; x < 16; x++)
      ASSERT_EQ((*pm)[y][x], gradient(x, y));

  pm->color_correct(2.2);
  EXPECT_EQ((*pm)[0][0].r, 0);
  EXPECT_EQ((*pm)[15][15].r, 255);
  EXPECT_EQ((*pm)[0][0].b, 186);  // 255 * (128/255)^(1/2.2) = 186.4
  // Red value v started at row v / 16, column v % 16. A gamma above one brightens everything
  // strictly between the fixed ends 0 and 255.
  for (int v = 1; v < 255; v++)
    EXPECT_GT((*pm)[v / 16][v % 16].r, v) << v;

  unsigned char table[256];
  GPixmap::color_correction_table(0.5, table);
  EXPECT_EQ(table[0], 0);
  EXPECT_EQ(table[128], 64);  // 255 * (128/255)^2 = 64.25
  EXPECT_EQ(table[255], 255);
  GPixmap::color_correction_table(1.0, table);
  for (int i = 0; i < 256; i++)
    ASSERT_EQ(table[i], i);
}

TEST(GPixmap, IllegalGammaIsRefusedAndKeepsTheCache) {
  GP<GPixmap> pm = make(2, 1, [](int x, int) { return px(100 + x, 100, 100); });
  pm->color_correct(2.0);
  const GPixel once = (*pm)[0][0];
  // NaN compares false with every number, so a check that only asks whether g is too small or too
  // large would let it through.
  for (double g : {0.05, 10.5, -1.0, std::numeric_limits<double>::quiet_NaN()})
    expect_error([&] { pm->color_correct(g); }, "(GPixmap::color_correct) Illegal parameter", 460);
  EXPECT_EQ((*pm)[0][0], once);
  // The cache still holds the table for 2.0.
  unsigned char table[256];
  GPixmap::color_correction_table(2.0, table);
  // Green was 100 before the correction, so the table entry for 100 must be the value the pixel
  // received.
  EXPECT_EQ(table[100], once.g);
  // Both ends of the accepted range, 0.1 and 10, belong to it.
  EXPECT_NO_THROW(pm->color_correct(0.1));
  EXPECT_NO_THROW(pm->color_correct(10.0));
}

// ------------------------------------------------------------------ stencil

TEST(GPixmap, StencilWithBilevelMask) {
  const GPixel back = px(10, 20, 30);
  for (double gamma : {1.0, 2.2}) {
    GPixmap bg(2, 3, &back);
    GP<GPixmap> fg = make(3, 2, [](int x, int y) { return px(50 * x, 100 + 40 * y, 200); });
    GP<GBitmap> mask = make_mask(3, 2, 2, {1, 0, 1, 0, 1, 0});
    bg.stencil(mask, fg, 1, nullptr, gamma);
    unsigned char t[256];
    GPixmap::color_correction_table(gamma, t);
    for (int y = 0; y < 2; y++)
      for (int x = 0; x < 3; x++) {
        const GPixel f = (*fg)[y][x];
        // Gamma acts on the foreground colour alone; where the mask is 0 the background keeps its
        // exact value.
        const GPixel want = (*mask)[y][x] ? px(t[f.r], t[f.g], t[f.b]) : back;
        EXPECT_EQ(bg[y][x], want) << x << "," << y << " gamma " << gamma;
      }
  }
}

TEST(GPixmap, StencilBlendsByOpacity) {
  // 256 levels, value 128: alpha = 128 * 65536 / 255 = 32896.
  GPixmap bg(1, 3);
  // Blue is 77 in both images, so whatever the opacity, blending has to leave it alone.
  bg[0][0] = px(0, 255, 77);
  bg[0][1] = px(0, 255, 77);
  bg[0][2] = px(0, 255, 77);
  GP<GPixmap> fg = make(3, 1, [](int, int) { return px(255, 0, 77); });
  GP<GBitmap> mask = make_mask(3, 1, 256, {128, 0, 255});
  bg.stencil(mask, fg, 1, nullptr, 1.0);
  EXPECT_EQ(bg[0][0], px(128, 128, 77));  // 0 up to 128; 255 - 127 = 128
  EXPECT_EQ(bg[0][1], px(0, 255, 77));
  EXPECT_EQ(bg[0][2], px(255, 0, 77));
  // Values above the top gray level act as fully opaque.
  GPixmap bg2(1, 2);
  bg2[0][0] = bg2[0][1] = px(0, 0, 0);
  // With four levels the top is 3, so 200 counts as opaque and 1 gives alpha 65536 / 3 = 21845.
  // The foreground is three pixels wide, but only the two columns that meet the background are
  // used.
  GP<GBitmap> mask4 = make_mask(2, 1, 4, {200, 1});
  bg2.stencil(mask4, fg, 1, nullptr, 1.0);
  EXPECT_EQ(bg2[0][0], px(255, 0, 77));
  // alpha 21845, rounded towards minus infinity: 0 - floor(-255 * 21845 / 65536)
  // = 85, 0 - floor(-77 * 21845 / 65536) = 26.
  EXPECT_EQ(bg2[0][1], px(85, 0, 26));
}

TEST(GPixmap, StencilEnlargesTheForeground) {
  // factor 3, rect from column 4 and row 2: background column 0 takes
  // foreground column 1 for two columns, then column 2 for three.
  GP<GPixmap> fg = make(4, 3, [](int x, int y) { return px(10 * x, 10 * y, 0); });
  const GPixel black = px(0, 0, 0);
  GPixmap bg(4, 7, &black);
  GP<GBitmap> mask = make_mask(7, 4, 2, std::vector<int>(28, 1));
  // The rectangle is x, y, width, height in the enlarged foreground, here 12 x 9.
  const GRect r(4, 2, 7, 4);
  bg.stencil(mask, fg, 3, &r, 1.0);
  // Column x takes (4 + x) / 3 and row y takes (2 + y) / 3, so the last column gives 10 / 3 = 3
  // and the rows give 0, 1, 1, 1.
  const int cols[7] = {1, 1, 2, 2, 2, 3, 3};
  const int rows[4] = {0, 1, 1, 1};
  for (int y = 0; y < 4; y++)
    for (int x = 0; x < 7; x++)
      EXPECT_EQ(bg[y][x], px(10 * cols[x], 10 * rows[y], 0)) << x << "," << y;
}

// Wide rows of paper with ink here and there, with every factor's phase,
// for a bilevel mask and one with half-inked pixels: the runs of paper
// passed at once, and the bilevel mask's 16-pixel steps, must leave each
// inked pixel its own foreground column, as the pixel-by-pixel rule gives.
TEST(GPixmap, StencilAcrossLongRunsOfPaper) {
  const int w = 150, h = 3;
  // Ink sits on both sides of multiples of 16 and in the last column. As 150 is 9 * 16 + 6, that
  // column falls in the remainder after the full 16-pixel steps.
  const int inked[] = {0, 15, 16, 17, 40, 63, 64, 100, 131, 136, 137, 138, 149};
  const GPixel paper = px(200, 180, 160);
  for (int grays : {2, 3}) {
    std::vector<int> values(size_t(w) * h, 0);
    for (int y = 0; y < h; y++) {
      for (int x : inked)
        values[size_t(y) * w + x] = grays == 2 ? 1 : 1 + (x + y) % 2;  // 2 of 3 is ink, 1 half
      // A stretch of scattered ink, where neighbours differ.
      for (int x = 70; x < 100; x++)
        if ((x * 37 + y * 11) % 7 < 3)
          values[size_t(y) * w + x] = grays - 1;
    }
    GP<GBitmap> mask = make_mask(w, h, grays, values);
    for (int factor : {1, 3, 12}) {
      // The start decides how much of the first foreground pixel is left: at factor 12, starts 0,
      // 5 and 11 leave 12, 7 and 1 columns of it.
      for (int x0 : {0, 5, 11}) {
        // Red equals the foreground column and stays below 256, at most 161 for factor 1 from 11,
        // so a pixel taken from a wrong column cannot pass. The extra column covers a last group
        // that is only partly used.
        GP<GPixmap> fg = make((w + x0) / factor + 1, 5, [](int x, int y) { return px(x, 100 + y, 50); });
        GPixmap bg(h, w, &paper);
        const GRect r(x0, 1, w, h);
        bg.stencil(mask, fg, factor, &r, 1.0);
        for (int y = 0; y < h; y++)
          for (int x = 0; x < w; x++) {
            const int v = values[size_t(y) * w + x];
            const GPixel &f = (*fg)[(1 + y) / factor][(x0 + x) / factor];
            // Half opacity: b - ((b - f) * 32768 >> 16).
            auto half = [](int b, int f) { return b - (((b - f) * 32768) >> 16); };
            // With two levels, value 1 is already the top level, so the half-opacity branch is
            // reached only with three.
            const GPixel want = v == 0           ? paper
                                : v == grays - 1 ? f
                                                 : px(half(paper.r, f.r), half(paper.g, f.g), half(paper.b, f.b));
            ASSERT_EQ(bg[y][x], want) << grays << " grays, factor " << factor << " from " << x0 << " at " << x
                                      << "," << y;
          }
      }
    }
  }
}

TEST(GPixmap, StencilStaysInsideEveryImage) {
  GP<GPixmap> fg = make(2, 2, [](int, int) { return px(200, 200, 200); });
  const GPixel back = px(1, 1, 1);
  GPixmap bg(4, 4, &back);
  GP<GBitmap> mask = make_mask(3, 3, 2, std::vector<int>(9, 1));
  const GRect r(1, 1, 3, 3);  // 2x2 enlarged twice is 4 x 4; the view is 3 x 3 from (1, 1)
  bg.stencil(mask, fg, 2, &r, 1.0);
  for (int y = 0; y < 4; y++)
    for (int x = 0; x < 4; x++)
      EXPECT_EQ(bg[y][x], (x < 3 && y < 3) ? px(200, 200, 200) : back) << x << "," << y;
  // The enlarged foreground is 4 x 4, so these are one column too wide, one row too tall, and one
  // starting left of it.
  for (const GRect &bad : {GRect(0, 0, 5, 4), GRect(0, 0, 4, 5), GRect(-1, 0, 2, 2)})
    expect_error([&] { bg.stencil(mask, fg, 2, &bad, 1.0); },
                 "(GPixmap::stencil) Specified rectangle overflows foreground pixmap", 1241);
}

// ------------------------------------------------------------------ downsample43

TEST(GPixmap, DownsampleFourByFour) {
  // Blue has the row in its tens and the column in its units. Red is 7 throughout and has to come
  // out as 7, which holds only if the weights of each output pixel add up to one.
  GP<GPixmap> src = make(4, 4, [](int x, int y) { return px(7, 255 - (10 * y + x), 10 * y + x); });
  GPixmap out;
  out.downsample43(src);
  ASSERT_EQ(out.rows(), 3u);
  ASSERT_EQ(out.columns(), 3u);
  const int want[3][3] = {{2, 3, 5}, {15, 17, 18}, {28, 30, 31}};
  for (int y = 0; y < 3; y++)
    for (int x = 0; x < 3; x++) {
      EXPECT_EQ(out[y][x].b, want[y][x]) << x << "," << y;
      EXPECT_EQ(out[y][x].r, 7);
    }
  // The centre output alone.
  const GRect centre(1, 1, 1, 1);
  // The rectangle is in output coordinates while the source is still passed whole. The 3 x 3
  // result from before is replaced by a 1 x 1 image.
  out.downsample43(src, &centre);
  ASSERT_EQ(out.rows(), 1u);
  ASSERT_EQ(out.columns(), 1u);
  EXPECT_EQ(out[0][0].b, 17);
}

TEST(GPixmap, DownsampleReplicatesTheEdges) {
  GP<GPixmap> src = make(5, 5, [](int x, int y) { return px(0, 0, 10 * y + x); });
  GPixmap out;
  out.downsample43(src);
  // Sizes round up: 5 * 3 / 4 = 3.75 gives 4, and below 11 x 7 gives 9 x 6.
  ASSERT_EQ(out.rows(), 4u);
  ASSERT_EQ(out.columns(), 4u);
  EXPECT_EQ(out[0][3].b, 6);   // block of four copies of column 4
  EXPECT_EQ(out[1][3].b, 19);
  EXPECT_EQ(out[3][0].b, 40);  // block of four copies of row 4
  EXPECT_EQ(out[3][3].b, 44);

  // The smallest source: every sample of the block is a copy of its one pixel, so the colour must
  // come back exactly.
  GP<GPixmap> one = make(1, 1, [](int, int) { return px(9, 99, 199); });
  out.downsample43(one);
  ASSERT_EQ(out.rows(), 1u);
  EXPECT_EQ(out[0][0], px(9, 99, 199));

  GP<GPixmap> flat = make(11, 7, [](int, int) { return px(200, 200, 200); });
  out.downsample43(flat);
  EXPECT_EQ(out.columns(), 9u);
  EXPECT_EQ(out.rows(), 6u);
  for (int y = 0; y < 6; y++)
    for (int x = 0; x < 9; x++)
      ASSERT_EQ(out[y][x], px(200, 200, 200));
}

TEST(GPixmap, DownsamplePiecesMatchTheWhole) {
  // Pieces take the edge path wherever their blocks stick out; the values
  // must be those of the interior path.
  unsigned seed = 1;
  // A fixed seed and unsigned arithmetic, which wraps by definition, make the same image on each
  // run; colours come from the upper bits of the state.
  auto noise = [&seed](int, int) {
    seed = seed * 1103515245u + 12345u;
    return px(int(seed >> 24), int((seed >> 16) & 255), int((seed >> 8) & 255));
  };
  GP<GPixmap> src = make(37, 29, noise);
  GPixmap whole;
  whole.downsample43(src);
  ASSERT_EQ(whole.columns(), 28u);
  ASSERT_EQ(whole.rows(), 22u);
  for (int h : {1, 4, 7})
    for (int w : {2, 5, 9})
      for (int y0 = 0; y0 < 22; y0 += h)
        for (int x0 = 0; x0 < 28; x0 += w) {
          // Trims the last pieces to the 28 x 22 result, since a rectangle reaching past it would
          // be refused: at width 5 the sixth piece is 3 wide.
          const GRect r(x0, y0, std::min(w, 28 - x0), std::min(h, 22 - y0));
          GPixmap piece;
          piece.downsample43(src, &r);
          for (int y = 0; y < r.height(); y++)
            for (int x = 0; x < r.width(); x++)
              ASSERT_EQ(piece[y][x], whole[y0 + y][x0 + x]) << x0 << "," << y0 << " " << w << "x" << h;
        }
}

TEST(GPixmap, DownsampleRefusesRectanglesOutside) {
  GP<GPixmap> src = make(8, 8, [](int, int) { return px(1, 2, 3); });
  const GPixel keep = px(5, 5, 5);
  GPixmap out(1, 1, &keep);
  for (const GRect &bad : {GRect(0, 0, 7, 6), GRect(0, 0, 6, 7), GRect(-1, 0, 2, 2)}) {
    expect_error([&] { out.downsample43(src, &bad); },
                 "(GPixmap::downsample43) Specified rectangle overflows destination pixmap", 1058);
    // An 8 x 8 source reduces to 6 x 6, so each rectangle sticks out. The check has to precede the
    // resizing of the output, or its old pixel would be lost.
    EXPECT_EQ(out.rows(), 1u);
    EXPECT_EQ(out[0][0], keep);
  }
}

// ------------------------------------------------------------------ PPM

// Rows of every width up to a few vector steps come out as red, green,
// blue, and not one byte past the row is written.
TEST(GPixmap, RgbRowsOfEveryWidth) {
  for (int w = 1; w <= 23; w++) {
    // Channels count up so that byte i of the row must equal i. The largest, 3 * 22 + 2 = 68,
    // cannot be mistaken for the 0xEE filler.
    GP<GPixmap> pm = make(w, 1, [](int x, int) { return px(3 * x, 3 * x + 1, 3 * x + 2); });
    std::vector<unsigned char> row(3 * size_t(w) + 16, 0xEE);
    pm->rgb_row(0, row.data());
    for (int i = 0; i < 3 * w; i++)
      ASSERT_EQ(row[size_t(i)], i) << "width " << w;
    for (size_t i = 3 * size_t(w); i < row.size(); i++)
      ASSERT_EQ(row[i], 0xEE) << "width " << w << " byte " << i;
  }
}

TEST(GPixmap, SavePpm) {
  GPixmap one(1, 1);
  one[0][0].b = 10;
  one[0][0].g = 20;
  one[0][0].r = 30;
  // The explicit length counts 11 header bytes and 3 pixel bytes. Red goes first: 30, 20, 10 are
  // 1e, 14, 0a.
  EXPECT_EQ(saved(one, 1), std::string("P6\n1 1\n255\n\x1e\x14\x0a", 14));

  GPixmap two(2, 2);
  two[0][0] = px(1, 2, 3);
  two[0][1] = px(4, 5, 6);
  two[1][0] = px(7, 8, 9);
  two[1][1] = px(10, 11, 12);
  // PPM lists rows from the top, so row 1 is written before row 0. In the text form each pixel is
  // followed by two spaces, the last of a row included.
  EXPECT_EQ(saved(two, 0), "P3\n2 2\n255\n7 8 9  10 11 12  \n1 2 3  4 5 6  \n");
  EXPECT_EQ(saved(two, 1), std::string("P6\n2 2\n255\n\x07\x08\x09\x0a\x0b\x0c\x01\x02\x03\x04\x05\x06", 23));
}

}  // namespace
