// Scalers: the coordinate rule, box reduction, interpolation, gray mapping
// and partial rendering, with values worked out by hand.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "GBitmap.h"
#include "ExpectError.h"
#include "GException.h"
#include "GPixmap.h"
#include "GScaler.h"

namespace {

const char scaler_file[] = "..\\source\\GScaler.cpp";

// Fixes cause, file and line together, so moving a throw in the scaler source means updating the
// numbers below.
template <class F> void expect_error(F f, const std::string &message, int line) {
  expect_thrown(f, scaler_file, message, line);
}

// A pixmap whose three channels hold v, v + 1, v + 2 for v = f(x, y).
template <class F> GP<GPixmap> make_pixmap(int w, int h, F f) {
  GP<GPixmap> pm = new GPixmap(h, w);
  for (int y = 0; y < h; y++)
    for (int x = 0; x < w; x++) {
      // The offsets of 1 and 2 expose mixed-up channels. Callers keep v at 253 or less, or v + 2
      // would wrap to a small value.
      int v = f(x, y);
      (*pm)[y][x] = GPixel{(unsigned char)v, (unsigned char)(v + 1), (unsigned char)(v + 2)};
    }
  return pm;
}

// Flattens one channel row by row from row 0: 0 is blue, 1 is green and anything else is red.
std::vector<int> channel(const GPixmap &pm, int c) {
  std::vector<int> v;
  for (int y = 0; y < int(pm.rows()); y++)
    for (int x = 0; x < int(pm.columns()); x++) {
      const GPixel &p = pm[y][x];
      v.push_back(c == 0 ? p.b : (c == 1 ? p.g : p.r));
    }
  return v;
}

std::vector<int> pixels(const GBitmap &bm) {
  std::vector<int> v;
  for (int y = 0; y < int(bm.rows()); y++)
    for (int x = 0; x < int(bm.columns()); x++)
      v.push_back(bm[y][x]);
  return v;
}

TEST(GScalerCoords, RatioOneIsTheIdentityGrid) {
  GPixmapScaler s(37, 5, 37, 5);
  // The tests in this group call get_input_rect or set_horz_ratio before they read coordinates.
  s.get_input_rect(GRect(0, 0, 37, 5));
  EXPECT_EQ(s.get_x_shift(), 0);
  // Coordinates count sixteenths of an input pixel, so at ratio one each output column advances by
  // 16.
  for (int x = 0; x < 37; x++)
    EXPECT_EQ(s.get_col_coord(x), 16 * x);
}

TEST(GScalerCoords, DoublingStartsHalfAPixelBefore) {
  GPixmapScaler s(100, 100, 200, 200);
  s.get_input_rect(GRect(0, 0, 200, 200));
  // The start is (1600 + 200) / 400 - 8 = -4 and the step is 1600 / 200 = 8, half an input pixel.
  const int expected[] = {-4, 4, 12, 20, 28};
  for (int i = 0; i < 5; i++) {
    EXPECT_EQ(s.get_col_coord(i), expected[i]);
    EXPECT_EQ(s.get_row_coord(i), expected[i]);
  }
  // Without the limit the last column would be at -4 + 199 * 8 = 1588, beyond 1584.
  EXPECT_EQ(s.get_col_coord(199), 16 * 99);  // never past the last pixel
}

TEST(GScalerCoords, LargeReductionShiftsFirst) {
  GPixmapScaler s(1000, 10, 100, 10);
  // 100 is doubled while twice its value is still below 1000: 200, 400, 800. That makes three
  // halvings of the input, 1000 to 500, 250 and 125.
  s.set_horz_ratio(100, 1000);
  EXPECT_EQ(s.get_x_shift(), 3);
  EXPECT_EQ(s.get_red_width(), 125);
  // in 1000, out 800: beg = 16800 / 1600 - 8 = 2, then one column per 20 sixteenths.
  for (int x = 0; x < 100; x++)
    EXPECT_EQ(s.get_col_coord(x), 2 + 20 * x);
  // Coordinate 2 lies between reduced columns 0 and 1, and each of them covers 8 input columns, so
  // 16 are needed.
  EXPECT_EQ(s.get_input_rect(GRect(0, 0, 1, 1)).xmax, 16);
}

// The closed form must give exactly the entries of the incremental walk.
TEST(GScalerCoords, MatchesIncrementalWalk) {
  // Pairs are input and output width, with the largest 16-bit size at either end to strain the
  // intermediate products.
  const int sizes[][2] = {{7, 3}, {3, 7}, {640, 199}, {199, 640}, {65535, 1}, {1, 65535}, {301, 300}};
  for (const auto &sz : sizes) {
    GPixmapScaler s(sz[0], 1, sz[1], 1);
    s.get_input_rect(GRect(0, 0, 1, 1));
    // For 7 to 3 this gives numer 6, red 4 and len 112, so beg = 118 / 12 - 8 = 1 and the
    // coordinates are 1, 20, 38.
    int numer = sz[1], denom = sz[0], red = sz[0];
    while (numer + numer < denom) {
      numer *= 2;
      red = (red + 1) >> 1;
    }
    int len = 16 * denom, beg = (len + numer) / (2 * numer) - 8, y = beg, z = numer / 2;
    for (int x = 0; x < sz[1]; x++) {
      ASSERT_EQ(s.get_col_coord(x), std::min(y, 16 * (red - 1))) << sz[0] << "->" << sz[1];
      // z carries the remainder of the division from column to column, so rounding errors do not
      // pile up. Starting at numer / 2 makes the positions round to nearest.
      z += len;
      y += z / numer;
      z %= numer;
    }
    // Only without doubling do sz[1] steps walk the full length. After doubling, numer steps would
    // be needed, 6 instead of 3 in the case of 7 to 3.
    if (numer == sz[1]) {
      EXPECT_EQ(y, beg + len);
    }
  }
}

TEST(GScalerErrors, GeometryChecks) {
  expect_error([] { GPixmapScaler(0, 0, 5, 5).get_input_rect(GRect(0, 0, 1, 1)); },
               "GScaler input_size and output_size are still undefined.", 169);
  expect_error([] { GPixmapScaler().set_horz_ratio(1, 1); },
               "GScaler input_size and output_size are still undefined.", 144);
  // A single zero size is enough for the refusal, even though only the horizontal ratio is being
  // set.
  expect_error([] { GPixmapScaler(10, 10, 5, 0).set_horz_ratio(1, 2); },
               "GScaler input_size and output_size are still undefined.", 144);
  // Setting just one of the two numbers to zero is refused, not taken as a request for the
  // default.
  expect_error([] { GPixmapScaler(10, 10, 5, 5).set_horz_ratio(0, 5); },
               "GScaler ratios must be both null or both positive", 150);
  expect_error([] { GPixmapScaler(10, 10, 5, 5).set_vert_ratio(5, -1); },
               "GScaler ratios must be both null or both positive", 175);
  GPixmapScaler s(10, 10, 20, 30);
  // The full output rectangle is still legal; one more column or a start at row -1 is not.
  EXPECT_NO_THROW(s.get_input_rect(GRect(0, 0, 20, 30)));
  expect_error([&] { s.get_input_rect(GRect(0, 0, 21, 30)); },
               "Desired output exceeds full image output rect", 196);
  expect_error([&] { s.get_input_rect(GRect(0, -1, 20, 30)); },
               "Desired output exceeds full image output rect", 196);
}

TEST(GScalerErrors, ProvidedInputChecksComeBeforeTheOutput) {
  GP<GPixmap> in = make_pixmap(10, 10, [](int, int) { return 7; });
  GP<GPixmap> out = new GPixmap(3, 4);
  GPixmapScaler ps(10, 10, 20, 20);
  // The rectangle is 10 x 9 while the pixmap is 10 x 10, so the two disagree before any question
  // of coverage.
  expect_error([&] { ps.scale(GRect(0, 0, 10, 9), *in, GRect(0, 0, 20, 20), *out); },
               "Input pixmap does not match input rectangle", 543);
  // The size agrees now, but the rectangle starts at column 1 and the full output also needs
  // column 0.
  expect_error([&] { ps.scale(GRect(1, 0, 10, 10), *in, GRect(0, 0, 20, 20), *out); },
               "Provided input pixmap is too small", 548);
  // Both refusals have to come before the output is resized, so it keeps its 3 rows and 4 columns.
  EXPECT_EQ(out->rows(), 3u);
  EXPECT_EQ(out->columns(), 4u);

  GP<GBitmap> bin = new GBitmap(10, 10);
  GP<GBitmap> bout = new GBitmap(3, 4);
  GBitmapScaler bs;
  bs.set_input_size(10, 10);
  bs.set_output_size(5, 5);
  expect_error([&] { bs.scale(GRect(0, 0, 9, 10), *bin, GRect(0, 0, 5, 5), *bout); },
               "Input pixmap does not match input rectangle", 342);
  expect_error([&] { bs.scale(GRect(0, 1, 10, 10), *bin, GRect(0, 0, 5, 5), *bout); },
               "Provided input pixmap is too small", 347);
  // A successful scale sets 256 levels, so 2 shows that the output was never touched.
  EXPECT_EQ(bout->get_grays(), 2u);
}

TEST(GPixmapScalerValues, RatioOneCopies) {
  GP<GPixmap> in = make_pixmap(9, 4, [](int x, int y) { return x * 25 + y * 3; });
  GP<GPixmap> out = new GPixmap();
  GPixmapScaler s(9, 4, 9, 4);
  s.scale(GRect(0, 0, 9, 4), *in, GRect(0, 0, 9, 4), *out);
  for (int c = 0; c < 3; c++)
    EXPECT_EQ(channel(*out, c), channel(*in, c));
}

// 2 x 2 to 4 x 4: rows 0 and 3 repeat the input rows, columns 0 and 3 the
// input columns; the others lie a quarter of the way in, rounded.
TEST(GPixmapScalerValues, DoublingByHand) {
  const int v[2][2] = {{0, 160}, {80, 240}};  // v[row][column]
  GP<GPixmap> in = make_pixmap(2, 2, [&](int x, int y) { return v[y][x]; });
  GP<GPixmap> out = new GPixmap();
  GPixmapScaler s(2, 2, 4, 4);
  s.scale(GRect(0, 0, 2, 2), *in, GRect(0, 0, 4, 4), *out);
  // The coordinates -4, 4, 12, 20 are held to 0..16, which gives weights of 0, 4, 12 and 16
  // sixteenths. Row 1, column 1 blends down to 20 and 180 first, then across: 20 + 160 * 4 / 16 =
  // 60.
  const std::vector<int> expected = {0, 40, 120, 160,  20, 60, 140, 180,
                                     60, 100, 180, 220, 80, 120, 200, 240};
  EXPECT_EQ(channel(*out, 0), expected);
}

TEST(GPixmapScalerValues, BoxAveragesByHand) {
  struct Row {
    std::vector<int> values;
    int expected;
  };
  // 4 -> 1: boxes of 2, (30+1)>>1 = 15 and (71+1)>>1 = 36, interpolated at 8/16.
  // 5 -> 1: boxes of 4, 25 and a lone 99 at the edge, interpolated at 2/16.
  // 6 -> 1: 25 and the partial box (7+8+1)/2 = 8, at 4/16, rounding down: 21.
  const Row rows[] = {{{10, 20, 30, 41}, 26}, {{10, 20, 30, 40, 99}, 34}, {{10, 20, 30, 40, 7, 8}, 21}};
  // The blends finish as 15 + 21 * 8 / 16 = 25.5, giving 26; 25 + 74 * 2 / 16 = 34.25, giving 34;
  // and 25 - 17 * 4 / 16 = 20.75, giving 21.
  for (const Row &r : rows) {
    const int w = int(r.values.size());
    GP<GPixmap> in = make_pixmap(w, 1, [&](int x, int) { return r.values[x]; });
    GP<GPixmap> out = new GPixmap();
    GPixmapScaler s(w, 1, 1, 1);
    s.scale(GRect(0, 0, w, 1), *in, GRect(0, 0, 1, 1), *out);
    EXPECT_EQ(channel(*out, 0), std::vector<int>{r.expected}) << w;
    // Red holds each sample plus 2, which moves box means and blend by exactly 2, so the rounding
    // has to agree between channels.
    EXPECT_EQ(channel(*out, 2), std::vector<int>{r.expected + 2}) << w;
  }
}

TEST(GBitmapScalerValues, GrayLevelsSpreadTo256) {
  GP<GBitmap> in = new GBitmap(1, 7);
  // Five levels make 4 the darkest, and level i maps to i * 255 / 4 rounded: 63.75 gives 64, 127.5
  // gives 128 and 191.25 gives 191.
  in->set_grays(5);
  for (int x = 0; x < 7; x++)
    (*in)[0][x] = (unsigned char)x;  // 5 and 6 lie above the darkest level
  GP<GBitmap> out = new GBitmap();
  GBitmapScaler s;
  s.set_input_size(7, 1);
  s.set_output_size(7, 1);
  s.scale(GRect(0, 0, 7, 1), *in, GRect(0, 0, 7, 1), *out);
  EXPECT_EQ(out->get_grays(), 256u);
  EXPECT_EQ(pixels(*out), (std::vector<int>{0, 64, 128, 191, 255, 255, 255}));

  GP<GBitmap> bi = new GBitmap(1, 3);
  (*bi)[0][1] = 1;
  (*bi)[0][2] = 2;  // overlapping shapes
  // The scaler is used a second time, so both sizes have to be set again for the new width. The
  // result must also not depend on the earlier mapping for five levels.
  s.set_input_size(3, 1);
  s.set_output_size(3, 1);
  s.scale(GRect(0, 0, 3, 1), *bi, GRect(0, 0, 3, 1), *out);
  EXPECT_EQ(pixels(*out), (std::vector<int>{0, 255, 255}));
}

TEST(GBitmapScalerValues, DoublingByHand) {
  GP<GBitmap> in = new GBitmap(2, 2);
  // At 256 levels the gray mapping changes nothing, so the expected values are those of the pixmap
  // test.
  in->set_grays(256);
  (*in)[0][0] = 0;
  (*in)[0][1] = 160;
  (*in)[1][0] = 80;
  (*in)[1][1] = 240;
  GP<GBitmap> out = new GBitmap(4, 4, 3);  // the right size: kept with its border
  GBitmapScaler s;
  s.set_input_size(2, 2);
  s.set_output_size(4, 4);
  s.scale(GRect(0, 0, 2, 2), *in, GRect(0, 0, 4, 4), *out);
  EXPECT_EQ(out->get_border(), 3u);
  EXPECT_EQ(pixels(*out), (std::vector<int>{0, 40, 120, 160, 20, 60, 140, 180, 60, 100, 180, 220,
                                            80, 120, 200, 240}));
}

// Any desired rectangle, fed with only the input rectangle the scaler names,
// gives exactly the matching part of the whole scaled image.
TEST(GScalerParts, PartsMatchTheWhole) {
  // A fixed seed makes the images and the chosen rectangles repeat from run to run.
  std::mt19937 rng(7);
  const int in_w = 67, in_h = 41;
  // Staying below 250 keeps v + 2 within a byte.
  GP<GPixmap> in = make_pixmap(in_w, in_h, [&](int, int) { return int(rng() % 250); });
  GP<GBitmap> bin = new GBitmap(in_h, in_w);
  bin->set_grays(9);
  for (int y = 0; y < in_h; y++)
    for (int x = 0; x < in_w; x++)
      (*bin)[y][x] = (unsigned char)(rng() % 9);
  // Enlargement, ratio one, moderate and strong reduction, one size that enlarges the width while
  // reducing the height, and a single pixel.
  const int outs[][2] = {{150, 90}, {67, 41}, {30, 17}, {5, 3}, {200, 13}, {1, 1}};
  for (const auto &o : outs) {
    const GRect all(0, 0, o[0], o[1]);
    GPixmapScaler ps(in_w, in_h, o[0], o[1]);
    GP<GPixmap> whole = new GPixmap();
    ps.scale(GRect(0, 0, in_w, in_h), *in, all, *whole);
    GBitmapScaler bs;
    bs.set_input_size(in_w, in_h);
    bs.set_output_size(o[0], o[1]);
    GP<GBitmap> bwhole = new GBitmap();
    bs.scale(GRect(0, 0, in_w, in_h), *bin, all, *bwhole);
    for (int trial = 0; trial < 12; trial++) {
      int x0 = int(rng() % unsigned(o[0])), y0 = int(rng() % unsigned(o[1]));
      // x1 lies between x0 + 1 and the output width, so the rectangle is never empty and never
      // leaves the output. At the last column the remainder is taken modulo 1, which leaves a
      // width of 1.
      int x1 = x0 + 1 + int(rng() % unsigned(o[0] - x0)), y1 = y0 + 1 + int(rng() % unsigned(o[1] - y0));
      GRect want(x0, y0, x1 - x0, y1 - y0);
      GRect need = ps.get_input_rect(want);
      GP<GPixmap> piece = new GPixmap(need.height(), need.width());
      // Row y of the piece is row need.ymin + y of the source, starting at column need.xmin. The
      // same need is later passed to scale, which tells the scaler where the piece belongs.
      for (int y = 0; y < need.height(); y++)
        std::memcpy((*piece)[y], (*in)[need.ymin + y] + need.xmin, 3 * size_t(need.width()));
      GP<GPixmap> part = new GPixmap();
      ps.scale(need, *piece, want, *part);
      GRect bneed = bs.get_input_rect(want);
      GP<GBitmap> bpiece = new GBitmap(bneed.height(), bneed.width());
      // The level count has to match that of the source. With the default of two, the values 1 to
      // 8 would all map to 255.
      bpiece->set_grays(9);
      for (int y = 0; y < bneed.height(); y++)
        std::memcpy((*bpiece)[y], (*bin)[bneed.ymin + y] + bneed.xmin, size_t(bneed.width()));
      GP<GBitmap> bpart = new GBitmap();
      bs.scale(bneed, *bpiece, want, *bpart);
      ASSERT_EQ(int(part->columns()), want.width());
      ASSERT_EQ(int(part->rows()), want.height());
      for (int y = 0; y < want.height(); y++)
        for (int x = 0; x < want.width(); x++) {
          // Pixel (x, y) of the part belongs at (x0 + x, y0 + y) of the whole, and equality is
          // exact, with no tolerance for rounding.
          const GPixel &a = (*part)[y][x], &b = (*whole)[y0 + y][x0 + x];
          ASSERT_TRUE(a.b == b.b && a.g == b.g && a.r == b.r)
              << o[0] << "x" << o[1] << " at " << x0 + x << "," << y0 + y;
          ASSERT_EQ((*bpart)[y][x], (*bwhole)[y0 + y][x0 + x]);
        }
    }
  }
}

// Enlargements whose columns repeat (by 2, 3, 4, 3/2, 5/2, 16) take a
// vector step on long rows, and so do the columns of other ratios
// (reductions to more than half, and ratios without a short period), four
// pixels at a time; every pixel must still be the interpolation rule's,
// worked out here from the coordinates, also for parts whose first column
// is not the first of a period.
TEST(GScalerParts, EnlargementsFollowTheRule) {
  std::mt19937 rng(11);
  const int in_w = 401, in_h = 5;
  GP<GPixmap> in = make_pixmap(in_w, in_h, [&](int, int) { return int(rng() % 254); });
  // The value of channel c at input (x, y), clamped to the image.
  auto at = [&](int x, int y, int c) {
    const GPixel &p = (*in)[y < 0 ? 0 : (y >= in_h ? in_h - 1 : y)][x < 0 ? 0 : (x >= in_w ? in_w - 1 : x)];
    return int(c == 0 ? p.b : (c == 1 ? p.g : p.r));
  };
  auto lerp = [](int a, int b, int f) { return a + ((8 + f * (b - a)) >> 4); };
  const int outs[][2] = {{802, 10}, {1203, 15}, {1604, 20}, {601, 7}, {1002, 12}, {6416, 80},
                         {1203, 3}, {267, 3}, {393, 5}, {250, 4}, {877, 9}};
  for (const auto &o : outs) {
    GPixmapScaler s(in_w, in_h, o[0], o[1]);
    for (const GRect want : {GRect(0, 0, o[0], o[1]), GRect(7, 1, o[0] - 20, 2), GRect(o[0] - 50, 0, 50, 1)}) {
      GP<GPixmap> out = new GPixmap();
      s.scale(GRect(0, 0, in_w, in_h), *in, want, *out);
      for (int y = 0; y < want.height(); y++) {
        const int fy = s.get_row_coord(want.ymin + y);
        for (int x = 0; x < want.width(); x++) {
          const int fx = s.get_col_coord(want.xmin + x);
          const GPixel &got = (*out)[y][x];
          for (int c = 0; c < 3; c++) {
            const int row = fy >> 4, col = fx >> 4;
            const int a = lerp(at(col, row, c), at(col, row + 1, c), fy & 15);
            const int b = lerp(at(col + 1, row, c), at(col + 1, row + 1, c), fy & 15);
            const int v = c == 0 ? got.b : (c == 1 ? got.g : got.r);
            ASSERT_EQ(v, lerp(a, b, fx & 15)) << o[0] << "x" << o[1] << " at " << want.xmin + x << ","
                                              << want.ymin + y << " channel " << c;
          }
        }
      }
    }
  }
}

// Rows scaled as they come from the top down give the output scale() makes
// from the whole input, for the whole output or a part, at ratios up and
// down that take no box reduction, and from an input that is itself a part;
// every row is asked for once, top first. A ratio that reduces by boxes
// cannot be scaled so.
TEST(GScalerParts, RowsFromTheTopMatchTheWhole) {
  std::mt19937 rng(5);
  const int in_w = 73, in_h = 67;
  GP<GPixmap> in = make_pixmap(in_w, in_h, [&](int, int) { return int(rng() % 250); });
  const int outs[][2] = {{49, 45}, {73, 67}, {150, 90}, {40, 60}, {37, 34}, {300, 40}};
  for (const auto &o : outs) {
    GPixmapScaler s(in_w, in_h, o[0], o[1]);
    ASSERT_TRUE(s.scales_rows_from_top()) << o[0] << "x" << o[1];
    for (const GRect want : {GRect(0, 0, o[0], o[1]), GRect(o[0] / 3, o[1] / 4, o[0] - o[0] / 3, o[1] / 2 + 1)}) {
      SCOPED_TRACE(std::to_string(o[0]) + "x" + std::to_string(o[1]) + " from " +
                   std::to_string(want.xmin) + "," + std::to_string(want.ymin));
      const GRect need = s.get_input_rect(want);
      GP<GPixmap> piece = new GPixmap(need.height(), need.width());
      for (int y = 0; y < need.height(); y++)
        std::memcpy((*piece)[y], (*in)[need.ymin + y] + need.xmin, 3 * size_t(need.width()));
      GP<GPixmap> expected = new GPixmap();
      s.scale(need, *piece, want, *expected);
      std::vector<GPixel> row(size_t(need.width()));
      int next = need.height() - 1;
      GP<GPixmap> got = new GPixmap();
      s.scale_from_top(need, [&](const std::function<GPixel *(int)> &place) {
        for (int y = need.height() - 1; y >= 0; y--) {
          GPixel *to = place(y);
          ASSERT_EQ(y, next--);
          std::memcpy(to, (*piece)[y], 3 * size_t(need.width()));
        }
      }, want, *got);
      EXPECT_EQ(next, -1);
      ASSERT_EQ(got->columns(), expected->columns());
      ASSERT_EQ(got->rows(), expected->rows());
      for (int c = 0; c < 3; c++)
        EXPECT_EQ(channel(*got, c), channel(*expected, c)) << "channel " << c;
      // Made where the caller says instead, each output row asked for once,
      // top first, and whole by the time the next is asked for.
      GP<GPixmap> placed = new GPixmap(want.height(), want.width());
      int out_next = want.height() - 1;
      GPixel *last = nullptr;
      s.scale_from_top(need, [&](const std::function<GPixel *(int)> &place) {
        for (int y = need.height() - 1; y >= 0; y--)
          std::memcpy(place(y), (*piece)[y], 3 * size_t(need.width()));
      }, want, [&](int y) {
        EXPECT_EQ(y, out_next--);
        if (last) {
          EXPECT_EQ(0, std::memcmp(last, (*expected)[y + 1], 3 * size_t(want.width())));
        }
        return last = (*placed)[y];
      });
      EXPECT_EQ(out_next, -1);
      for (int c = 0; c < 3; c++)
        EXPECT_EQ(channel(*placed, c), channel(*expected, c)) << "channel " << c;
    }
  }
  GPixmapScaler reducing(in_w, in_h, 20, 20);
  EXPECT_FALSE(reducing.scales_rows_from_top());
}

// The coordinates of a huge output are never tabulated, so a small piece of
// it costs no more than the piece.
TEST(GScalerParts, SmallPieceOfAHugeOutput) {
  GP<GPixmap> in = make_pixmap(3, 2, [](int x, int y) { return 10 * x + 100 * y; });
  GPixmapScaler s(3, 2, 2000000000, 1500000000);
  // The rectangle ends exactly at the far corner of the output, and its edges still fit in a
  // 32-bit int.
  const GRect want(1999999990, 1499999995, 10, 5);
  GRect need = s.get_input_rect(want);
  EXPECT_EQ(need.xmax, 3);
  EXPECT_EQ(need.ymax, 2);
  GP<GPixmap> piece = new GPixmap(need.height(), need.width());
  for (int y = 0; y < need.height(); y++)
    std::memcpy((*piece)[y], (*in)[need.ymin + y] + need.xmin, 3 * size_t(need.width()));
  GP<GPixmap> out = new GPixmap();
  // The last input pixel is column 2, row 1, with blue 10 * 2 + 100 * 1 = 120.
  s.scale(need, *piece, want, *out);
  // So far out, every position is clamped to the last pixel.
  for (int y = 0; y < 5; y++)
    for (int x = 0; x < 10; x++)
      EXPECT_EQ((*out)[y][x].b, 120);
}

}  // namespace
