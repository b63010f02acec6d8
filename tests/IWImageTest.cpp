#include "IWImage.h"

#include <gtest/gtest.h>

#ifdef __linux__
#include <pthread.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "ByteStream.h"
#include "ExpectError.h"
#include "GException.h"
#include "IWColour.h"
#include "IWEncoder.h"
#include "IWRefinement.h"
#include "ZPEncoder.h"

namespace {

const char iw_file[] = "..\\source\\IWImage.cpp";

// Small deterministic generator, so that failures reproduce.
struct Lcg {
  uint32_t state;
  explicit Lcg(uint32_t seed) : state(seed) {}
  uint32_t next() {
    state = state * 1664525u + 1013904223u;
    return state >> 8;
  }
  int range(int lo, int hi) { return lo + int(next() % uint32_t(hi - lo + 1)); }
};

unsigned char clamp255(double v) { return (unsigned char)(v < 0 ? 0 : v > 255 ? 255 : v); }

// Photo-like: smooth gradients, a soft disc and some texture.
GP<GPixmap> make_photo(int w, int h, uint32_t seed) {
  GP<GPixmap> pm = new GPixmap(h, w);
  Lcg rng(seed);
  for (int y = 0; y < h; y++) {
    GPixel *row = (*pm)[y];
    for (int x = 0; x < w; x++) {
      const double fx = double(x) / (w > 1 ? w - 1 : 1), fy = double(y) / (h > 1 ? h - 1 : 1);
      const double dx = fx - 0.6, dy = fy - 0.4;
      const double disc = std::exp(-(dx * dx + dy * dy) * 12.0);
      const double tex = 12.0 * std::sin(x * 0.7) * std::cos(y * 0.45) + rng.range(-6, 6);
      row[x].r = clamp255(40 + 150 * fx + 50 * disc + tex);
      row[x].g = clamp255(60 + 100 * fy + 40 * disc + tex);
      row[x].b = clamp255(180 - 120 * fx * fy + 30 * disc + tex);
    }
  }
  return pm;
}

GP<GPixmap> make_gray(int w, int h, uint32_t seed) {
  GP<GPixmap> pm = make_photo(w, h, seed);
  for (int y = 0; y < h; y++)
    for (int x = 0; x < w; x++) {
      GPixel &p = (*pm)[y][x];
      p.r = p.b = p.g;
    }
  return pm;
}

void decode_into(IWPixmap &iw, const std::vector<unsigned char> &chunk) {
  StaticByteStream s(chunk.data(), int(chunk.size()));
  iw.decode_chunk(s);
}

GP<IWPixmap> decode_all(const std::vector<std::vector<unsigned char>> &chunks) {
  GP<IWPixmap> iw = new IWPixmap();
  for (const auto &c : chunks)
    decode_into(*iw, c);
  return iw;
}

struct Diff {
  int max = 0;
  double rms = 0;
};

Diff compare(const GPixmap &a, const GPixmap &b) {
  Diff d;
  double sum = 0;
  size_t n = 0;
  EXPECT_EQ(a.rows(), b.rows());
  EXPECT_EQ(a.columns(), b.columns());
  for (int y = 0; y < int(a.rows()); y++)
    for (int x = 0; x < int(a.columns()); x++) {
      const GPixel &p = a[y][x], &q = b[y][x];
      const int e[3] = {p.r - q.r, p.g - q.g, p.b - q.b};
      for (int v : e) {
        d.max = std::max(d.max, std::abs(v));
        sum += double(v) * v;
        n++;
      }
    }
  d.rms = n ? std::sqrt(sum / double(n)) : 0;
  return d;
}

bool same_pixels(const GPixmap &a, const GPixmap &b) {
  if (a.rows() != b.rows() || a.columns() != b.columns())
    return false;
  for (int y = 0; y < int(a.rows()); y++)
    if (std::memcmp(a[y], b[y], sizeof(GPixel) * a.columns()) != 0)
      return false;
  return true;
}

template <class F> void expect_error(F f, const std::string &message, int line) {
  expect_thrown(f, iw_file, message, line);
}

// The decoder's output conversion, for expected values.
int to_sample(int v) {
  v = (v + 32) >> 6;
  return v < -128 ? -128 : v > 127 ? 127 : v;
}

// Coefficients of a plane of 16-bit samples through the forward transform,
// without any clamping, gathered block by block in scan order.
std::vector<int16_t> exact_coefficients(const std::vector<int16_t> &samples, int w, int h) {
  const int pw = (w + 31) & ~31, ph = (h + 31) & ~31;
  std::vector<int16_t> buf(size_t(pw) * ph, 0);
  for (int y = 0; y < h; y++)
    for (int x = 0; x < w; x++)
      buf[size_t(y) * pw + x] = samples[size_t(y) * w + x];
  iw_forward_transform(buf.data(), w, h, pw);
  std::vector<int16_t> coeffs(size_t(pw / 32) * (ph / 32) * 1024);
  for (size_t b = 0; b < coeffs.size() / 1024; b++) {
    const int bx = int(b % size_t(pw / 32)) * 32, by = int(b / size_t(pw / 32)) * 32;
    for (int n = 0; n < 1024; n++) {
      const int at = IWMap::block_scan_order[n];
      coeffs[b * 1024 + n] = buf[size_t(by + (at >> 5)) * pw + bx + (at & 31)];
    }
  }
  return coeffs;
}

std::vector<signed char> whole(const IWMap &map, int fast) {
  std::vector<signed char> out(size_t(map.get_width()) * map.get_height());
  map.image(out.data(), map.get_width(), 1, fast);
  return out;
}

std::vector<signed char> part(const IWMap &map, int sub, const GRect &r, int fast) {
  std::vector<signed char> out(size_t(r.width()) * r.height());
  map.image(sub, r, out.data(), r.width(), 1, fast);
  return out;
}

// A map holding the coefficients of a random-ish textured plane.
void fill_textured(IWMap &map, uint32_t seed) {
  const int w = map.get_width(), h = map.get_height();
  Lcg rng(seed);
  std::vector<int16_t> s(size_t(w) * h);
  for (int y = 0; y < h; y++)
    for (int x = 0; x < w; x++)
      s[size_t(y) * w + x] = int16_t(64 * (int(60 * std::sin(x * 0.3 + y * 0.11)) + rng.range(-60, 60)));
  iw_fill_map(map, exact_coefficients(s, w, h));
}

// ------------------------------------------------------------------ rules

// Hand-worked values of the coefficient arithmetic that the decoder and the
// encoder share: the magnitude of a new coefficient, and a refinement below
// and above 3 t (the pivot is the magnitude plus t / 4 below, the magnitude
// itself above; the magnitude then moves t / 2 up or t / 2 down from it).
TEST(IWRefinement, HandWorkedValues) {
  EXPECT_EQ(iw_new_magnitude(8), 11);    // 8 + 4 - 1
  EXPECT_EQ(iw_new_magnitude(1), 1);     // 1 + 0 - 0
  EXPECT_EQ(iw_new_magnitude(0x4000), 0x5800);
  struct Case {
    int m, t;
    bool half;
    int pivot, up, down;
  } cases[] = {
      {11, 4, false, 12, 14, 10}, {12, 4, false, 13, 15, 11}, {13, 4, true, 13, 15, 11},
      {3, 1, false, 3, 3, 2},     {4, 1, true, 4, 4, 3},      {0x5800, 0x2000, false, 0x6000, 0x7000, 0x5000},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::to_string(c.m) + " at " + std::to_string(c.t));
    EXPECT_EQ(iw_refines_by_half(c.m, c.t), c.half);
    EXPECT_EQ(iw_refine_pivot(c.m, c.t), c.pivot);
    EXPECT_EQ(iw_refined_magnitude(c.pivot, c.t, 1), c.up);
    EXPECT_EQ(iw_refined_magnitude(c.pivot, c.t, 0), c.down);
  }
  EXPECT_EQ(iw_half_split(0), 0x8000u);
  EXPECT_EQ(iw_half_split(0x7FFF), 0x8000u + 0x2FFFu);
}

// Every vector form of the colour conversion gives the scalar rule's bytes
// for every rounded triple Y, Cb, Cr (16-bit inputs at 64 per unit, which
// round exactly to them), in both byte orders; and the 16-bit forms round
// every 16-bit value of each channel as iw_round_sample does.
TEST(IWColour, EveryFormFollowsTheScalarRule) {
  const int w = 65536;
  std::vector<signed char> y8(w), cb8(w), cr8(w);
  std::vector<int16_t> y16(w), cb16(w), cr16(w);
  std::vector<unsigned char> expected(3 * size_t(w)), got(3 * size_t(w) + 16);
  auto rule_row = [&](bool rgb, auto ys, auto cbs, auto crs, auto round) {
    for (int x = 0; x < w; x++) {
      const IWRgb c = iw_ycbcr_to_rgb(round(ys[x]), round(cbs[x]), round(crs[x]));
      expected[3 * size_t(x)] = rgb ? c.r : c.b;
      expected[3 * size_t(x) + 1] = c.g;
      expected[3 * size_t(x) + 2] = rgb ? c.b : c.r;
    }
  };
  // A form that did n pixels must give those pixels as the rule does; a
  // full form must do them all.
  auto check = [&](const char *form, int n, bool full) {
    SCOPED_TRACE(form);
    if (full) {
      ASSERT_EQ(n, w);
    }
    ASSERT_EQ(std::memcmp(got.data(), expected.data(), 3 * size_t(n)), 0);
  };
  const auto exact = [](int v) { return v; };
  for (int y = -128; y < 128; y++) {
    const bool rgb = (y & 1) != 0;
    for (int x = 0; x < w; x++) {
      y8[x] = (signed char)y;
      cb8[x] = (signed char)((x >> 8) - 128);
      cr8[x] = (signed char)((x & 255) - 128);
      y16[x] = int16_t(64 * y8[x]);
      cb16[x] = int16_t(64 * cb8[x]);
      cr16[x] = int16_t(64 * cr8[x]);
    }
    rule_row(rgb, y8.data(), cb8.data(), cr8.data(), exact);
    iw_colour_row(y16.data(), cb16.data(), cr16.data(), w, rgb, got.data());
    check("16-bit row", w, true);
    iw_colour_row(y8.data(), cb8.data(), cr16.data(), w, rgb, got.data());
    check("8-bit Y and Cb row", w, true);
    iw_colour_row(y8.data(), cb8.data(), cr8.data(), w, rgb, got.data());
    check("8-bit row", w, true);
    check("16-bit SSE2", iw_colour_row_sse2(y16.data(), cb16.data(), cr16.data(), w, rgb, got.data()), false);
    check("8-bit Y and Cb SSE2", iw_colour_row_sse2(y8.data(), cb8.data(), cr16.data(), w, rgb, got.data()), false);
    check("8-bit SSE2", iw_colour_row_sse2(y8.data(), cb8.data(), cr8.data(), w, rgb, got.data()), false);
    check("16-bit AVX2", iw_colour_row_avx2(y16.data(), cb16.data(), cr16.data(), w, rgb, got.data()), false);
    if (HasFatalFailure())
      return;
  }
  // Rounding: each channel over every 16-bit value, the others fixed.
  const auto round = [](int v) { return iw_round_sample(v); };
  const int16_t others[] = {-32768, -100, 0, 3000, 32767};
  for (int channel = 0; channel < 3; channel++)
    for (int16_t o : others) {
      SCOPED_TRACE("channel " + std::to_string(channel) + ", others " + std::to_string(o));
      for (int x = 0; x < w; x++) {
        y16[x] = cb16[x] = cr16[x] = o;
        (channel == 0 ? y16 : channel == 1 ? cb16 : cr16)[x] = int16_t(x - 32768);
        y8[x] = (signed char)iw_round_sample(y16[x]);
        cb8[x] = (signed char)iw_round_sample(cb16[x]);
      }
      rule_row(true, y16.data(), cb16.data(), cr16.data(), round);
      iw_colour_row(y16.data(), cb16.data(), cr16.data(), w, true, got.data());
      check("16-bit row", w, true);
      iw_colour_row(y8.data(), cb8.data(), cr16.data(), w, true, got.data());
      check("8-bit Y and Cb row", w, true);
      check("16-bit SSE2", iw_colour_row_sse2(y16.data(), cb16.data(), cr16.data(), w, true, got.data()), false);
      check("8-bit Y and Cb SSE2", iw_colour_row_sse2(y8.data(), cb8.data(), cr16.data(), w, true, got.data()), false);
      check("16-bit AVX2", iw_colour_row_avx2(y16.data(), cb16.data(), cr16.data(), w, true, got.data()), false);
      if (channel == 0) {
        iw_gray_row(y16.data(), w, got.data());
        for (int x = 0; x < w; x++)
          ASSERT_EQ(got[3 * size_t(x) + 1], iw_gray_value(iw_round_sample(y16[x]))) << x;
        std::vector<signed char> r8(w);
        iw_round_row(y16.data(), w, r8.data());
        for (int x = 0; x < w; x++)
          ASSERT_EQ(r8[x], iw_round_sample(y16[x])) << x;
      }
    }
}

// ------------------------------------------------------------------ IWMap

TEST(IWMap, ForwardTransformIsInvertedExactly) {
  // Any 16-bit samples, wrap-around included, come back from their coefficients.
  const int sizes[][2] = {{1, 1}, {1, 37}, {45, 1}, {2, 3}, {33, 31}, {64, 64}, {77, 50}};
  Lcg rng(7);
  for (const auto &sz : sizes) {
    const int w = sz[0], h = sz[1];
    std::vector<int16_t> s(size_t(w) * h);
    for (auto &v : s)
      v = int16_t(rng.range(-32768, 32767));
    IWMap map(w, h);
    iw_fill_map(map, exact_coefficients(s, w, h));
    const std::vector<signed char> out = whole(map, 0);
    for (size_t i = 0; i < s.size(); i++)
      ASSERT_EQ(out[i], to_sample(s[i])) << w << "x" << h << " at " << i;
  }
}

// The same before rounding: every 16-bit sample comes back as it was, in
// the whole plane and row by row, with rows and columns long enough for the
// vector forms of every lifting step and the wrap-around of the prediction.
TEST(IWMap, SixteenBitSamplesComeBackExactly) {
  const int sizes[][2] = {{100, 70}, {67, 129}, {160, 40}};
  Lcg rng(29);
  for (const auto &sz : sizes) {
    const int w = sz[0], h = sz[1];
    SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h));
    std::vector<int16_t> s(size_t(w) * h);
    for (auto &v : s)
      v = int16_t(rng.range(0, 3) ? rng.range(-32768, 32767) : 32767 * (rng.range(0, 1) ? 1 : -1));
    IWMap map(w, h);
    iw_fill_map(map, exact_coefficients(s, w, h));
    IWMap::Work work, rows_work;
    int L;
    const int16_t *whole_plane = map.reconstruct(1, GRect(0, 0, w, h), 0, work, L);
    IWMap::Rows rows(map, 0, rows_work);
    for (int y = h - 1; y >= 0; y--) {
      const int16_t *row = rows.next();
      for (int x = 0; x < w; x++) {
        ASSERT_EQ(whole_plane[ptrdiff_t(y) * L + x], s[size_t(y) * w + x]) << x << "," << y;
        ASSERT_EQ(row[x], s[size_t(y) * w + x]) << x << "," << y;
      }
    }
  }
}

TEST(IWMap, HandWorkedColumnAndRow) {
  // Coefficient 0 = 6400 and its partner one sample away (512: the row below,
  // 256: the column beside). Scale 1: even -= (9 * 640 + 16) >> 5 = 180 gives
  // 6220 -> 97; the odd sample adds it: 6860 -> 107.
  struct Case {
    int w, h, n;
  } cases[] = {{1, 2, 512}, {2, 1, 256}};
  for (const Case &c : cases) {
    IWMap map(c.w, c.h);
    map.create_bucket(0, 0)[0] = 6400;
    map.create_bucket(0, c.n >> 4)[c.n & 15] = 640;
    EXPECT_EQ(whole(map, 0), (std::vector<signed char>{97, 107}));
    EXPECT_EQ(part(map, 1, GRect(0, 0, c.w, c.h), 0), (std::vector<signed char>{97, 107}));
  }
}

TEST(IWMap, OutputConversionClamps) {
  // A 1x1 plane is never filtered: its sample is coefficient 0.
  const int cases[][2] = {{8160, 127},   {8128, 127},  {8095, 126},   {32767, 127}, {0, 0},
                          {-32, 0},      {-33, -1},    {-8160, -127}, {-8224, -128},
                          {-8225, -128}, {-32768, -128}};
  for (const auto &c : cases) {
    IWMap map(1, 1);
    map.create_bucket(0, 0)[0] = int16_t(c[0]);
    EXPECT_EQ(whole(map, 0)[0], c[1]) << c[0];
    EXPECT_EQ(part(map, 32, GRect(0, 0, 1, 1), 0)[0], c[1]) << c[0];
  }
}

TEST(IWMap, PartialAtSubsampleOneMatchesWhole) {
  const int sizes[][2] = {{1, 1}, {1, 40}, {37, 70}, {100, 64}, {65, 33}, {3, 2}};
  for (const auto &sz : sizes) {
    IWMap map(sz[0], sz[1]);
    fill_textured(map, uint32_t(sz[0] * 100 + sz[1]));
    for (int fast = 0; fast <= 1; fast++)
      EXPECT_EQ(part(map, 1, GRect(0, 0, sz[0], sz[1]), fast), whole(map, fast))
          << sz[0] << "x" << sz[1] << " fast " << fast;
  }
}

// The whole plane made row by row, with a lattice of a sixteenth of the plane
// and rings of rows, gives the samples of the partial form, from the top row down:
// planes taller than the ring, a column or a row only, both sizes odd. Halved,
// the rows are those of the partial form at factor 2, its blocks of 16 rows
// whole or cut at either edge, and fast changes nothing, as it does not there.
TEST(IWMap, RowByRowMatchesTheWholePlane) {
  const int sizes[][2] = {{1, 1},   {1, 40},   {40, 1}, {37, 70}, {100, 64},
                          {65, 33}, {3, 2},    {21, 203}, {2, 3}, {130, 161}, {95, 256}};
  for (const auto &sz : sizes) {
    IWMap map(sz[0], sz[1]);
    fill_textured(map, uint32_t(sz[0] * 7 + sz[1]));
    for (int halved = 0; halved <= 1; halved++) {
      const int sub = halved ? 2 : 1;
      const int w = (sz[0] + sub - 1) / sub, h = (sz[1] + sub - 1) / sub;
      for (int fast = 0; fast <= 1; fast++) {
        SCOPED_TRACE(std::to_string(sz[0]) + "x" + std::to_string(sz[1]) + " fast " +
                     std::to_string(fast) + (halved ? " halved" : ""));
        IWMap::Work work, rows_work;
        int L;
        const int16_t *expected = map.reconstruct(sub, GRect(0, 0, w, h), fast, work, L);
        IWMap::Rows rows(map, fast, rows_work, halved != 0);
        for (int y = h - 1; y >= 0; y--) {
          const int16_t *row = rows.next();
          for (int x = 0; x < w; x++)
            ASSERT_EQ(row[x], expected[ptrdiff_t(y) * L + x]) << "x=" << x << " y=" << y;
        }
      }
    }
  }
}

// Each level filters only its needed area, and the lifting steps read zeros
// beyond it, so samples near the edge of a small view may differ a little
// from the same samples of a larger view; far from any view edge, and with
// no filtering at all (factor 32), they agree.
TEST(IWMap, TilesStayCloseToOneLargeRectangle) {
  struct Content {
    bool texture;
    int max_diff;
  } contents[] = {{true, 8}, {false, 1}};
  for (const Content &content : contents) {
    const int w = 203, h = 150;
    Lcg rng(99);
    std::vector<int16_t> s(size_t(w) * h);
    for (int y = 0; y < h; y++)
      for (int x = 0; x < w; x++) {
        int v = int(0.9 * x - 0.7 * y + 20);
        if (content.texture)
          v = int(60 * std::sin(x * 0.3 + y * 0.11)) + rng.range(-60, 60);
        s[size_t(y) * w + x] = int16_t(64 * v);
      }
    IWMap map(w, h);
    iw_fill_map(map, exact_coefficients(s, w, h));
    for (int sub = 1; sub <= 32; sub *= 2) {
      const int fw = (w + sub - 1) / sub, fh = (h + sub - 1) / sub;
      const std::vector<signed char> ref = part(map, sub, GRect(0, 0, fw, fh), 0);
      // Uneven tiles, so that their edges fall at every phase of the blocks.
      const int tw = sub >= 16 ? 3 : 23, th = sub >= 16 ? 2 : 17;
      int worst = 0;
      size_t differ = 0;
      for (int y0 = 0; y0 < fh; y0 += th)
        for (int x0 = 0; x0 < fw; x0 += tw) {
          const GRect r(x0, y0, std::min(tw, fw - x0), std::min(th, fh - y0));
          const std::vector<signed char> t = part(map, sub, r, 0);
          for (int y = 0; y < r.height(); y++)
            for (int x = 0; x < r.width(); x++) {
              const int d = std::abs(t[size_t(y) * r.width() + x] - ref[size_t(y0 + y) * fw + x0 + x]);
              worst = std::max(worst, d);
              differ += d != 0;
            }
        }
      EXPECT_LE(worst, sub == 32 ? 0 : content.max_diff) << "sub " << sub;
      EXPECT_LE(differ, ref.size() / 8) << "sub " << sub;
    }
  }
}

TEST(IWMap, SubsampleThirtyTwoIsCoefficientZero) {
  IWMap map(70, 40);  // 3 x 2 blocks
  const int16_t dc[6] = {100 * 64, -50 * 64, 9000, -9000, 31, 0};
  for (int b = 0; b < 6; b++) {
    int16_t *bucket = map.create_bucket(b, 0);
    bucket[0] = dc[b];
    bucket[5] = 3000;  // finer detail that this factor never looks at
  }
  const std::vector<signed char> out = part(map, 32, GRect(0, 0, 3, 2), 0);
  for (int b = 0; b < 6; b++)
    EXPECT_EQ(out[b], to_sample(dc[b]));
}

TEST(IWMap, ReducedViewsFollowTheSamples) {
  // A plane of constant value reduces to the same value at every factor.
  std::vector<int16_t> s(size_t(90) * 61, int16_t(-37 * 64));
  IWMap map(90, 61);
  iw_fill_map(map, exact_coefficients(s, 90, 61));
  for (int sub = 1; sub <= 32; sub *= 2) {
    const GRect r(0, 0, (90 + sub - 1) / sub, (61 + sub - 1) / sub);
    for (signed char v : part(map, sub, r, 0))
      ASSERT_EQ(v, -37) << sub;
  }
}

TEST(IWMap, RefusesBadFactorsAndRectangles) {
  IWMap map(50, 40);
  std::vector<signed char> out(4096);
  for (int sub : {0, 3, 5, 64, -2})
    expect_error([&] { map.image(sub, GRect(0, 0, 1, 1), out.data(), 1, 1, 0); },
                 "(IWMap::image) Unsupported subsampling factor", 990);
  expect_error([&] { map.image(1, GRect(3, 3, 0, 5), out.data(), 1, 1, 0); },
               "(IWMap::image) Rectangle is empty", 992);
  // At factor 4 the reduced plane is 13 x 10.
  const GRect outside[] = {GRect(0, 0, 14, 10), GRect(0, 0, 13, 11), GRect(-1, 0, 5, 5),
                           GRect(0, -1, 5, 5)};
  for (const GRect &r : outside)
    expect_error([&] { map.image(4, r, out.data(), 16, 1, 0); },
                 "(IWMap::image) Rectangle is out of bounds", 995);
  EXPECT_NO_THROW(map.image(4, GRect(0, 0, 13, 10), out.data(), 16, 1, 0));
}

TEST(IWMap, StorageComesInChunks) {
  IWMap map(100, 70);  // 4 x 3 blocks
  EXPECT_EQ(map.memory_usage(), 32u + 16u * 12u);
  map.allocate(4000);
  map.allocate(80);
  EXPECT_EQ(map.get_chunk_count(), 1);
  map.allocate(1);
  EXPECT_EQ(map.get_chunk_count(), 2);
  EXPECT_EQ(map.memory_usage(), 32u + 16u * 12u + 2u * 8164u);
  // All 64 buckets of a block and their 4 pointer arrays: 64 * 16 + 4 * 34
  // = 1160 units, one chunk.
  IWMap m2(32, 32);
  for (int n = 0; n < 64; n++)
    m2.create_bucket(0, n);
  EXPECT_EQ(m2.get_chunk_count(), 1);
  const int16_t *a = m2.get_bucket(0, 17);
  ASSERT_NE(a, nullptr);
  for (int i = 0; i < 16; i++)
    EXPECT_EQ(a[i], 0);
}

// Planes that share their slabs: each keeps its own buckets and its own
// figure, and the slabs outlive the map they were first made for.
TEST(IWMap, SharedSlabsOutliveTheFirstMap) {
  std::unique_ptr<IWMap> first(new IWMap(64, 64));
  IWMap second(64, 64, first.get());
  for (int n = 0; n < 64; n++) {
    first->create_bucket(n & 3, n)[n & 15] = int16_t(n + 1);
    second.create_bucket(n & 3, n)[n & 15] = int16_t(-n - 1);
  }
  first->allocate(4000);
  first->allocate(4000);
  EXPECT_EQ(first->get_chunk_count(), 3);
  EXPECT_EQ(second.get_chunk_count(), 1);
  first.reset();
  for (int n = 0; n < 64; n++) {
    const int16_t *bucket = second.get_bucket(n & 3, n);
    ASSERT_NE(bucket, nullptr);
    for (int i = 0; i < 16; i++)
      EXPECT_EQ(bucket[i], i == (n & 15) ? -n - 1 : 0) << n;
  }
}

// Buckets of two maps made in turn over more than 4 MiB of slabs, the
// first slabs small and the last whole huge pages: every one is found again
// where it was written, by the map that made it.
TEST(IWMap, BucketsAreFoundAgainAcrossSlabs) {
  IWMap first(1024, 1024);  // 32 x 32 blocks
  IWMap second(1024, 1024, &first);
  const int blocks = first.get_block_count();
  auto value = [](int map, int block, int n) {
    return int16_t((map ? -1 : 1) * (block * 64 + n) % 30000);
  };
  for (int b = 0; b < blocks; b++)
    for (int n = 0; n < 64; n++) {
      first.create_bucket(b, n)[n & 15] = value(0, b, n);
      second.create_bucket(b, n)[15 - (n & 15)] = value(1, b, n);
    }
  for (int b = 0; b < blocks; b++)
    for (int n = 0; n < 64; n++) {
      const int16_t *p = first.get_bucket(b, n), *q = second.get_bucket(b, n);
      ASSERT_NE(p, nullptr);
      ASSERT_NE(q, nullptr);
      ASSERT_EQ(p, first.create_bucket(b, n));
      ASSERT_EQ(p[n & 15], value(0, b, n)) << b << " " << n;
      ASSERT_EQ(q[15 - (n & 15)], value(1, b, n)) << b << " " << n;
      ASSERT_EQ(p[(n + 1) & 15], 0);
    }
}

// ------------------------------------------------------------------ IWCodec

class VectorStream : public ByteStream {
public:
  std::vector<unsigned char> bytes;
  size_t read(void *, size_t) override { return 0; }
  size_t write(const void *b, size_t n) override {
    bytes.insert(bytes.end(), (const unsigned char *)b, (const unsigned char *)b + n);
    return n;
  }
  int tell() override { return int(bytes.size()); }
};

bool same_maps(const IWMap &a, const IWMap &b) {
  for (int blk = 0; blk < a.get_block_count(); blk++)
    for (int n = 0; n < 64; n++) {
      const int16_t *p = a.get_bucket(blk, n), *q = b.get_bucket(blk, n);
      if ((p == nullptr) != (q == nullptr))
        return false;
      if (p && std::memcmp(p, q, 32) != 0)
        return false;
    }
  return true;
}

// The decoder walks a block by its non-zero masks: after every slice they
// must say exactly which coefficients are non-zero.
bool masks_follow_coefficients(const IWMap &m) {
  for (int blk = 0; blk < m.get_block_count(); blk++) {
    const IWMapBlock *b = m.get_block(blk);
    for (int n = 0; n < 64; n++) {
      const int16_t *p = m.get_bucket(blk, n);
      unsigned bits = 0;
      for (int i = 0; p && i < 16; i++)
        bits |= unsigned(p[i] != 0) << i;
      if ((b ? b->nonzero(n) : 0u) != bits)
        return false;
    }
  }
  return true;
}

// The coefficients of a plane coded by our encoder and decoded back agree
// after each number of slices.
void expect_decoder_follows(const std::vector<int16_t> &coeffs, int w, int h) {
  for (int nslices : {1, 11, 27, 60, 120, iw_all_slices}) {
    IWMap coded(w, h), decoded(w, h);
    VectorStream out;
    {
      IWSliceEncoder enc(coded, coeffs);
      ZPEncoder zp(out);
      for (int i = 0; i < nslices; i++)
        enc.encode_slice(zp);
      zp.flush();
    }
    IWCodec dec(decoded);
    StaticByteStream in(out.bytes.data(), int(out.bytes.size()));
    ZPCodec zp(in);
    for (int i = 0; i < nslices; i++)
      dec.decode_slice(zp);
    EXPECT_TRUE(same_maps(coded, decoded)) << w << "x" << h << " " << nslices;
    EXPECT_TRUE(masks_follow_coefficients(decoded)) << w << "x" << h << " " << nslices;
    EXPECT_EQ(coded.memory_usage(), decoded.memory_usage()) << w << "x" << h << " " << nslices;
  }
}

TEST(IWCodec, DecoderFollowsTheEncodersViewSliceBySlice) {
  const int w = 75, h = 52;
  GP<GPixmap> photo = make_gray(w, h, 3);
  std::vector<int16_t> s(size_t(w) * h);
  for (int y = 0; y < h; y++)
    for (int x = 0; x < w; x++)
      s[size_t(y) * w + x] = int16_t((127 - (*photo)[y][x].g) * 64);
  const std::vector<int16_t> coeffs = iw_plane_coefficients(s.data(), w, h);
  expect_decoder_follows(coeffs, w, h);
  // With every slice the coefficients are exact.
  IWMap full(w, h);
  iw_fill_map(full, coeffs);
  IWMap decoded(w, h);
  {
    IWMap coded(w, h);
    VectorStream out;
    {
      IWSliceEncoder enc(coded, coeffs);
      ZPEncoder zp(out);
      while (enc.encode_slice(zp)) {
      }
    }
    IWCodec dec(decoded);
    StaticByteStream in(out.bytes.data(), int(out.bytes.size()));
    ZPCodec zp(in);
    while (dec.decode_slice(zp)) {
    }
  }
  for (int blk = 0; blk < full.get_block_count(); blk++)
    for (int n = 0; n < 64; n++) {
      const int16_t *p = full.get_bucket(blk, n), *q = decoded.get_bucket(blk, n);
      for (int i = 0; i < 16; i++)
        ASSERT_EQ(p ? p[i] : 0, q ? q[i] : 0) << blk << " " << n << " " << i;
    }
}

// A flat plane with a few small spots: most blocks hold nothing in most
// bands, and the decoder takes the runs of them between the spots at once,
// stopping inside a run wherever its decisions leave the fast path.
TEST(IWCodec, DecoderFollowsTheEncoderAcrossQuietBlocks) {
  const int w = 700, h = 130;
  std::vector<int16_t> s(size_t(w) * h, 0);
  uint32_t seed = 12345;
  for (int spot = 0; spot < 40; spot++) {
    seed = seed * 1103515245u + 12345u;
    const int x0 = int((seed >> 8) % unsigned(w - 6)), y0 = int((seed >> 20) % unsigned(h - 6));
    const int size = 1 + spot % 6, value = (spot % 2 ? 1 : -1) * (400 + 150 * spot);
    for (int y = y0; y < y0 + size; y++)
      for (int x = x0; x < x0 + size; x++)
        s[size_t(y) * w + x] = int16_t(value);
  }
  expect_decoder_follows(iw_plane_coefficients(s.data(), w, h), w, h);
}

TEST(IWCodec, FirstSliceCodesOnlyCoefficientZero) {
  IWMap coded(64, 32), decoded(64, 32);
  std::vector<int16_t> coeffs(2 * 1024, 0);
  coeffs[0] = 30000;     // block 0: significant at 2^14
  coeffs[1] = 30000;     // skipped: its threshold is still out of range
  coeffs[1024] = -17000; // block 1, negative
  VectorStream out;
  {
    IWSliceEncoder enc(coded, coeffs);
    ZPEncoder zp(out);
    EXPECT_EQ(enc.encode_slice(zp), 1);
  }
  IWCodec dec(decoded);
  StaticByteStream in(out.bytes.data(), int(out.bytes.size()));
  ZPCodec zp(in);
  EXPECT_EQ(dec.decode_slice(zp), 1);
  EXPECT_EQ(dec.get_current_band(), 1);
  const int16_t *b0 = decoded.get_bucket(0, 0), *b1 = decoded.get_bucket(1, 0);
  ASSERT_NE(b0, nullptr);
  ASSERT_NE(b1, nullptr);
  EXPECT_EQ(b0[0], 22528);
  EXPECT_EQ(b0[1], 0);
  EXPECT_EQ(b1[0], -22528);
}

TEST(IWCodec, EmptySlicesReadNoBits) {
  // Slices 2 to 10 of the first pass have nothing in range: coding 1 or 10
  // slices gives the same bits.
  GP<GPixmap> photo = make_photo(40, 30, 5);
  IWEncodeOptions one, ten;
  one.slices = {1};
  ten.slices = {10};
  std::vector<unsigned char> a = iw_encode(*photo, one)[0], b = iw_encode(*photo, ten)[0];
  a[1] = b[1] = 0;
  EXPECT_EQ(a, b);
}

TEST(IWCodec, RunsOutAfterTwoHundredSlices) {
  IWMap map(0, 0);  // no blocks: the thresholds still walk through every pass
  IWCodec codec(map);
  StaticByteStream in("", 0);
  ZPCodec zp(in);
  int calls = 0;
  while (codec.decode_slice(zp))
    calls++;
  EXPECT_EQ(calls + 1, 200);
  EXPECT_EQ(codec.get_pass_number(), -1);
  EXPECT_EQ(codec.decode_slice(zp), 0);
}

// ------------------------------------------------------------------ IWPixmap

IWEncodeOptions options(std::vector<int> slices, int minor = 2, int delay = 0, bool half = true,
                        bool gray = false) {
  IWEncodeOptions o;
  o.slices = slices;
  o.minor = minor;
  o.chroma_delay = delay;
  o.chroma_half = half;
  o.gray = gray;
  return o;
}

// A coder of coefs (minor 2, chroma at half size) that has coded the first
// chunk of a default file, 74 slices: where the fitting codes on from.
IWChunkEncoder after_first_chunk(const IWCoefficients &coefs, int delay, bool gray) {
  IWChunkEncoder enc(coefs, options({}, 2, delay, true, gray));
  enc.next_chunk(74);
  return enc;
}

TEST(IWPixmap, GrayRoundTripIsExactWithEverySlice) {
  GP<GPixmap> src = make_gray(83, 61, 11);
  GP<IWPixmap> iw = decode_all(iw_encode(*src, options({200}, 2, 0, true, true)));
  ASSERT_TRUE(iw->is_gray());
  const Diff d = compare(*iw->get_pixmap(), *src);
  EXPECT_LE(d.max, 2);
  EXPECT_EQ(d.max, 0);  // lossless coefficients, exact conversion
}

TEST(IWPixmap, ErrorFallsAsSlicesAreAdded) {
  GP<GPixmap> src = make_photo(96, 80, 12);
  const auto chunks = iw_encode(*src, options({20, 20, 30, 40, 90}, 2, 0, false));
  GP<IWPixmap> iw = new IWPixmap();
  double last = 1e9;
  for (const auto &c : chunks) {
    decode_into(*iw, c);
    const double rms = compare(*iw->get_pixmap(), *src).rms;
    EXPECT_LT(rms, last);
    last = rms;
  }
  EXPECT_LT(last, 1.0);
}

TEST(IWPixmap, ColourRoundTripIsClose) {
  GP<GPixmap> src = make_photo(97, 66, 13);
  // Full-resolution chroma: only the colour conversion's rounding is left.
  Diff full = compare(*decode_all(iw_encode(*src, options({200}, 2, 0, false)))->get_pixmap(), *src);
  EXPECT_LE(full.max, 2);
  // Half-resolution chroma loses the finest colour detail.
  Diff half = compare(*decode_all(iw_encode(*src, options({200}, 2, 0, true)))->get_pixmap(), *src);
  EXPECT_LE(half.rms, 6.0);
  // A realistic quality.
  Diff lossy =
      compare(*decode_all(iw_encode(*src, options({74, 15, 10}, 2, 0, true)))->get_pixmap(), *src);
  EXPECT_LE(lossy.rms, 8.0);
  std::printf("colour round trip: all slices max %d rms %.3f; half chroma max %d rms %.3f; "
              "74+15+10 max %d rms %.3f\n",
              full.max, full.rms, half.max, half.rms, lossy.max, lossy.rms);
}

// The last slices can take only their largest new coefficients: at scale 512
// a slice brings none and only refines, and between 256 and 512 the size and
// the error lie between those of the whole slices around them.
TEST(IWPixmap, SlicesCodedInPart) {
  GP<GPixmap> src = make_photo(96, 80, 15);
  auto nonzero = [](const IWMap &map) {
    int n = 0;
    for (int b = 0; b < map.get_block_count(); b++)
      for (int k = 0; k < 64; k++)
        if (const int16_t *bucket = map.get_bucket(b, k))
          for (int i = 0; i < 16; i++)
            n += bucket[i] != 0;
    return n;
  };
  auto coded = [&](int slices, int scale) {
    IWEncodeOptions o = options({slices}, 2, 0, false);
    o.scaled_slices = 1;
    o.significance_scale = scale;
    return iw_encode(*src, o);
  };
  const int s = 95;
  const auto before = coded(s - 1, 256), refine = coded(s, 512), part = coded(s, 320), whole = coded(s, 256);
  GP<IWPixmap> a = decode_all(before), b = decode_all(refine), c = decode_all(part), d = decode_all(whole);
  EXPECT_EQ(nonzero(*b->get_ymap()), nonzero(*a->get_ymap()));
  EXPECT_EQ(nonzero(*b->get_cbmap()), nonzero(*a->get_cbmap()));
  EXPECT_GT(nonzero(*c->get_ymap()), nonzero(*b->get_ymap()));
  EXPECT_GT(nonzero(*d->get_ymap()), nonzero(*c->get_ymap()));
  EXPECT_LE(before[0].size(), refine[0].size());
  EXPECT_LT(refine[0].size(), part[0].size());
  EXPECT_LT(part[0].size(), whole[0].size());
  const double e0 = compare(*a->get_pixmap(), *src).rms, e1 = compare(*c->get_pixmap(), *src).rms,
               e2 = compare(*d->get_pixmap(), *src).rms;
  EXPECT_GT(e0, e1);
  EXPECT_GT(e1, e2);
  IWEncodeOptions bad = options({10});
  bad.significance_scale = 513;
  EXPECT_THROW(iw_encode(*src, bad), GException);
}

// In the last slice of every band a scale below 256 takes smaller new
// coefficients too, which lowers the error; bands 7 and 8 can have a scale of
// their own. Coefficients computed once code as the image does.
TEST(IWPixmap, LastSliceOfEveryBandTakesSmallerCoefficients) {
  GP<GPixmap> src = make_photo(96, 80, 15);
  auto nonzero = [](const IWMap &map, int first, int end) {
    int n = 0;
    for (int b = 0; b < map.get_block_count(); b++)
      for (int k = first; k < end; k++)
        if (const int16_t *bucket = map.get_bucket(b, k))
          for (int i = 0; i < 16; i++)
            n += bucket[i] != 0;
    return n;
  };
  const IWCoefficients coefs = iw_coefficients(*src, false);
  auto coded = [&](int scale, int fine, int new_bucket = 256, int chroma = 256) {
    IWEncodeOptions o = options({74, 26}, 2, 3, false);
    o.scaled_slices = 10;
    o.significance_scale = scale;
    o.fine_detail_scale = fine;
    o.new_bucket_factor = new_bucket;
    o.chroma_scale = chroma;
    return iw_encode_coefficients(coefs, o);
  };
  const auto whole = coded(256, 0), finer = coded(200, 0), coarse_detail = coded(200, 512);
  // Chroma's own factor takes fewer new chroma coefficients and leaves
  // luminance as it was.
  GP<IWPixmap> held = decode_all(coded(200, 0, 256, 400));
  EXPECT_EQ(nonzero(*held->get_ymap(), 0, 64), nonzero(*decode_all(finer)->get_ymap(), 0, 64));
  EXPECT_LT(nonzero(*held->get_cbmap(), 0, 64), nonzero(*decode_all(finer)->get_cbmap(), 0, 64));
  EXPECT_LT(nonzero(*held->get_crmap(), 0, 64), nonzero(*decode_all(finer)->get_crmap(), 0, 64));
  // Buckets not open yet take only what reaches twice the threshold, which
  // in a band's own pass is nothing; open ones still take what they did.
  const auto no_new = coded(256, 0, 512);
  EXPECT_EQ(whole, iw_encode(*src, options({74, 26}, 2, 3, false)));
  GP<IWPixmap> a = decode_all(whole), b = decode_all(finer), c = decode_all(coarse_detail);
  // 7 and 8 hold buckets 16 to 47.
  for (const IWMap *m : {a->get_ymap(), b->get_ymap(), c->get_ymap()})
    ASSERT_NE(m, nullptr);
  EXPECT_GT(nonzero(*b->get_ymap(), 0, 16), nonzero(*a->get_ymap(), 0, 16));
  EXPECT_GT(nonzero(*b->get_ymap(), 16, 48), nonzero(*a->get_ymap(), 16, 48));
  EXPECT_GT(nonzero(*b->get_cbmap(), 0, 64), nonzero(*a->get_cbmap(), 0, 64));
  EXPECT_EQ(nonzero(*c->get_ymap(), 0, 16), nonzero(*b->get_ymap(), 0, 16));
  EXPECT_EQ(nonzero(*c->get_ymap(), 48, 64), nonzero(*b->get_ymap(), 48, 64));
  EXPECT_LT(nonzero(*c->get_ymap(), 16, 48), nonzero(*a->get_ymap(), 16, 48));
  EXPECT_LT(compare(*b->get_pixmap(), *src).rms, compare(*a->get_pixmap(), *src).rms);
  EXPECT_GT(finer[1].size(), whole[1].size());
  EXPECT_LT(coarse_detail[1].size(), finer[1].size());
  GP<IWPixmap> d = decode_all(no_new);
  auto buckets = [](const IWMap &map) {
    int n = 0;
    for (int blk = 0; blk < map.get_block_count(); blk++)
      for (int k = 0; k < 64; k++)
        n += map.get_bucket(blk, k) != nullptr;
    return n;
  };
  GP<IWPixmap> at90 = decode_all(iw_encode_coefficients(coefs, options({74, 16}, 2, 3, false)));
  EXPECT_EQ(buckets(*d->get_ymap()), buckets(*at90->get_ymap()));
  EXPECT_GT(buckets(*a->get_ymap()), buckets(*at90->get_ymap()));
  EXPECT_GT(nonzero(*d->get_ymap(), 0, 64), nonzero(*at90->get_ymap(), 0, 64));
  EXPECT_LT(nonzero(*d->get_ymap(), 0, 64), nonzero(*a->get_ymap(), 0, 64));

  IWEncodeOptions half = options({60, 40});
  EXPECT_EQ(iw_encode_coefficients(coefs, half), iw_encode(*src, half));
  const IWCoefficients gray = iw_coefficients(*src, true);
  EXPECT_TRUE(gray.cb.empty() && gray.cr.empty());
  EXPECT_EQ(iw_encode_coefficients(gray, half), iw_encode(*src, options({60, 40}, 2, 0, true, true)));

  IWEncodeOptions low = options({10}), fine = options({10}), opening = options({10});
  low.significance_scale = 127;
  fine.fine_detail_scale = 513;
  opening.new_bucket_factor = 255;
  IWEncodeOptions chroma = options({10});
  chroma.chroma_scale = 255;
  EXPECT_THROW(iw_encode_coefficients(coefs, chroma), GException);
  EXPECT_THROW(iw_encode_coefficients(coefs, low), GException);
  EXPECT_THROW(iw_encode_coefficients(coefs, fine), GException);
  EXPECT_THROW(iw_encode_coefficients(coefs, opening), GException);
}

// Lossy colours: with every slice each pixel comes back within a level or two,
// and on average neither too dark nor too light in any channel, although the
// decoder rounds its conversion down.
TEST(IWPixmap, LossyColoursMakeUpForTheDecodersRounding) {
  GP<GPixmap> src = make_photo(96, 80, 17);
  const IWCoefficients coefs = iw_coefficients(*src, false, true);
  EXPECT_NE(coefs.y, iw_coefficients(*src, false).y);
  GP<GPixmap> out = decode_all(iw_encode_coefficients(coefs, options({200}, 2, 0, false)))->get_pixmap();
  double sum[3] = {0, 0, 0};
  int worst = 0;
  for (int y = 0; y < 80; y++)
    for (int x = 0; x < 96; x++) {
      const GPixel &a = (*src)[y][x], &b = (*out)[y][x];
      const int d[3] = {b.r - a.r, b.g - a.g, b.b - a.b};
      for (int c = 0; c < 3; c++) {
        sum[c] += d[c];
        worst = std::max(worst, std::abs(d[c]));
      }
    }
  EXPECT_LE(worst, 2);
  for (double s : sum)
    EXPECT_LT(std::fabs(s / (96 * 80)), 0.15);
}

// A copy of a chunk encoder carries on as the original would, whatever the
// original codes after the copy was made.
TEST(IWPixmap, ChunkEncoderCopiesCarryOn) {
  GP<GPixmap> src = make_photo(70, 45, 16);
  for (bool gray : {false, true}) {
    SCOPED_TRACE(gray);
    const IWCoefficients coefs = iw_coefficients(*src, gray);
    IWEncodeOptions o = options({74, 15, 12}, 2, 4, true, gray);
    o.scaled_slices = 10;
    o.significance_scale = 210;
    o.fine_detail_scale = 300;
    const auto expected = iw_encode_coefficients(coefs, o);
    IWChunkEncoder enc(coefs, o);
    EXPECT_EQ(enc.next_chunk(74), expected[0]);
    EXPECT_EQ(enc.next_chunk(15), expected[1]);
    IWChunkEncoder copy(enc);
    EXPECT_NE(enc.next_chunk(12), expected[2]);
    EXPECT_EQ(copy.next_chunk(12, 91, 210, 300), expected[2]);
    EXPECT_EQ(copy.get_slices_done(), 101);
  }
}

// A run that keeps the chunks ending at some slice steps keeps what coding
// those chunks directly gives, and encoders that carry on from there as a
// direct coding would; a kept chunk coded on to a later step (extend) too.
// The run's sizes are within a few bytes of the chunks'. Gray, keeping
// the last few steps before the limit, and colour whose chroma waits.
TEST(IWPixmap, KeptChunksAreTheChunksCodedDirectly) {
  GP<GPixmap> src = make_photo(96, 80, 23);
  for (bool gray : {true, false}) {
    SCOPED_TRACE(gray);
    const IWCoefficients coefs = iw_coefficients(*src, gray, true);
    IWChunkEncoder enc = after_first_chunk(coefs, 3, gray);
    auto direct = [&](int slices) {
      IWChunkEncoder d(enc);
      return d.next_chunk(slices - 74);
    };
    auto ending = [](const IWChunkEncoder &from, int scaled_from) {
      IWChunkEncoder e(from);
      return e.next_chunk(10, scaled_from, 230, 300, 300);
    };
    std::vector<IWChunkEncoder::Kept> kept;
    IWChunkEncoder run(enc);
    const size_t limit = direct(95).size();
    const std::vector<size_t> sizes =
        gray ? run.run_keeping(100, limit, 0, -1, kept, 4) : run.run_keeping(100, limit, 80, 82, kept);
    ASSERT_EQ(sizes.size(), 21u);
    EXPECT_LE(sizes[19], limit);
    EXPECT_GT(sizes[20], limit);
    ASSERT_FALSE(kept.empty());
    EXPECT_LE(kept.size(), gray ? 4u : 3u);
    for (const IWChunkEncoder::Kept &k : kept) {
      SCOPED_TRACE(k.slices);
      const std::vector<unsigned char> chunk = direct(k.slices);
      EXPECT_EQ(k.chunk, chunk);
      EXPECT_NEAR(double(sizes[size_t(k.slices - 75)]), double(chunk.size()), 3.0);
      IWChunkEncoder d(enc);
      d.next_chunk(k.slices - 74);
      EXPECT_EQ(ending(*k.state, k.slices), ending(d, k.slices));
    }
    const IWChunkEncoder::Kept more = IWChunkEncoder::extend(kept.front(), kept.front().slices + 4);
    EXPECT_EQ(more.slices, kept.front().slices + 4);
    EXPECT_EQ(more.chunk, direct(more.slices));
    IWChunkEncoder d(enc);
    d.next_chunk(more.slices - 74);
    EXPECT_EQ(ending(*more.state, more.slices), ending(d, more.slices));
    // Taking the kept coder over codes on alike, and leaves nothing to
    // code on from there again.
    const IWChunkEncoder::Kept taken = IWChunkEncoder::extend(std::move(kept.front()), more.slices);
    EXPECT_EQ(taken.chunk, more.chunk);
    EXPECT_EQ(ending(*taken.state, taken.slices), ending(d, more.slices));
    EXPECT_FALSE(kept.front().state);
    EXPECT_FALSE(kept.front().resume);
  }
}

// The coder kept before a chunk's last step, coded on at a scale of its
// own there, gives the chunk, counts and error of a direct coding at that
// scale wherever the step before it made nothing significant that this
// scale would not: the same scale, and the largest its counts allow. Gray
// and colour.
TEST(IWPixmap, LastStepCodedAgainIsTheDirectCoding) {
  GP<GPixmap> src = make_photo(96, 80, 23);
  for (bool gray : {true, false}) {
    SCOPED_TRACE(gray);
    const IWCoefficients coefs = iw_coefficients(*src, gray, true);
    IWChunkEncoder enc = after_first_chunk(coefs, 3, gray);
    enc.next_chunk(10);
    // The last two steps scaled: the first of them tells the counts.
    auto direct = [&](int scale, std::vector<IWChunkEncoder::Step> *steps,
                      std::vector<uint32_t> &counts, double &error) {
      IWChunkEncoder d(enc);
      d.count_significant(&counts, 290, 300);
      std::vector<unsigned char> chunk =
          d.next_chunk(10, 92, scale, std::min(512, scale * 290 / 256), 300, steps);
      error = d.error_change();
      return chunk;
    };
    std::vector<IWChunkEncoder::Step> steps;
    std::vector<uint32_t> counts;
    double error = 0;
    const std::vector<unsigned char> at_200 = direct(200, &steps, counts, error);
    ASSERT_EQ(steps.size(), 1u);
    int most = 200;
    while (most < 512 && steps[0].counts[size_t(most - 128)] == 0)
      most++;
    EXPECT_GT(most, 200);
    for (int scale : {200, most}) {
      SCOPED_TRACE(scale);
      std::vector<uint32_t> expected, got;
      double expected_error = 0, got_error = 0;
      const std::vector<unsigned char> chunk = direct(scale, nullptr, expected, expected_error);
      EXPECT_EQ(IWChunkEncoder::recode(steps[0], scale, std::min(512, scale * 290 / 256), 300, &got,
                                       nullptr, &got_error),
                chunk);
      EXPECT_EQ(got, expected);
      EXPECT_EQ(got_error, expected_error);
    }
    // A larger scale in the last step alone takes fewer bytes than the
    // whole there.
    const std::vector<unsigned char> fewer =
        IWChunkEncoder::recode(steps[0], 400, 450, 300, nullptr, nullptr, nullptr);
    EXPECT_LT(fewer.size(), at_200.size());
    EXPECT_EQ(std::vector<unsigned char>(at_200.begin(), at_200.begin() + 2),
              std::vector<unsigned char>(fewer.begin(), fewer.begin() + 2));
  }
}

// A first chunk coded within a limit it stays under is next_chunk's, and
// the coder carries on as after it; under a limit it passes, nothing, and
// what had been written after each step is at most what a chunk ending
// there takes, the last more than the limit.
TEST(IWPixmap, ChunkWithinALimitIsTheChunkOrNothing) {
  GP<GPixmap> src = make_photo(96, 80, 23);
  const IWCoefficients coefs = iw_coefficients(*src, true, true);
  IWEncodeOptions o;
  IWChunkEncoder plain(coefs, o), within(coefs, o);
  const std::vector<unsigned char> chunk = plain.next_chunk(40);
  std::vector<size_t> sizes;
  EXPECT_EQ(within.chunk_within(40, chunk.size(), sizes), chunk);
  ASSERT_EQ(sizes.size(), 40u);
  EXPECT_EQ(within.next_chunk(5), plain.next_chunk(5));
  const size_t limit = chunk.size() / 2;
  IWChunkEncoder over(coefs, o);
  sizes.clear();
  EXPECT_TRUE(over.chunk_within(40, limit, sizes).empty());
  ASSERT_FALSE(sizes.empty());
  EXPECT_LT(sizes.size(), 40u);
  EXPECT_GT(sizes.back(), limit);
  for (size_t k = 0; k < sizes.size(); k++) {
    IWChunkEncoder direct(coefs, o);
    EXPECT_LE(sizes[k], direct.next_chunk(int(k) + 1).size());
  }
}

// A coding stopped where its scaled steps start and finished at a scale
// gives the chunks of a coding at that scale from the start, again and
// again from one start: the stop inside the first chunk, inside a later
// one, on a chunk's first step and on step 0. Carried on to there from a
// stop a step before in a coding of a slice less, the same (the stop a
// chunk before is coded from the start). Gray, and colour whose chroma
// waits.
TEST(IWPixmap, CodingFinishedFromItsScaledStepsIsTheDirectCoding) {
  GP<GPixmap> src = make_photo(96, 80, 23);
  struct Case {
    std::vector<int> slices;
    int scaled;
  };
  const Case cases[] = {{{60}, 10}, {{74, 2}, 10}, {{40, 15, 20}, 20}, {{30, 12}, 12}, {{8}, 8}};
  for (bool gray : {true, false}) {
    const IWCoefficients coefs = iw_coefficients(*src, gray, true);
    for (const Case &c : cases) {
      SCOPED_TRACE(::testing::Message() << gray << " " << c.slices.size() << " " << c.scaled);
      IWEncodeOptions o;
      o.slices = c.slices;
      o.chroma_delay = gray ? 0 : 3;
      o.scaled_slices = c.scaled;
      int total = 0;
      for (int n : c.slices)
        total += n;
      const int at = total - c.scaled;
      const IWChunkEncoder::Partial from = IWChunkEncoder::start(coefs, o, at);
      IWEncodeOptions shorter = o;
      shorter.slices.back() -= 1;
      const IWChunkEncoder::Partial on =
          at > 0 ? IWChunkEncoder::start(IWChunkEncoder::start(coefs, shorter, at - 1), o, at) : from;
      for (int scale : {176, 300, 176}) {
        o.significance_scale = scale;
        o.fine_detail_scale = std::min(512, scale * 290 / 256);
        o.new_bucket_factor = 300;
        const std::vector<std::vector<unsigned char>> direct = iw_encode_coefficients(coefs, o);
        EXPECT_EQ(IWChunkEncoder::finish(from, scale, o.fine_detail_scale, 300), direct);
        EXPECT_EQ(IWChunkEncoder::finish(on, scale, o.fine_detail_scale, 300), direct);
      }
    }
  }
}

// A coder on every second or fourth row of blocks of another carries on as
// a coder of an image of only those rows does, but for the contexts it
// takes over: the same coefficients made significant at every scale and
// the same fall in the error. The coder it came from carries on as before.
// Seven rows of blocks, the last a part one; gray, and colour whose chroma
// waits.
TEST(IWPixmap, SampledRowsCarryOnAsAnImageOfThoseRows) {
  GP<GPixmap> src = make_photo(96, 200, 31);
  for (bool gray : {true, false})
    for (int step : {2, 4}) {
      SCOPED_TRACE(testing::Message() << "gray " << gray << " step " << step);
      const IWCoefficients coefs = iw_coefficients(*src, gray, true);
      const IWCoefficients sub = iw_block_rows(coefs, step);
      ASSERT_EQ(sub.height, step == 2 ? 96 : 64);
      const IWEncodeOptions o = options({}, 2, 3, true, gray);
      IWChunkEncoder whole(coefs, o), part(sub, o);
      for (IWChunkEncoder *enc : {&whole, &part}) {
        enc->next_chunk(74);
        enc->next_chunk(9);
      }
      const IWChunkEncoder before(whole);
      const double part_from = part.error_change();
      std::vector<uint32_t> counts, expected;
      IWChunkEncoder sampled(whole, sub, step);
      sampled.count_significant(&counts, 330, 300);
      part.count_significant(&expected, 330, 300);
      const std::vector<unsigned char> a = sampled.next_chunk(10, 83, 200, 260, 300);
      const std::vector<unsigned char> b = part.next_chunk(10, 83, 200, 260, 300);
      EXPECT_GT(expected.front(), 20u);
      EXPECT_EQ(counts, expected);
      const double fall = sampled.error_change() - whole.error_change();
      EXPECT_LT(fall, 0);
      EXPECT_NEAR(fall, part.error_change() - part_from, 1e-9 * std::fabs(fall));
      EXPECT_EQ(sampled.get_slices_done(), 93);
      IWChunkEncoder again(before);
      EXPECT_EQ(whole.next_chunk(10, 83, 200, 260, 300), again.next_chunk(10, 83, 200, 260, 300));
    }
}

// The planes coded on their own take about the bits of one chunk of them
// at any chroma delay, and their errors add up to the chunk encoder's.
TEST(IWPixmap, PlaneRunsAddUpToTheCodingAtEveryDelay) {
  GP<GPixmap> src = make_photo(256, 192, 29);
  const IWCoefficients coefs = iw_coefficients(*src, false, true);
  IWChunkEncoder::PlaneRun y, cb, cr;
  const size_t limit = 9000;
  IWChunkEncoder(coefs, options({}, 2, 0, true)).plane_runs(limit, 6, y, cb, cr);
  ASSERT_EQ(cb.bits.size(), cr.bits.size());
  ASSERT_GE(y.bits.size(), cb.bits.size());
  // Chroma stops where the planes pass the limit with no delay, luminance
  // where they would at delay 6.
  auto chroma = [&](size_t k) { return cb.bits[k] + cr.bits[k]; };
  const size_t c = cb.bits.size() - 1, l = y.bits.size() - 1;
  EXPECT_GT(y.bits[c] + chroma(c), 8 * limit);
  EXPECT_LE(y.bits[c - 1] + chroma(c - 1), 8 * limit);
  EXPECT_GT(y.bits[l] + chroma(std::min(c, l - 6)), 8 * limit);
  EXPECT_LE(y.bits[l - 1] + chroma(std::min(c, l - 7)), 8 * limit);
  for (int delay : {0, 3, 6}) {
    SCOPED_TRACE(delay);
    const int n = int(c) + 1;
    IWChunkEncoder enc(coefs, options({}, 2, delay, true));
    const size_t bytes = enc.next_chunk(n).size();
    const size_t k = size_t(n - 1 - delay);
    const double bits = double(y.bits[size_t(n - 1)] + cb.bits[k] + cr.bits[k]);
    EXPECT_NEAR(bits / 8, double(bytes), 0.01 * double(bytes) + 12);
    const double error = y.errors[size_t(n - 1)] + cb.errors[k] + cr.errors[k];
    EXPECT_NEAR(error, enc.error_change(), 1e-9 * std::fabs(error));
  }
}

// The counts of coefficients made significant, by scale, that a coding
// keeps tell what every larger scale would choose: every scale of one
// count codes the same ten slices, and scales of different counts code
// them differently. Gray, and colour
// whose chroma waits half of those ten (delay 88) or none (delay 3).
TEST(IWPixmap, SignificantCountsTellWhichScalesCodeAlike) {
  GP<GPixmap> src = make_photo(96, 80, 19);
  struct Case {
    bool gray;
    int delay;
  } cases[] = {{true, 0}, {false, 3}, {false, 88}};
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << "gray " << c.gray << " delay " << c.delay);
    const IWCoefficients coefs = iw_coefficients(*src, c.gray, true);
    IWChunkEncoder enc = after_first_chunk(coefs, c.delay, c.gray);
    enc.next_chunk(9);
    std::vector<uint32_t> counts, from_176;
    for (auto at : {std::make_pair(128, &counts), std::make_pair(176, &from_176)}) {
      IWChunkEncoder copy(enc);
      copy.count_significant(at.second, 330, 300);
      copy.next_chunk(10, 83, at.first, std::min(512, at.first * 330 / 256), 300);
    }
    ASSERT_EQ(counts.size(), 385u);
    EXPECT_GT(counts.front(), counts.back() + 50);
    // A coding at a larger scale counts the same from there on.
    EXPECT_EQ(std::vector<uint32_t>(from_176.begin() + 48, from_176.end()),
              std::vector<uint32_t>(counts.begin() + 48, counts.end()));
    EXPECT_EQ(from_176.front(), from_176[48]);
    std::map<uint32_t, std::vector<unsigned char>> by_count;
    std::set<std::vector<unsigned char>> codings;
    for (int s = 128; s <= 512; s++) {
      if (s > 128) {
        ASSERT_LE(counts[size_t(s - 128)], counts[size_t(s - 129)]);
      }
      IWChunkEncoder copy(enc);
      const std::vector<unsigned char> data =
          copy.next_chunk(10, 83, s, std::min(512, s * 330 / 256), 300);
      auto at = by_count.emplace(counts[size_t(s - 128)], data);
      if (!at.second) {
        EXPECT_EQ(at.first->second, data) << "scale " << s;
      }
      codings.insert(data);
    }
    EXPECT_EQ(codings.size(), by_count.size());
  }
}

// The encoder's estimate of the squared error follows what the decoder
// gives: between two points of a coding, its fall is within a fifth or so of
// the decoded image's (rounding to 8 bits and clamping are left out), for
// gray and colour, half chroma or not; and a run through the slices tells
// the same estimate as the chunks that stop there, with points of exact
// sizes in between.
TEST(IWPixmap, ErrorEstimateAndSizeCurveFollowTheCoding) {
  GP<GPixmap> colour = make_photo(256, 192, 21), gray = make_gray(256, 192, 21);
  struct Case {
    bool gray, half;
  } cases[] = {{false, false}, {false, true}, {true, false}};
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << "gray " << c.gray << " half " << c.half);
    const GP<GPixmap> src = c.gray ? gray : colour;
    const IWCoefficients coefs = iw_coefficients(*src, c.gray, true);
    const IWEncodeOptions o = options({255}, 2, 3, c.half, c.gray);
    auto coded = [&](int n, double &estimate) {
      IWChunkEncoder enc(coefs, o);
      std::vector<std::vector<unsigned char>> chunks = {enc.next_chunk(n)};
      estimate = enc.error_change();
      GP<GPixmap> out = decode_all(chunks)->get_pixmap();
      double sum = 0;
      for (int y = 0; y < 192; y++)
        for (int x = 0; x < 256; x++) {
          const GPixel &a = (*src)[y][x], &b = (*out)[y][x];
          const int d[3] = {a.r - b.r, a.g - b.g, a.b - b.b};
          sum += c.gray ? d[1] * d[1] : d[0] * d[0] + d[1] * d[1] + d[2] * d[2];
        }
      return std::make_pair(sum, chunks[0].size());
    };
    double e60, e90, e110;
    const auto at60 = coded(60, e60), at90 = coded(90, e90), at110 = coded(110, e110);
    EXPECT_GT(e60, e90);
    EXPECT_GT(e90, e110);
    // Samples are in 64ths of a level.
    for (const auto &step : {std::make_pair(at60.first - at90.first, (e60 - e90) / 4096),
                             std::make_pair(at90.first - at110.first, (e90 - e110) / 4096)}) {
      EXPECT_GT(step.first, 0);
      EXPECT_GT(step.second, 0.8 * step.first) << step.second / step.first;
      EXPECT_LT(step.second, 1.5 * step.first) << step.second / step.first;
    }

    IWChunkEncoder run(coefs, o);
    std::vector<std::pair<size_t, double>> curve;
    std::vector<double> errors;
    const std::vector<size_t> sizes = run.slice_sizes(120, size_t(1) << 30, &curve, &errors);
    ASSERT_EQ(sizes.size(), 120u);
    ASSERT_EQ(errors.size(), 120u);
    EXPECT_DOUBLE_EQ(errors[59], e60);
    EXPECT_DOUBLE_EQ(errors[109], e110);
    // The sizes leave out what the coder holds: less than a chunk needs,
    // by at most a block of writes.
    EXPECT_LE(sizes[89] + 2, at90.second);
    EXPECT_GE(sizes[89] + 2 + 100, at90.second);
    // The curve: one point every 64 bytes or so, bytes rising as the error
    // falls; a point between two chunk ends lies between their sizes.
    ASSERT_GE(curve.size(), 3u);
    for (size_t k = 1; k < curve.size(); k++) {
      EXPECT_GT(curve[k].first, curve[k - 1].first);
      EXPECT_LE(curve[k].second, curve[k - 1].second);
    }
    for (const auto &p : curve)
      if (p.second <= e60 && p.second >= e90) {
        EXPECT_GE(p.first + 2, at60.second - 8);
        EXPECT_LE(p.first, at90.second);
      }
  }
}

// One coefficient alone, coded with every slice: the estimate's fall is the
// energy of its wavelet in the samples the decoder reconstructs, for a
// coefficient of each band (band 0 has several scales of its own).
TEST(IWPixmap, ErrorEstimateWeighsEachBandByItsWavelet) {
  const int W = 320, H = 320, block = 44;  // 10 x 10 blocks, this one inside
  for (int n : {0, 1, 3, 5, 13, 17, 40, 60, 70, 150, 200, 300, 600, 900}) {
    SCOPED_TRACE(n);
    IWCoefficients coefs;
    coefs.width = W;
    coefs.height = H;
    coefs.gray = true;
    coefs.y.assign(100 * 1024, 0);
    coefs.y[size_t(block) * 1024 + size_t(n)] = 4096;
    IWChunkEncoder enc(coefs, options({200}, 2, 0, false, true));
    const std::vector<std::vector<unsigned char>> chunks = {enc.next_chunk(200)};
    GP<IWPixmap> iw = decode_all(chunks);
    IWMap::Work work;
    int L = 0;
    const int16_t *s = iw->get_ymap()->reconstruct(1, GRect(0, 0, W, H), 0, work, L);
    double energy = 0;
    for (int y = 0; y < H; y++)
      for (int x = 0; x < W; x++)
        energy += double(s[y * L + x]) * s[y * L + x];
    EXPECT_NEAR(-enc.error_change() / energy, 1.0, 0.01);
  }
}

TEST(IWPixmap, EveryHeaderVariantDecodes) {
  GP<GPixmap> src = make_photo(45, 38, 14), gray = make_gray(45, 38, 14);
  struct Case {
    int minor, delay;
    bool half, gray;
    size_t header;
    int expect_delay, expect_half;
  } cases[] = {
      {0, 0, false, false, 8, 0, 0},  {1, 0, true, false, 8, 0, 0},  // no chroma byte before minor 2
      {2, 0, false, false, 9, 0, 0},  {2, 0, true, false, 9, 0, 1},
      {2, 10, true, false, 9, 10, 1}, {2, 127, false, false, 9, 127, 0},
      {2, 5, true, true, 9, -1, 1},   {0, 0, false, true, 8, -1, 0},
  };
  for (const Case &c : cases) {
    const auto chunks =
        iw_encode(c.gray ? *gray : *src, options({60, 100, 100}, c.minor, c.delay, c.half, c.gray));
    ASSERT_EQ(chunks.size(), 3u);
    EXPECT_EQ(chunks[0][2], c.gray ? 0x81 : 0x01);
    EXPECT_EQ(chunks[0][3], c.minor);
    GP<IWPixmap> iw = new IWPixmap();
    decode_into(*iw, chunks[0]);
    EXPECT_EQ(iw->get_width(), 45);
    EXPECT_EQ(iw->get_height(), 38);
    EXPECT_EQ(iw->get_chroma_delay(), c.expect_delay);
    EXPECT_EQ(iw->get_chroma_half(), c.expect_half);
    EXPECT_EQ(iw->is_gray(), c.gray);
    EXPECT_EQ(iw->get_cbmap() == nullptr, c.gray);
    decode_into(*iw, chunks[1]);
    decode_into(*iw, chunks[2]);
    EXPECT_EQ(iw->get_serial(), 3);
    GP<GPixmap> ref = c.gray ? gray : src;
    const Diff d = compare(*iw->get_pixmap(), *ref);
    EXPECT_LE(d.rms, c.half ? 6.0 : 1.5) << c.minor << " " << c.delay;
  }
}

TEST(IWPixmap, ChromaWaitsForItsDelay) {
  // With delay 10, 70 steps give luminance 70 slices and chrominance 60:
  // the same maps as a delay of 0 gives after 70 and after 60 steps.
  GP<GPixmap> src = make_photo(40, 40, 15);
  GP<IWPixmap> delayed = decode_all(iw_encode(*src, options({10, 60}, 2, 10, true)));
  GP<IWPixmap> luma = decode_all(iw_encode(*src, options({70}, 2, 0, true)));
  GP<IWPixmap> chroma = decode_all(iw_encode(*src, options({60}, 2, 0, true)));
  EXPECT_EQ(delayed->get_slices_decoded(), 70);
  EXPECT_TRUE(same_maps(*delayed->get_ymap(), *luma->get_ymap()));
  EXPECT_TRUE(same_maps(*delayed->get_cbmap(), *chroma->get_cbmap()));
  EXPECT_TRUE(same_maps(*delayed->get_crmap(), *chroma->get_crmap()));
  EXPECT_FALSE(same_maps(*delayed->get_cbmap(), *luma->get_cbmap()));
}

// A chunk that makes the image show at a view's reduction leaves the slices
// at its end that the view's renderings do not read; each rendering is still
// the one of the whole chunks, the view's first (the tail not decoded yet),
// then every finer one, then the chunk after.
TEST(IWPixmap, ViewsLeaveTheTailTheyDoNotRead) {
  struct Case {
    const char *what;
    std::vector<int> slices;
    int delay;
    bool gray;
    double reduction;  // of the view
    int subsample;     // the view renders at
  } cases[] = {
      {"half size, the tail bands 7 and 8", {74, 15, 10}, 0, false, 3.06, 2},
      {"a quarter, bands 4 to 8", {74, 15, 10}, 0, false, 4.5, 4},
      {"a sixteenth, bands 1 to 3 of the first chunk", {74, 15, 10}, 0, false, 20, 16},
      {"chroma a slice late: its bands decide too", {74, 15, 10}, 1, false, 3.06, 2},
      {"gray", {74, 15, 10}, 0, true, 3.06, 2},
      {"one chunk to the end of the thresholds", {250, 5}, 0, false, 3.06, 2},
  };
  GP<GPixmap> src = make_photo(75, 61, 21);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    IWEncodeOptions o = options(c.slices, 2, c.delay);
    o.gray = c.gray;
    const auto chunks = iw_encode(*src, o);
    GP<IWPixmap> view = new IWPixmap();
    size_t used = 0;
    while (used < chunks.size() && !view->shows_at(c.reduction)) {
      StaticByteStream s(chunks[used].data(), int(chunks[used].size()));
      view->decode_chunk(s, [&](const IWPixmap &) { return c.reduction; });
      used++;
    }
    ASSERT_TRUE(view->has_tail());
    GP<IWPixmap> whole = decode_all({chunks.begin(), chunks.begin() + used});
    EXPECT_EQ(view->get_slices_decoded(), whole->get_slices_decoded());
    EXPECT_LT(view->memory_usage(), whole->memory_usage() + chunks[used - 1].size());
    view->close_codec();
    whole->close_codec();
    const int q = c.subsample;
    const GRect reduced(0, 0, (src->columns() + q - 1) / q, (src->rows() + q - 1) / q);
    for (int s = q; s <= 32; s *= 2) {
      const GRect r(0, 0, (src->columns() + s - 1) / s, (src->rows() + s - 1) / s);
      EXPECT_TRUE(same_pixels(*view->get_pixmap(s, r), *whole->get_pixmap(s, r))) << s;
    }
    // A corner of it takes the general walk.
    const GRect corner(1, 2, reduced.xmax - 1, reduced.ymax - 3);
    EXPECT_TRUE(same_pixels(*view->get_pixmap(q, corner), *whole->get_pixmap(q, corner)));
    EXPECT_TRUE(view->has_tail());
    for (int s = q / 2; s >= 1; s /= 2) {
      const GRect r(0, 0, (src->columns() + s - 1) / s, (src->rows() + s - 1) / s);
      EXPECT_TRUE(same_pixels(*view->get_pixmap(s, r), *whole->get_pixmap(s, r))) << s;
    }
    EXPECT_FALSE(view->has_tail());
    EXPECT_TRUE(same_pixels(*view->get_pixmap(), *whole->get_pixmap()));
    EXPECT_TRUE(same_maps(*view->get_ymap(), *whole->get_ymap()));
  }

  // The chunk after a tail carries on from all of it, and a first look at
  // the maps decodes the tail as a rendering does.
  const auto chunks = iw_encode(*src, options({74, 15, 10}, 2, 1));
  GP<IWPixmap> view = new IWPixmap();
  for (int i = 0; i < 2; i++) {
    StaticByteStream s(chunks[size_t(i)].data(), int(chunks[size_t(i)].size()));
    view->decode_chunk(s, [](const IWPixmap &) { return 3.06; });
  }
  EXPECT_TRUE(view->has_tail());
  GP<IWPixmap> two = decode_all({chunks[0], chunks[1]});
  EXPECT_TRUE(same_maps(*view->get_cbmap(), *two->get_cbmap()));
  EXPECT_FALSE(view->has_tail());
  GP<IWPixmap> again = new IWPixmap();
  for (int i = 0; i < 2; i++) {
    StaticByteStream s(chunks[size_t(i)].data(), int(chunks[size_t(i)].size()));
    again->decode_chunk(s, [](const IWPixmap &) { return 3.06; });
  }
  decode_into(*again, chunks[2]);
  GP<IWPixmap> all = decode_all(chunks);
  EXPECT_TRUE(same_pixels(*again->get_pixmap(), *all->get_pixmap()));
}

TEST(IWPixmap, SerialsAndSliceCounts) {
  GP<GPixmap> src = make_photo(30, 20, 16);
  const auto chunks = iw_encode(*src, options({0, 200, 255, 7}));
  GP<IWPixmap> iw = new IWPixmap();
  EXPECT_EQ(iw->get_width(), 0);
  EXPECT_EQ(iw->get_height(), 0);
  EXPECT_FALSE(iw->get_pixmap());
  EXPECT_FALSE(iw->get_pixmap(1, GRect(0, 0, 1, 1)));
  EXPECT_EQ(iw->memory_usage(), 22u);
  decode_into(*iw, chunks[0]);  // 0 slices still counts as a chunk
  EXPECT_EQ(iw->get_serial(), 1);
  EXPECT_EQ(iw->get_slices_decoded(), 0);
  decode_into(*iw, chunks[1]);
  EXPECT_EQ(iw->get_slices_decoded(), 200);
  // Every codec is finished: one more step, whatever the chunk announces.
  decode_into(*iw, chunks[2]);
  EXPECT_EQ(iw->get_slices_decoded(), 201);
  decode_into(*iw, chunks[3]);
  EXPECT_EQ(iw->get_slices_decoded(), 202);
  EXPECT_EQ(iw->get_serial(), 4);
  GP<GPixmap> before = iw->get_pixmap();
  const unsigned mem = iw->memory_usage();
  EXPECT_EQ(mem, 22u + iw->get_ymap()->memory_usage() + iw->get_cbmap()->memory_usage() +
                     iw->get_crmap()->memory_usage());
  iw->close_codec();
  EXPECT_EQ(iw->get_serial(), 0);
  EXPECT_EQ(iw->memory_usage(), mem);
  EXPECT_TRUE(same_pixels(*iw->get_pixmap(), *before));
}

TEST(IWPixmap, HeaderAndSerialErrors) {
  GP<GPixmap> src = make_photo(20, 20, 17);
  const auto chunks = iw_encode(*src, options({30, 30}));
  const auto old = iw_encode(*src, options({30}, 1));
  auto first_with = [&](const std::vector<unsigned char> &base, size_t keep, int at, int value) {
    std::vector<unsigned char> c(base.begin(), base.begin() + std::min(keep, base.size()));
    if (at >= 0)
      c[size_t(at)] = (unsigned char)value;
    return c;
  };
  struct Case {
    std::vector<unsigned char> chunk;
    const char *message;
    int line;
  } cases[] = {
      {first_with(chunks[0], 1, -1, 0), "(IWPixmap::decode_chunk) Cannot read primary header", 2670},
      {first_with(chunks[0], 1000, 0, 1),
       "(IWPixmap::decode_chunk) Chunk does not bear expected serial number", 2672},
      {first_with(chunks[0], 3, -1, 0), "(IWPixmap::decode_chunk) Cannot read secondary header", 2679},
      {first_with(chunks[0], 1000, 2, 0x02),
       "(IWPixmap::decode_chunk) File has been compressed with an incompatible IWCodec", 2681},
      {first_with(chunks[0], 1000, 2, 0x80),
       "(IWPixmap::decode_chunk) File has been compressed with an incompatible IWCodec", 2681},
      {first_with(chunks[0], 1000, 3, 3),
       "(IWPixmap::decode_chunk) File has been compressed with a more recent IWCodec", 2683},
      {first_with(chunks[0], 8, -1, 0), "(IWPixmap::decode_chunk) Cannot read tertiary header", 2690},
      {first_with(old[0], 7, -1, 0), "(IWPixmap::decode_chunk) Cannot read tertiary header", 2690},
  };
  for (const Case &c : cases) {
    GP<IWPixmap> iw = new IWPixmap();
    expect_error([&] { decode_into(*iw, c.chunk); }, c.message, c.line);
    EXPECT_EQ(iw->get_serial(), 0);
  }
  // A second chunk that repeats serial 0.
  GP<IWPixmap> iw = new IWPixmap();
  decode_into(*iw, chunks[0]);
  expect_error([&] { decode_into(*iw, chunks[0]); },
               "(IWPixmap::decode_chunk) Chunk does not bear expected serial number", 2672);
  EXPECT_EQ(iw->get_serial(), 1);
  decode_into(*iw, chunks[1]);
  EXPECT_EQ(iw->get_serial(), 2);
}

TEST(IWPixmap, TruncatedSlicesRunOutOfData) {
  GP<GPixmap> src = make_photo(64, 64, 18);
  auto chunks = iw_encode(*src, options({100}));
  chunks[0].resize(chunks[0].size() / 2);
  GP<IWPixmap> iw = new IWPixmap();
  try {
    decode_into(*iw, chunks[0]);
    ADD_FAILURE() << "no EOF";
  } catch (const GException &e) {
    EXPECT_STREQ(e.get_cause(), "EOF");
  }
  EXPECT_EQ(iw->get_serial(), 0);
  EXPECT_TRUE(iw->get_pixmap());  // what was decoded stays
}

TEST(IWPixmap, ColourConversion) {
  // 1x1 images coded from exact samples: Y, Cb, Cr and the pixel (r, g, b).
  struct Case {
    int y, cb, cr;
    int r, g, b;
  } cases[] = {
      {0, 0, 0, 128, 128, 128},
      {127, 0, 127, 255, 160, 255},  // red clamped; t = 190, green 255 - 95
      {-128, -128, 0, 0, 32, 0},     // blue 0 - (-32) - 256 clamped
      {10, 40, -20, 108, 143, 208},
  };
  for (const Case &c : cases) {
    const int16_t y = int16_t(c.y * 64), cb = int16_t(c.cb * 64), cr = int16_t(c.cr * 64);
    IWEncodeOptions o = options({200}, 2, 0, false);
    GP<IWPixmap> iw = decode_all(iw_encode_planes(1, 1, &y, &cb, &cr, o));
    const GPixel p = (*iw->get_pixmap())[0][0];
    EXPECT_EQ(p.r, c.r) << c.y << " " << c.cb << " " << c.cr;
    EXPECT_EQ(p.g, c.g) << c.y << " " << c.cb << " " << c.cr;
    EXPECT_EQ(p.b, c.b) << c.y << " " << c.cb << " " << c.cr;
  }
  // Gray: 127 - Y in all three bytes.
  const int grays[][2] = {{-128, 255}, {0, 127}, {127, 0}};
  for (const auto &g : grays) {
    const int16_t y = int16_t(g[0] * 64);
    GP<IWPixmap> iw = decode_all(iw_encode_planes(1, 1, &y, nullptr, nullptr, options({200})));
    const GPixel p = (*iw->get_pixmap())[0][0];
    EXPECT_EQ(p.r, g[1]);
    EXPECT_EQ(p.g, g[1]);
    EXPECT_EQ(p.b, g[1]);
  }
}

// The samples of a colour come from tables; they must be what the plain
// arithmetic gives: the exact inverse (times 64, offset) for lossy coding,
// and for exact coding the best of the rounded inverse's 27 neighbours,
// the smallest largest channel error first, then the smallest sum of
// squares, the first on a tie.
TEST(IWPixmap, ColourSamplesFollowTheArithmetic) {
  auto reference = [](int r, int g, int b, int out[3]) {
    const double yp = (7.0 * r + 14.0 * g + 2.0 * b) / 23.0;
    auto clamp8 = [](long v) { return int(std::min(127L, std::max(-128L, v))); };
    const int y0 = clamp8(std::lround(yp - 128)), cb0 = clamp8(std::lround(4 * (b - yp) / 7)),
              cr0 = clamp8(std::lround(2 * (r - yp) / 3));
    long best = -1;
    for (int dy = -1; dy <= 1; dy++)
      for (int db = -1; db <= 1; db++)
        for (int dr = -1; dr <= 1; dr++) {
          const int c[3] = {y0 + dy, cb0 + db, cr0 + dr};
          if (std::min({c[0], c[1], c[2]}) < -128 || std::max({c[0], c[1], c[2]}) > 127)
            continue;
          const IWRgb p = iw_ycbcr_to_rgb(c[0], c[1], c[2]);
          const int e[3] = {std::abs(p.r - r), std::abs(p.g - g), std::abs(p.b - b)};
          const long key = long(std::max({e[0], e[1], e[2]})) * 1000000 + e[0] * e[0] + e[1] * e[1] + e[2] * e[2];
          if (best < 0 || key < best) {
            best = key;
            std::copy(c, c + 3, out);
          }
        }
  };
  GP<GPixmap> one = new GPixmap(1, 1);
  int checked = 0;
  for (int r = 0; r < 256; r += 3)
    for (int g = 1; g < 256; g += 5)
      for (int b = 0; b < 256; b += 2) {
        const int v = (r * 7 + g * 13 + b) % 256;  // all blues over the run
        GPixel p;
        p.r = (unsigned char)r, p.g = (unsigned char)g, p.b = (unsigned char)v;
        int want[3], got[3];
        reference(r, g, v, want);
        iw_rgb_to_ycbcr(p, got[0], got[1], got[2]);
        ASSERT_TRUE(std::equal(want, want + 3, got)) << r << " " << g << " " << v;
        if (++checked % 61)
          continue;
        // A 1 x 1 plane's only coefficient is its sample.
        (*one)[0][0] = p;
        const double yp = (7.0 * r + 14.0 * g + 2.0 * v) / 23.0;
        const IWCoefficients exact = iw_coefficients(*one, false), lossy = iw_coefficients(*one, false, true);
        EXPECT_EQ(exact.y[0], want[0] * 64);
        EXPECT_EQ(exact.cr[0], want[2] * 64);
        EXPECT_EQ(lossy.y[0], std::lround((yp - 128 - 19.0 / 46) * 64));
        EXPECT_EQ(lossy.cb[0], std::lround((4 * (v - yp) / 7 + 1.0 / 46) * 64));
        EXPECT_EQ(lossy.cr[0], std::lround((2 * (r - yp) / 3 + 61.0 / 138) * 64)) << r << " " << g << " " << v;
      }
  // Both ends, where the samples clamp.
  for (int c : {0, 255}) {
    GPixel p;
    p.r = p.g = p.b = (unsigned char)c;
    int want[3], got[3];
    reference(c, c, c, want);
    iw_rgb_to_ycbcr(p, got[0], got[1], got[2]);
    EXPECT_TRUE(std::equal(want, want + 3, got));
  }
}

TEST(IWPixmap, PartialPixmapsAgreeWithTheWhole) {
  GP<GPixmap> src = make_photo(150, 101, 19);
  GP<IWPixmap> iw = decode_all(iw_encode(*src, options({74, 15, 10})));
  GP<GPixmap> all = iw->get_pixmap();
  EXPECT_TRUE(same_pixels(*iw->get_pixmap(1, GRect(0, 0, 150, 101)), *all));
  GP<GPixmap> quarter = iw->get_pixmap(4, GRect(0, 0, 38, 26));
  GP<GPixmap> piece = iw->get_pixmap(4, GRect(10, 5, 20, 12));
  ASSERT_EQ(piece->rows(), 12u);
  ASSERT_EQ(piece->columns(), 20u);
  // The piece is cut from a smaller needed area: close to the large view, not equal.
  int worst = 0;
  for (int y = 0; y < 12; y++)
    for (int x = 0; x < 20; x++) {
      const GPixel &p = (*piece)[y][x], &q = (*quarter)[y + 5][x + 10];
      worst = std::max({worst, std::abs(p.r - q.r), std::abs(p.g - q.g), std::abs(p.b - q.b)});
    }
  EXPECT_LE(worst, 8);
  expect_error([&] { iw->get_pixmap(3, GRect(0, 0, 5, 5)); },
               "(IWMap::image) Unsupported subsampling factor", 990);
  expect_error([&] { iw->get_pixmap(4, GRect(0, 0, 39, 26)); },
               "(IWMap::image) Rectangle is out of bounds", 995);
  expect_error([&] { iw->get_pixmap(2, GRect(4, 4, 0, 9)); }, "(IWMap::image) Rectangle is empty",
               992);
}

// Rows made without a pixmap, the planes walked side by side: every row
// once, from the top down, each the whole image's row in red, green, blue
// order (colour with either chroma resolution, gray, one row, one column),
// with every plane walked on this thread, or with planes on threads of their own.
TEST(IWPixmap, RowsFromTheTopEqualTheWholeImage) {
  struct Case {
    int w, h;
    bool gray, half;
  } cases[] = {{97, 70, false, true}, {97, 70, false, false}, {61, 83, true, false},
               {40, 1, false, true},  {1, 40, false, false},  {150, 101, false, true}};
  for (const Case &c : cases) {
    GP<GPixmap> src = c.gray ? make_gray(c.w, c.h, 4) : make_photo(c.w, c.h, 4);
    GP<IWPixmap> iw = decode_all(iw_encode(*src, options({74, 15, 10}, 2, 0, c.half, c.gray)));
    GP<GPixmap> all = iw->get_pixmap();
    for (bool threaded : {false, true}) {
      SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h) + (threaded ? " threaded" : ""));
      std::vector<unsigned char> row(3 * size_t(c.w));
      int expected_y = c.h - 1;
      iw->render_rows(true, threaded, [&](int y) {
        if (y + 1 < c.h) {  // the row before is finished: check it
          for (int x = 0; x < c.w; x++) {
            const GPixel &p = (*all)[y + 1][x];
            EXPECT_EQ(row[3 * size_t(x)], p.r);
            EXPECT_EQ(row[3 * size_t(x) + 1], p.g);
            EXPECT_EQ(row[3 * size_t(x) + 2], p.b);
          }
        }
        EXPECT_EQ(y, expected_y--);
        return row.data();
      });
      EXPECT_EQ(expected_y, -1);
      for (int x = 0; x < c.w; x++)
        EXPECT_EQ(row[3 * size_t(x)], (*all)[0][x].r);
    }
  }
}

// The image reduced by 2, made row by row (threaded or not, and as
// get_pixmap makes it): each plane's samples of the partial form at that
// factor, rounded and converted, for colour at either chroma resolution and
// gray, sizes odd or a single row.
TEST(IWPixmap, HalvedRowsEqualThePlanesAtFactorTwo) {
  struct Case {
    int w, h;
    bool gray, half;
  } cases[] = {{97, 70, false, true}, {150, 101, false, false}, {61, 83, true, false},
               {40, 1, false, true}, {3, 130, false, true}};
  for (const Case &c : cases) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
    GP<GPixmap> src = c.gray ? make_gray(c.w, c.h, 5) : make_photo(c.w, c.h, 5);
    GP<IWPixmap> iw = decode_all(iw_encode(*src, options({74, 15, 10}, 2, 0, c.half, c.gray)));
    const int w = (c.w + 1) / 2, h = (c.h + 1) / 2;
    const GRect all(0, 0, w, h);
    std::vector<signed char> planes[3];
    planes[0] = part(*iw->get_ymap(), 2, all, 0);
    if (!c.gray) {
      planes[1] = part(*iw->get_cbmap(), 2, all, iw->get_chroma_half());
      planes[2] = part(*iw->get_crmap(), 2, all, iw->get_chroma_half());
    }
    std::vector<unsigned char> want(3 * size_t(w) * h);
    for (int y = 0; y < h; y++) {
      const size_t at = size_t(y) * w;
      unsigned char *out = want.data() + 3 * at;
      if (c.gray) {
        for (int x = 0; x < w; x++)
          out[3 * x] = out[3 * x + 1] = out[3 * x + 2] = iw_gray_value(planes[0][at + x]);
      } else {
        iw_colour_row(planes[0].data() + at, planes[1].data() + at, planes[2].data() + at, w,
                      true, out);
      }
    }
    for (bool threaded : {false, true}) {
      std::vector<unsigned char> got(want.size());
      int expected_y = h - 1;
      iw->render_half_rows(true, threaded, [&](int y) {
        EXPECT_EQ(y, expected_y--);
        return got.data() + 3 * size_t(w) * y;
      });
      EXPECT_EQ(expected_y, -1);
      EXPECT_TRUE(got == want) << (threaded ? "threaded" : "");
    }
    GP<GPixmap> pm = iw->get_pixmap(2, all);
    ASSERT_EQ(pm->columns(), unsigned(w));
    ASSERT_EQ(pm->rows(), unsigned(h));
    for (int y = 0; y < h; y++)
      for (int x = 0; x < w; x++) {
        const GPixel &p = (*pm)[y][x];
        const unsigned char *q = want.data() + 3 * (size_t(y) * w + x);
        ASSERT_EQ(p.r, q[0]) << x << "," << y;
        ASSERT_EQ(p.g, q[1]) << x << "," << y;
        ASSERT_EQ(p.b, q[2]) << x << "," << y;
      }
  }
}

// A walk whose buffers cannot be had fails out of render_rows, as running
// out of memory, before any row is placed: also when the plane is walked on
// a thread of its own (a gray image's only plane, threaded) and when the
// threads cannot be had either. The child process that tries it has its
// address space cut to a little more than it uses.
TEST(IWPixmap, RowsThatCannotBeSetUpFailBeforeTheFirstRow) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers' allocators do not fail as operator new does";
#elif !defined(__linux__)
  GTEST_SKIP() << "needs /proc and a settable address space limit";
#else
#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
  GTEST_SKIP() << "the sanitizers' allocators do not fail as operator new does";
#endif
#endif
  // Wide enough that the walk's buffers (a lattice of a sixteenth of a
  // plane and rings of rows) take more than the spare.
  const int w = 3000, h = 2200;
  GP<IWPixmap> gray = decode_all(iw_encode(*make_gray(w, h, 3), options({20}, 2, 0, false, true)));
  GP<IWPixmap> colour = decode_all(iw_encode(*make_photo(w, h, 3), options({20})));
  for (IWPixmap *iw : {gray.get(), colour.get()})
    for (bool threaded : {false, true})
      for (long spare_kib : {256L, 1024L}) {
        SCOPED_TRACE(std::string(iw == gray.get() ? "gray" : "colour") +
                     (threaded ? " threaded, " : ", ") + std::to_string(spare_kib) + " KiB spare");
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
          // Small thread stacks, so that a thread can still be started.
          pthread_attr_t attr;
          pthread_attr_init(&attr);
          pthread_attr_setstacksize(&attr, 64 * 1024);
          pthread_setattr_default_np(&attr);
          long pages = 0;
          if (FILE *f = std::fopen("/proc/self/statm", "r")) {
            if (std::fscanf(f, "%ld", &pages) != 1)
              pages = 0;
            std::fclose(f);
          }
          rlimit limit;
          limit.rlim_cur = limit.rlim_max = rlim_t(pages) * rlim_t(sysconf(_SC_PAGESIZE)) + rlim_t(spare_kib) * 1024;
          if (pages == 0 || setrlimit(RLIMIT_AS, &limit) != 0)
            _exit(3);
          int placed = 0;
          std::vector<unsigned char> row(3 * size_t(w));
          try {
            iw->render_rows(true, threaded, [&](int) {
              placed++;
              return row.data();
            });
          } catch (const GException &exc) {
            _exit(exc.get_cause() == GException::outofmemory && placed == 0 ? 0 : 2);
          }
          _exit(1);
        }
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0) << "1: no failure, 2: another failure or rows placed";
      }
#endif
}

// Rows wide enough for the eight-at-a-time conversion, over samples far
// beyond the clamps on both sides: the same pixels as the tables give.
TEST(IWPixmap, WideRowsConvertAsTheTables) {
  const int w = 203, h = 9;
  std::vector<int16_t> planes[3];
  uint32_t seed = 12345;
  for (auto &plane : planes)
    for (int i = 0; i < w * h; i++) {
      seed = seed * 1103515245u + 12345u;
      plane.push_back(int16_t(int((seed >> 8) % 26001) - 13000));
    }
  GP<IWPixmap> iw = decode_all(iw_encode_planes(w, h, planes[0].data(), planes[1].data(),
                                                planes[2].data(), options({200}, 2, 0, false)));
  GP<GPixmap> all = iw->get_pixmap();
  std::vector<unsigned char> rows(3 * size_t(w) * h);
  for (int rgb = 0; rgb <= 1; rgb++) {
    iw->render_rows(rgb != 0, rgb != 0, [&](int y) { return rows.data() + 3 * size_t(w) * y; });
    for (int y = 0; y < h; y++)
      for (int x = 0; x < w; x++) {
        const GPixel &p = (*all)[y][x];
        const unsigned char *q = rows.data() + 3 * (size_t(w) * y + x);
        ASSERT_EQ(q[0], rgb ? p.r : p.b) << x << "," << y;
        ASSERT_EQ(q[1], p.g) << x << "," << y;
        ASSERT_EQ(q[2], rgb ? p.b : p.r) << x << "," << y;
      }
  }
}

// A large map's pool spans many slabs, some of them huge: every bucket
// keeps its values, and the memory figure counts the chunks as charged.
TEST(IWMap, LargePoolKeepsEveryBucket) {
  IWMap map(2048, 2048);
  const int blocks = map.get_block_count();
  int chunks = 0, used = 4080;
  auto charge = [&](int units) {
    if (used + units > 4080) {
      chunks++;
      used = 0;
    }
    used += units;
  };
  for (int b = 0; b < blocks; b++)
    for (int n = 0; n < 64; n++) {
      if (n % 16 == 0)
        charge(34);
      charge(16);
      int16_t *bucket = map.create_bucket(b, n);
      for (int j = 0; j < 16; j++)
        bucket[j] = int16_t(b * 64 + n + j);
    }
  for (int b = 0; b < blocks; b++)
    for (int n = 0; n < 64; n++) {
      const int16_t *bucket = map.get_bucket(b, n);
      ASSERT_NE(bucket, nullptr);
      for (int j = 0; j < 16; j++)
        ASSERT_EQ(bucket[j], int16_t(b * 64 + n + j)) << b << " " << n;
    }
  EXPECT_EQ(map.get_chunk_count(), chunks);
  EXPECT_EQ(map.memory_usage(), 32u + 16u * unsigned(blocks) + 8164u * unsigned(chunks));
}

}  // namespace
