#include "IWEncoder.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <utility>

#include "ByteStream.h"
#include "GException.h"
#include "IWColour.h"

static const char tool_file[] = "..\\tools\\IWEncoder.cpp";

namespace {

inline int16_t s16(int v) { return int16_t(v); }

// ---------------------------------------------------------------- forward lifting
//
// The decoder's backward filter first lowers the even samples by an update
// computed from the odd ones, then raises the odd samples by a prediction
// from the updated even ones. Run backwards, with the same rounding and the
// same 16-bit storage, this undoes it exactly: first the odd samples lose
// the prediction from the even samples as they are, then the even samples
// gain the update computed from the new odd ones.

void forward_line(int16_t *p, int n, int s) {
  if (n <= 1)
    return;
  auto X = [p, n, s](int k) -> int { return (k >= 0 && k < n) ? int(p[k * s]) : 0; };
  if (n > 2)
    p[s] = s16(p[s] - ((p[0] + p[2 * s] + 1) >> 1));
  else
    p[s] = s16(p[s] - p[0]);
  int k = 3;
  for (; k + 3 < n; k += 2) {
    int16_t *q = p + k * s;
    q[0] = s16(q[0] - ((9 * (q[-s] + q[s]) - q[-3 * s] - q[3 * s] + 8) >> 4));
  }
  for (; k + 1 < n; k += 2) {
    int16_t *q = p + k * s;
    q[0] = s16(q[0] - ((q[-s] + q[s] + 1) >> 1));
  }
  if (k < n)
    p[k * s] = s16(p[k * s] - p[(k - 1) * s]);
  // The update: the samples near the ends read zeros beyond them, the
  // others (most of a row) need no check.
  auto update = [p, s, &X](int at) {
    p[at * s] = s16(p[at * s] + ((9 * (X(at - 1) + X(at + 1)) - X(at - 3) - X(at + 3) + 16) >> 5));
  };
  for (k = 0; k < n && k < 4; k += 2)
    update(k);
  for (; k + 3 < n; k += 2) {
    int16_t *q = p + k * s;
    q[0] = s16(q[0] + ((9 * (q[-s] + q[s]) - q[-3 * s] - q[3 * s] + 16) >> 5));
  }
  for (; k < n; k += 2)
    update(k);
}

// Columns row by row, as the decoder does it (every column is independent).
void forward_columns(int16_t *p, int w, int h, int L, int s) {
  // Counts the rows at multiples of s, rounded up: h = 5 and s = 2 give 3 rows, namely 0, 2 and 4.
  const int n = (h + s - 1) / s;
  if (n <= 1)
    return;
  const ptrdiff_t rs = ptrdiff_t(L) * s;
  // Stands in for rows above and below the plane during the update. It needs the full width
  // because x steps through real column positions.
  std::vector<int16_t> zero(size_t(w), 0);
  auto row = [p, n, rs, &zero](int k) -> const int16_t * {
    return (k >= 0 && k < n) ? p + k * rs : zero.data();
  };
  for (int k = 1; k < n; k += 2) {
    int16_t *c = p + k * rs;
    const int16_t *a = p + (k - 1) * rs;
    // The three branches follow the cases of forward_line: no row below, then the first odd row or
    // one too near the bottom for four taps, then the full prediction. Another choice of case here
    // would no longer be undone by the decoder.
    if (k + 1 >= n) {
      for (int x = 0; x < w; x += s)
        c[x] = s16(c[x] - a[x]);
    } else if (k == 1 || k + 3 >= n) {
      const int16_t *b = p + (k + 1) * rs;
      for (int x = 0; x < w; x += s)
        c[x] = s16(c[x] - ((a[x] + b[x] + 1) >> 1));
    } else {
      const int16_t *b = p + (k + 1) * rs;
      const int16_t *d = p + (k - 3) * rs;
      const int16_t *e = p + (k + 3) * rs;
      for (int x = 0; x < w; x += s)
        c[x] = s16(c[x] - ((9 * (a[x] + b[x]) - d[x] - e[x] + 8) >> 4));
    }
  }
  // As in forward_line, the even rows change only after every odd row has its final value.
  for (int k = 0; k < n; k += 2) {
    int16_t *c = p + k * rs;
    const int16_t *a = row(k - 1), *b = row(k + 1), *d = row(k - 3), *e = row(k + 3);
    for (int x = 0; x < w; x += s)
      c[x] = s16(c[x] + ((9 * (a[x] + b[x]) - d[x] - e[x] + 16) >> 5));
  }
}

// ---------------------------------------------------------------- output bytes

class VectorByteStream : public ByteStream {
public:
  std::vector<unsigned char> bytes;
  // Told the bytes written so far after each write.
  std::function<void(size_t)> on_write;
  size_t read(void *, size_t) override { return 0; }
  size_t write(const void *buffer, size_t n) override {
    const unsigned char *b = static_cast<const unsigned char *>(buffer);
    bytes.insert(bytes.end(), b, b + n);
    if (on_write)
      on_write(bytes.size());
    return n;
  }
  int tell() override { return int(bytes.size()); }
};

}  // namespace

void iw_forward_transform(int16_t *data, int w, int h, int L) {
  if (w <= 0 || h <= 0)
    return;
  // Five levels, with the stride doubling from 1 to 16. Each level works on the samples at
  // multiples of s, which are the even, smoothed ones of the level before, and leaves the odd ones
  // as detail. Because of the rounding, the row and column passes can't be swapped without
  // changing the result.
  for (int s = 1; s <= 16; s <<= 1) {
    const int n = (w + s - 1) / s;
    for (int y = 0; y < h; y += s)
      forward_line(data + ptrdiff_t(y) * L, n, s);
    forward_columns(data, w, h, L, s);
  }
}

// The coefficients of the samples of a w x h plane at the start of a
// buffer of whole blocks (rows of (w + 31) & ~31 samples, zero beyond the
// plane), transformed in place.
static std::vector<int16_t> padded_coefficients(std::vector<int16_t> &buffer, int w, int h,
                                                bool drop_finest) {
  const int pw = (w + 31) & ~31;
  const int ph = (h + 31) & ~31;
  iw_forward_transform(buffer.data(), w, h, pw);
  const int bcols = pw >> 5;
  const int nblocks = bcols * (ph >> 5);
  std::vector<int16_t> coeffs(size_t(nblocks) * 1024);
  const int nmax = drop_finest ? 256 : 1024;
  for (int b = 0; b < nblocks; b++) {
    const int16_t *origin = buffer.data() + size_t(b / bcols) * 32 * pw + size_t(b % bcols) * 32;
    int16_t *out = coeffs.data() + size_t(b) * 1024;
    for (int n = 0; n < 1024; n++) {
      const int at = IWMap::block_scan_order[n];
      int v = n < nmax ? origin[(at >> 5) * pw + (at & 31)] : 0;
      // Magnitudes up to 32767 are within reach of the slices.
      out[n] = s16(v < -32767 ? -32767 : v);
    }
  }
  return coeffs;
}

std::vector<int16_t> iw_plane_coefficients(const int16_t *samples, int w, int h, bool drop_finest) {
  const int pw = (w + 31) & ~31;
  const int ph = (h + 31) & ~31;
  std::vector<int16_t> buffer(size_t(pw) * size_t(ph), 0);
  for (int y = 0; y < h; y++)
    std::memcpy(buffer.data() + size_t(y) * pw, samples + size_t(y) * w, sizeof(int16_t) * size_t(w));
  return padded_coefficients(buffer, w, h, drop_finest);
}

void iw_fill_map(IWMap &map, const std::vector<int16_t> &coefficients) {
  for (int b = 0; b < map.get_block_count(); b++) {
    const int16_t *c = coefficients.data() + size_t(b) * 1024;
    for (int k = 0; k < 64; k++) {
      bool any = false;
      for (int i = 0; i < 16; i++)
        any = any || c[16 * k + i] != 0;
      // All-zero buckets aren't created, so in a fresh map they stay absent, a state the slice
      // encoder treats differently from a bucket of zeros.
      if (any)
        std::memcpy(map.create_bucket(b, k), c + 16 * k, sizeof(int16_t) * 16);
    }
  }
}

// ---------------------------------------------------------------- colour

namespace {

// The nearest integer to a / d for an odd d, which is never halfway.
inline int round_div(int a, int d) {
  const int n = 2 * a + d, m = 2 * d;
  return n >= 0 ? n / m : -((m - 1 - n) / m);
}

inline int clamp8(int v) { return v < -128 ? -128 : v > 127 ? 127 : v; }

// The decoder's conversion is red = Y' + 1.5 Cr, green = Y' - Cb/4 - 0.75 Cr,
// blue = Y' + 1.75 Cb, so Y' = (7 R + 14 G + 2 B) / 23 and Cb and Cr follow
// from 23 B and 23 R less 23 Y'. Every sample of ours is a function of one of
// these three sums, which a byte image keeps within a few thousand: a table
// each turns the arithmetic into look-ups.
struct ColourTables {
  static const int luma_count = 23 * 255 + 1;  // 7 R + 14 G + 2 B
  static const int blue_span = 21 * 255;       // 23 B - that: 21 B - 7 R - 14 G
  static const int red_span = 16 * 255;        // 23 R - that: 16 R - 14 G - 2 B
  // The rounded inverse.
  signed char y0[luma_count], cb0[2 * blue_span + 1], cr0[2 * red_span + 1];
  // The same unrounded, times 64, offset for the decoder's rounding (see
  // iw_coefficients).
  int16_t ys[luma_count], cbs[2 * blue_span + 1], crs[2 * red_span + 1];

  ColourTables() {
    for (int n = 0; n < luma_count; n++) {
      y0[n] = (signed char)clamp8(round_div(n - 23 * 128, 23));
      ys[n] = int16_t(round_div((2 * n - 5907) * 32, 23));
    }
    for (int v = -blue_span; v <= blue_span; v++) {
      cb0[v + blue_span] = (signed char)clamp8(round_div(4 * v, 161));
      cbs[v + blue_span] = int16_t(round_div((8 * v + 7) * 32, 161));
    }
    for (int v = -red_span; v <= red_span; v++) {
      cr0[v + red_span] = (signed char)clamp8(round_div(2 * v, 69));
      crs[v + red_span] = int16_t(round_div((4 * v + 61) * 32, 69));
    }
  }
};

const ColourTables &colour_tables() {
  static const ColourTables tables;
  return tables;
}

// The integer Y, Cb, Cr nearest to a pixel under the decoder's rounding: of
// the rounded inverse and its 26 neighbours, the one with the smallest
// largest channel error, then the smallest sum of squares, the first in
// the order Y, Cb, Cr from below on a tie. Red depends only on Y and Cr,
// blue only on Y and Cb, so their errors come from 3 x 3 tables.
void nearest_ycbcr(const ColourTables &tab, int r, int g, int b, int &y, int &cb, int &cr) {
  const int n = 7 * r + 14 * g + 2 * b;
  const int y0 = tab.y0[n];
  const int cb0 = tab.cb0[23 * b - n + ColourTables::blue_span];
  const int cr0 = tab.cr0[23 * r - n + ColourTables::red_span];
  auto clamp_byte = [](int v) { return v < 0 ? 0 : v > 255 ? 255 : v; };
  auto absolute = [](int v) { return v < 0 ? -v : v; };
  int er[3][3], eb[3][3], t[3], q[3];
  for (int i = 0; i < 3; i++) {
    const int tr = cr0 + i - 1, tb = cb0 + i - 1;
    t[i] = tr + (tr >> 1);
    q[i] = tb >> 2;
  }
  for (int j = 0; j < 3; j++) {
    const int Y = y0 + j - 1 + 128;
    for (int i = 0; i < 3; i++) {
      er[j][i] = absolute(clamp_byte(Y + t[i]) - r);
      eb[j][i] = absolute(clamp_byte(Y - q[i] + 2 * (cb0 + i - 1)) - b);
    }
  }
  unsigned best = ~0u;
  y = y0, cb = cb0, cr = cr0;
  for (int j = 0; j < 3; j++) {
    const int ty = y0 + j - 1;
    if (ty < -128 || ty > 127)
      continue;
    for (int k = 0; k < 3; k++) {
      const int tb = cb0 + k - 1;
      if (tb < -128 || tb > 127)
        continue;
      const int gq = ty + 128 - q[k];
      for (int i = 0; i < 3; i++) {
        const int tr = cr0 + i - 1;
        if (tr < -128 || tr > 127)
          continue;
        const int a = er[j][i], c = eb[j][k];
        const int e = absolute(clamp_byte(gq - (t[i] >> 1)) - g);
        const int mx = a > e ? (a > c ? a : c) : (e > c ? e : c);
        // The largest error above the sum of squares (at most 3 * 255 * 255).
        const unsigned key = unsigned(mx) << 18 | unsigned(a * a + e * e + c * c);
        if (key < best) {
          best = key;
          y = ty, cb = tb, cr = tr;
        }
      }
    }
  }
}

}  // namespace

void iw_rgb_to_ycbcr(const GPixel &pixel, int &y, int &cb, int &cr) {
  nearest_ycbcr(colour_tables(), pixel.r, pixel.g, pixel.b, y, cb, cr);
}

// ---------------------------------------------------------------- slices

IWSliceEncoder::IWSliceEncoder(IWMap &coded, const std::vector<int16_t> &coefficients)
    : map(coded), coeffs(coefficients) {
  // Holds the largest magnitude of each bucket of 16, so that an absent bucket can be tested with
  // one comparison in place of sixteen. It fits int16_t because iw_plane_coefficients raises
  // -32768 to -32767.
  std::vector<int16_t> top(coefficients.size() / 16);
  for (size_t b = 0; b < top.size(); b++) {
    int m = 0;
    for (int i = 0; i < 16; i++)
      m = std::max(m, std::abs(int(coefficients[16 * b + size_t(i)])));
    top[b] = int16_t(m);
  }
  bucket_max = std::make_shared<const std::vector<int16_t>>(std::move(top));
  std::memset(coef_flags, 0, sizeof(coef_flags));
  std::memset(bucket_flags, 0, sizeof(bucket_flags));
  std::memset(coef_contexts, 0, sizeof(coef_contexts));
  std::memset(bucket_contexts, 0, sizeof(bucket_contexts));
}

IWSliceEncoder::IWSliceEncoder(IWMap &coded, const IWSliceEncoder &from, int step)
    : IWSliceEncoder(coded, from) {
  // Those of from's rows of blocks that coded holds, by their place there.
  rows_step = from.rows_step * step;
  rows_first = from.rows_first + from.rows_step * (step / 2);
  rows_columns = coded.get_block_columns();
}

IWSliceEncoder::IWSliceEncoder(IWMap &coded, const IWSliceEncoder &from)
    : IWSliceSchedule(from), map(coded), coeffs(from.coeffs), bucket_max(from.bucket_max),
      refine_context(from.refine_context),
      block_context(from.block_context), significance_scale(from.significance_scale),
      fine_detail_scale(from.fine_detail_scale), new_bucket_factor(from.new_bucket_factor),
      error_change(from.error_change), cur_scale(from.cur_scale), open_scale(from.open_scale),
      rows_step(from.rows_step), rows_first(from.rows_first), rows_columns(from.rows_columns) {
  std::memcpy(coef_flags, from.coef_flags, sizeof(coef_flags));
  std::memcpy(bucket_flags, from.bucket_flags, sizeof(bucket_flags));
  std::memcpy(coef_contexts, from.coef_contexts, sizeof(coef_contexts));
  std::memcpy(bucket_contexts, from.bucket_contexts, sizeof(bucket_contexts));
}

bool IWSliceEncoder::prepare_slice() {
  if (current_band == 0) {
    bool any = false;
    for (int i = 0; i < 16; i++) {
      coef_flags[i] = iw_threshold_codes(coef_threshold[i]) ? 0 : IW_SKIP;
      any = any || coef_flags[i] == 0;
    }
    return any;
  }
  if (!iw_threshold_codes(band_threshold[current_band]))
    return false;
  std::memset(coef_flags, 0, size_t(16 * iw_band_ranges[current_band][1]));
  return true;
}

int IWSliceEncoder::encode_slice(ZPEncoder &zp) {
  if (pass_number < 0)
    return 0;
  if (prepare_slice()) {
    const int nblocks = map.get_block_count();
    for (int b = 0; b < nblocks; b++)
      encode_block_band(zp, current_band, b);
  }
  // Runs even if the band had nothing to code. Once pass_number is negative the result is 0, and
  // later calls return at once without sending a bit.
  finish_slice();
  return pass_number < 0 ? 0 : 1;
}

// The energy of each band's wavelets, in the samples they reconstruct, per
// unit of coefficient: band 0 by coefficient (its sixteen are the coarsest
// scale and three of its details), the others alike within a band. Measured
// by reconstructing a single coefficient in the middle of a large plane.
static const double band0_energy[16] = {656.99, 183.32, 183.31, 51.106, 45.839, 45.839,
                                        45.839, 45.839, 45.837, 45.837, 45.837, 45.837,
                                        12.781, 12.781, 12.781, 12.781};
static const double band_energy[10] = {0,      11.4972, 11.4967, 3.21582, 2.99931,
                                       2.99929, 0.87278, 1.07437, 1.07437, 0.42884};

// The largest v up to 512 with min(512, v * ratio / 256) <= x (ratio at
// least 256): how far a scale can go for a band scale of ratio / 256 times
// it to stay within x.
static inline int largest_within(int64_t x, int ratio) {
  return x >= 512 ? 512 : int(((x + 1) * 256 - 1) / ratio);
}

static inline void encode_half(ZPEncoder &zp, int bit) {
  zp.encode_fixed(bit, iw_half_split(zp.get_interval()));
}

void IWSliceEncoder::encode_block_band(ZPEncoder &zp, int band, int block) {
  enum {
    SKIP = IW_SKIP,
    SIGNIFICANT = IW_SIGNIFICANT,
    BECOMES_SIGNIFICANT = IW_BECOMES_SIGNIFICANT,
    UNDECIDED = IW_UNDECIDED
  };
  const int fbucket = iw_band_ranges[band][0];
  const int nbuckets = iw_band_ranges[band][1];
  const int thr = band_threshold[band];
  // Where the block's coefficients are: in a sample of rows, elsewhere.
  const size_t at = rows_step == 1 ? size_t(block)
                                   : size_t((block / rows_columns) * rows_step + rows_first) *
                                             size_t(rows_columns) +
                                         size_t(block % rows_columns);
  const int16_t *truth = coeffs.data() + at * 1024 + 16 * fbucket;
  // The bands of the finest horizontal and vertical detail can have a scale of
  // their own.
  cur_scale = (band == 7 || band == 8) ? fine_detail_scale : significance_scale;
  open_scale = std::min(512, cur_scale * new_bucket_factor / 256);
  // The largest scales at which a magnitude reaches a threshold, in the
  // band and as a new bucket, for the tally.
  const int ratio = (band == 7 || band == 8) ? tally_fine : 256;
  const int plane = tally_plane;
  auto cur_reach = [ratio, plane](int m, int t) {
    return largest_within(largest_within((int64_t(m) << 8) / t, plane), ratio);
  };
  auto open_reach = [ratio, plane, this](int m, int t) {
    return largest_within(largest_within(largest_within((int64_t(m) << 8) / t, tally_new), plane),
                          ratio);
  };

  // A band of sixteen buckets none of which the decoder holds (then their
  // reference array is absent) is most often a block bit of 0, which the
  // largest magnitudes of its buckets tell without the walk below.
  if (nbuckets == 16 && !map.get_bucket_array(block, fbucket)) {
    const int16_t *top = bucket_max->data() + at * 64 + size_t(fbucket);
    bool any = false;
    for (int k = 0; k < 16; k++)
      any = any || reaches(top[k], thr, open_scale);
    if (!any) {
      zp.encode_bit(block_context, 0);
      return;
    }
  }

  // What the error changes by, added up as the band goes.
  double gained = 0;

  // 1. The decoder's flags.
  int bflags = 0;
  int16_t *buckets[16];
  bool gains[16];
  for (int k = 0; k < nbuckets; k++) {
    int16_t *bucket = map.get_bucket(block, fbucket + k);
    buckets[k] = bucket;
    unsigned char *cf = coef_flags + 16 * k;
    if (!bucket) {
      bucket_flags[k] = UNDECIDED;
    } else {
      int f = 0;
      for (int i = 0; i < 16; i++) {
        const int c = (cf[i] & SKIP) ? SKIP : bucket[i] ? SIGNIFICANT : UNDECIDED;
        cf[i] = (unsigned char)c;
        f |= c;
      }
      bucket_flags[k] = (unsigned char)f;
    }
    bflags |= bucket_flags[k];
    // Whether a coefficient still zero for the decoder reaches its threshold
    // (scaled as for a new bucket when the bucket is absent).
    bool g = false;
    if (!bucket && band) {
      // Outside band 0 every coefficient of an absent bucket is open.
      g = reaches((*bucket_max)[at * 64 + size_t(fbucket + k)], thr, open_scale);
    } else {
      for (int i = 0; i < 16 && !g; i++) {
        const bool open = bucket ? (cf[i] & UNDECIDED) != 0 : (cf[i] & SKIP) == 0;
        if (open) {
          const int t = band ? thr : coef_threshold[i];
          g = bucket ? reaches(truth[16 * k + i], t) : reaches(truth[16 * k + i], t, open_scale);
        }
      }
    }
    gains[k] = g;
  }

  // 2. Block bit.
  if (nbuckets < 16 || (bflags & SIGNIFICANT)) {
    bflags |= BECOMES_SIGNIFICANT;
  } else if (bflags & UNDECIDED) {
    bool any = false;
    for (int k = 0; k < nbuckets; k++)
      any = any || gains[k];
    zp.encode_bit(block_context, any ? 1 : 0);
    if (any)
      bflags |= BECOMES_SIGNIFICANT;
  }

  if (bflags & BECOMES_SIGNIFICANT) {
    // 3. Bucket bits.
    for (int k = 0; k < nbuckets; k++) {
      if (!(bucket_flags[k] & UNDECIDED))
        continue;
      int ctx = 0;
      if (band > 0) {
        const int q = 4 * (fbucket + k);
        const int16_t *parent = map.get_bucket(block, q >> 4);
        if (parent) {
          const int16_t *pc = parent + (q & 15);
          ctx = (pc[0] != 0) + (pc[1] != 0) + (pc[2] != 0);
          if (ctx < 3 && pc[3] != 0)
            ctx += 1;
        }
      }
      if (bflags & SIGNIFICANT)
        ctx += 4;
      zp.encode_bit(bucket_contexts[band][ctx], gains[k] ? 1 : 0);
      if (gains[k])
        bucket_flags[k] |= BECOMES_SIGNIFICANT;
    }

    // 4. Significance and signs.
    for (int k = 0; k < nbuckets; k++) {
      if (!(bucket_flags[k] & BECOMES_SIGNIFICANT))
        continue;
      unsigned char *cf = coef_flags + 16 * k;
      int16_t *bucket = buckets[k];
      // With a tally, the largest scale at which this bucket opens.
      int opens = 512;
      if (!bucket) {
        if (tally && band) {
          opens = open_reach((*bucket_max)[at * 64 + size_t(fbucket + k)], thr);
        } else if (tally) {
          opens = 0;
          for (int i = 0; i < 16; i++)
            if (!(cf[i] & SKIP))
              opens = std::max(opens, open_reach(std::abs(int(truth[i])), coef_threshold[i]));
        }
        bucket = buckets[k] = map.create_bucket(block, fbucket + k);
        for (int i = 0; i < 16; i++)
          if (!(cf[i] & SKIP))
            cf[i] = UNDECIDED;
      }
      int g = 0;
      for (int i = 0; i < 16; i++)
        if (cf[i] & UNDECIDED)
          g += 1;
      const int base = (bucket_flags[k] & SIGNIFICANT) ? 8 : 0;
      for (int i = 0; i < 16; i++) {
        if (!(cf[i] & UNDECIDED))
          continue;
        const int ctx = (g < 7 ? g : 7) + base;
        const int t = band ? thr : coef_threshold[i];
        const int v = truth[16 * k + i];
        const int bit = reaches(v, t);
        zp.encode_bit(coef_contexts[ctx], bit);
        if (bit) {
          cf[i] |= BECOMES_SIGNIFICANT;
          const int m = iw_new_magnitude(t);
          encode_half(zp, v < 0);
          bucket[i] = s16(v < 0 ? -m : m);
          const int a = v < 0 ? -v : v;
          const double gain = (band ? band_energy[band] : band0_energy[i]) *
                              double(int64_t(a - m) * (a - m) - int64_t(a) * a);
          if (tally) {
            const size_t at = size_t(std::max(128, std::min({512, opens, cur_reach(a, t)})) - 128);
            (*tally)[at] += 1;
            if (tally_gains)
              (*tally_gains)[at] += gain;
          }
          gained += gain;
          g = 0;
        } else if (g > 0) {
          g -= 1;
        }
      }
    }
  }

  // 5. Refinement: the bit says on which side of the decoder's current
  // estimate the true magnitude lies.
  if (bflags & SIGNIFICANT) {
    for (int k = 0; k < nbuckets; k++) {
      if (!(bucket_flags[k] & SIGNIFICANT))
        continue;
      const unsigned char *cf = coef_flags + 16 * k;
      int16_t *bucket = buckets[k];
      for (int i = 0; i < 16; i++) {
        if (!(cf[i] & SIGNIFICANT))
          continue;
        const int t = band ? thr : coef_threshold[i];
        const int v = bucket[i];
        const int tv = truth[16 * k + i];
        const int tm = tv < 0 ? -tv : tv;
        const int m = v < 0 ? -v : v;
        const int pivot = iw_refine_pivot(m, t);
        const int bit = tm >= pivot;
        if (iw_refines_by_half(m, t))
          encode_half(zp, bit);
        else
          zp.encode_bit(refine_context, bit);
        const int r = iw_refined_magnitude(pivot, t, bit);
        bucket[i] = s16(v > 0 ? r : -r);
        gained += (band ? band_energy[band] : band0_energy[i]) *
                  double(int64_t(tm - r) * (tm - r) - int64_t(tm - m) * (tm - m));
      }
    }
  }
  error_change += gained;
}

// ---------------------------------------------------------------- chunks

IWCoefficients iw_coefficients(const GPixmap &image, bool gray, bool lossy) {
  const int w = int(image.columns());
  const int h = int(image.rows());
  if (w > 0xFFFF || h > 0xFFFF)
    G_THROW_AT("(iw_encode) Image size must fit 16 bits", tool_file, __LINE__);
  const size_t npix = size_t(w) * size_t(h);
  // The samples go straight into buffers of whole blocks, transformed there.
  const int pw = (w + 31) & ~31;
  const size_t padded = size_t(pw) * size_t((h + 31) & ~31);
  std::vector<int16_t> ys(padded), cbs(gray ? 0 : padded), crs(gray ? 0 : padded);
  const ColourTables &tab = colour_tables();
  struct FoundColour {
    uint32_t key;  // red, green, blue; none has bit 24
    int16_t y, cb, cr;
  };
  // A quarter as many entries as pixels, 256 to 65536.
  int found_bits = 8;
  while (found_bits < 16 && (size_t(4) << found_bits) < npix)
    found_bits++;
  std::vector<FoundColour> found(gray || lossy ? 0 : size_t(1) << found_bits,
                                 FoundColour{1u << 24, 0, 0, 0});
  for (int y = 0; y < h; y++) {
    const GPixel *row = image[y];
    int16_t *yrow = ys.data() + size_t(y) * pw;
    if (gray) {
      // The luminance, which is the gray value itself for a gray pixmap.
      for (int x = 0; x < w; x++) {
        const int g = (7 * row[x].r + 14 * row[x].g + 2 * row[x].b + 11) / 23;
        yrow[x] = s16((127 - g) * 64);
      }
      continue;
    }
    int16_t *cbrow = cbs.data() + size_t(y) * pw, *crrow = crs.data() + size_t(y) * pw;
    if (lossy) {
      // The inverse of the decoder's conversion, unrounded. The decoder
      // rounds Cr / 2, Cb / 4 and half of 1.5 Cr down, which on average
      // lowers red by 1/4 and raises green by 3/4 and blue by 3/8; the
      // offsets (-19/46, 1/46 and 61/138 of a level) make up for it.
      for (int x = 0; x < w; x++) {
        const int r = row[x].r, b = row[x].b, n = 7 * r + 14 * row[x].g + 2 * b;
        yrow[x] = tab.ys[n];
        cbrow[x] = tab.cbs[23 * b - n + ColourTables::blue_span];
        crrow[x] = tab.crs[23 * r - n + ColourTables::red_span];
      }
      continue;
    }
    // A photo has far fewer colours than pixels: each search is kept in
    // a small table by colour, most often for the next pixel.
    for (int x = 0; x < w; x++) {
      const uint32_t key = uint32_t(row[x].r) << 16 | uint32_t(row[x].g) << 8 | row[x].b;
      FoundColour &f = found[(key * 2654435761u) >> (32 - found_bits)];
      if (f.key != key) {
        int Y, Cb, Cr;
        nearest_ycbcr(tab, row[x].r, row[x].g, row[x].b, Y, Cb, Cr);
        f = {key, s16(Y * 64), s16(Cb * 64), s16(Cr * 64)};
      }
      yrow[x] = f.y;
      cbrow[x] = f.cb;
      crrow[x] = f.cr;
    }
  }
  IWCoefficients c;
  c.width = w;
  c.height = h;
  c.gray = gray;
  // Each buffer goes as soon as its coefficients are made.
  c.y = padded_coefficients(ys, w, h, false);
  std::vector<int16_t>().swap(ys);
  if (!gray) {
    c.cb = padded_coefficients(cbs, w, h, false);
    std::vector<int16_t>().swap(cbs);
    c.cr = padded_coefficients(crs, w, h, false);
  }
  return c;
}

std::vector<std::vector<unsigned char>> iw_encode(const GPixmap &image, const IWEncodeOptions &opts) {
  return iw_encode_coefficients(iw_coefficients(image, opts.gray), opts);
}

std::vector<std::vector<unsigned char>> iw_encode_planes(int w, int h, const int16_t *ys,
                                                         const int16_t *cbs, const int16_t *crs,
                                                         const IWEncodeOptions &opts) {
  if (w < 0 || h < 0 || w > 0xFFFF || h > 0xFFFF)
    G_THROW_AT("(iw_encode) Image size must fit 16 bits", tool_file, __LINE__);
  IWCoefficients c;
  c.width = w;
  c.height = h;
  // Leaving out either colour plane makes the image gray. The samples are used as given, so the
  // caller must already have centred and scaled them.
  c.gray = opts.gray || !cbs || !crs;
  c.y = iw_plane_coefficients(ys, w, h);
  if (!c.gray) {
    c.cb = iw_plane_coefficients(cbs, w, h);
    c.cr = iw_plane_coefficients(crs, w, h);
  }
  return iw_encode_coefficients(c, opts);
}

// The finest scale left out: a plane reconstructed with `fast` never uses it.
static std::vector<int16_t> without_finest(const std::vector<int16_t> &coefficients) {
  std::vector<int16_t> c = coefficients;
  // Keeps the first 256 coefficients of each block, the same cut that drop_finest makes in
  // iw_plane_coefficients.
  for (size_t b = 0; b < c.size(); b += 1024)
    std::fill(c.begin() + ptrdiff_t(b) + 256, c.begin() + ptrdiff_t(b) + 1024, int16_t(0));
  return c;
}

static void check_options(const IWCoefficients &coefs, const IWEncodeOptions &opts) {
  const int w = coefs.width, h = coefs.height;
  if (w < 0 || h < 0 || w > 0xFFFF || h > 0xFFFF)
    G_THROW_AT("(iw_encode) Image size must fit 16 bits", tool_file, __LINE__);
  if (opts.minor < 0 || opts.minor > 2)
    G_THROW_AT("(iw_encode) Minor version must be 0, 1 or 2", tool_file, __LINE__);
  if (opts.chroma_delay < 0 || opts.chroma_delay > 127)
    G_THROW_AT("(iw_encode) Chroma delay must be 0 to 127", tool_file, __LINE__);
  auto bad_scale = [](int scale) { return scale < 128 || scale > 512; };
  if (opts.scaled_slices < 0 || bad_scale(opts.significance_scale) ||
      (opts.fine_detail_scale && bad_scale(opts.fine_detail_scale)) ||
      opts.new_bucket_factor < 256 || opts.new_bucket_factor > 512)
    G_THROW_AT("(iw_encode) Significance scale must be 128 to 512", tool_file, __LINE__);
  if (opts.chroma_scale < 256 || opts.chroma_scale > 512)
    G_THROW_AT("(iw_encode) Chroma scale must be 256 to 512", tool_file, __LINE__);
  if (opts.slices.size() > 256)
    G_THROW_AT("(iw_encode) At most 256 chunks", tool_file, __LINE__);
  for (int n : opts.slices)
    if (n < 0 || n > 255)
      G_THROW_AT("(iw_encode) Slices per chunk must be 0 to 255", tool_file, __LINE__);
}

// Block fb's coefficients of from into block tb of to, with the same
// buckets present.
static void copy_block(IWMap &to, int tb, const IWMap &from, int fb) {
  for (int k = 0; k < 64; k += 16) {
    if (!from.get_bucket_array(fb, k))
      continue;
    for (int j = 0; j < 16; j++)
      if (const int16_t *bucket = from.get_bucket(fb, k + j))
        std::memcpy(to.create_bucket(tb, k + j), bucket, sizeof(int16_t) * 16);
  }
}

// A copy of a plane's coefficients.
static void copy_map(IWMap &to, const IWMap &from) {
  for (int b = 0; b < from.get_block_count(); b++)
    copy_block(to, b, from, b);
}

IWChunkEncoder::IWChunkEncoder(const IWCoefficients &coefficients, const IWEncodeOptions &opts)
    : coefs(coefficients) {
  check_options(coefs, opts);
  const int w = coefs.width, h = coefs.height;
  gray = coefs.gray;
  minor = opts.minor;
  // The decoder reads the delay and the half flag only from a minor 2 header.
  delay = minor >= 2 ? opts.chroma_delay : 0;
  half = minor >= 2 && opts.chroma_half;
  chroma_scale = opts.chroma_scale;
  if (!gray && half) {
    cbhalf = std::make_shared<const std::vector<int16_t>>(without_finest(coefs.cb));
    crhalf = std::make_shared<const std::vector<int16_t>>(without_finest(coefs.cr));
  }
  ymap.reset(new IWMap(w, h));
  cbmap.reset(new IWMap(gray ? 0 : w, gray ? 0 : h));
  crmap.reset(new IWMap(gray ? 0 : w, gray ? 0 : h));
  yenc.reset(new IWSliceEncoder(*ymap, coefs.y));
  cbenc.reset(new IWSliceEncoder(*cbmap, cbhalf ? *cbhalf : coefs.cb));
  crenc.reset(new IWSliceEncoder(*crmap, crhalf ? *crhalf : coefs.cr));
}

IWChunkEncoder::IWChunkEncoder(const IWChunkEncoder &from)
    : coefs(from.coefs), minor(from.minor), delay(from.delay), half(from.half), gray(from.gray),
      chroma_scale(from.chroma_scale), cbhalf(from.cbhalf), crhalf(from.crhalf), done(from.done), serial(from.serial) {
  const int w = coefs.width, h = coefs.height;
  ymap.reset(new IWMap(w, h));
  cbmap.reset(new IWMap(gray ? 0 : w, gray ? 0 : h));
  crmap.reset(new IWMap(gray ? 0 : w, gray ? 0 : h));
  copy_map(*ymap, *from.ymap);
  copy_map(*cbmap, *from.cbmap);
  copy_map(*crmap, *from.crmap);
  yenc.reset(new IWSliceEncoder(*ymap, *from.yenc));
  cbenc.reset(new IWSliceEncoder(*cbmap, *from.cbenc));
  crenc.reset(new IWSliceEncoder(*crmap, *from.crenc));
}

IWChunkEncoder::IWChunkEncoder(const IWChunkEncoder &from, const IWCoefficients &shape, int step)
    : coefs(shape), minor(from.minor), delay(from.delay), half(from.half), gray(from.gray),
      chroma_scale(from.chroma_scale), cbhalf(from.cbhalf), crhalf(from.crhalf), done(from.done),
      serial(from.serial) {
  const int w = coefs.width, h = coefs.height;
  ymap.reset(new IWMap(w, h));
  cbmap.reset(new IWMap(gray ? 0 : w, gray ? 0 : h));
  crmap.reset(new IWMap(gray ? 0 : w, gray ? 0 : h));
  // Row i here is row step / 2 + i * step there.
  auto copy_rows = [step](IWMap &to, const IWMap &there) {
    const int columns = to.get_block_columns();
    for (int i = 0; i < to.get_block_rows(); i++)
      for (int c = 0; c < columns; c++)
        copy_block(to, i * columns + c, there, (step / 2 + i * step) * columns + c);
  };
  copy_rows(*ymap, *from.ymap);
  copy_rows(*cbmap, *from.cbmap);
  copy_rows(*crmap, *from.crmap);
  yenc.reset(new IWSliceEncoder(*ymap, *from.yenc, step));
  cbenc.reset(new IWSliceEncoder(*cbmap, *from.cbenc, step));
  crenc.reset(new IWSliceEncoder(*crmap, *from.crenc, step));
}

IWChunkEncoder::IWChunkEncoder(IWChunkEncoder &&from) = default;

IWChunkEncoder::~IWChunkEncoder() = default;

struct IWChunkEncoder::Resume {
  VectorByteStream out;
  std::unique_ptr<ZPEncoder> zp;
};

std::vector<unsigned char> IWChunkEncoder::next_chunk(int n, int scaled_from, int scale, int fine,
                                                      int new_bucket, std::vector<Step> *steps) {
  if (scale < 128 || scale > 512 || (fine && (fine < 128 || fine > 512)) || new_bucket < 256 ||
      new_bucket > 512)
    G_THROW_AT("(iw_encode) Significance scale must be 128 to 512", tool_file, __LINE__);
  VectorByteStream out;
  begin_chunk(out.bytes, n);
  {
    ZPEncoder zp(out);
    code_steps(zp, out.bytes, done + n, scaled_from, scale, fine, new_bucket, steps);
    zp.flush();
  }
  end_tally();
  return std::move(out.bytes);
}

std::vector<unsigned char> IWChunkEncoder::chunk_within(int n, size_t limit,
                                                        std::vector<size_t> &sizes) {
  VectorByteStream out;
  begin_chunk(out.bytes, n);
  {
    // Written in small blocks, so that what is written follows the coding.
    ZPEncoder zp(out, 64);
    for (int k = 0; k < n; k++) {
      const int more = next_step(zp);
      sizes.push_back(out.bytes.size());
      if (out.bytes.size() > limit)
        return std::vector<unsigned char>();
      if (!more)
        break;
    }
    zp.flush();
  }
  return std::move(out.bytes);
}

void IWChunkEncoder::begin_chunk(std::vector<unsigned char> &out, int n) {
  if (n < 0 || n > 255)
    G_THROW_AT("(iw_encode) Slices per chunk must be 0 to 255", tool_file, __LINE__);
  if (serial > 255)
    G_THROW_AT("(iw_encode) At most 256 chunks", tool_file, __LINE__);
  const int w = coefs.width, h = coefs.height;
  out.push_back((unsigned char)serial);
  out.push_back((unsigned char)n);
  if (serial == 0) {
    out.push_back((unsigned char)(gray ? 0x81 : 0x01));
    out.push_back((unsigned char)minor);
    out.push_back((unsigned char)(w >> 8));
    out.push_back((unsigned char)w);
    out.push_back((unsigned char)(h >> 8));
    out.push_back((unsigned char)h);
    if (minor >= 2)
      out.push_back((unsigned char)((delay & 0x7F) | (half ? 0 : 0x80)));
  }
  serial += 1;
}

IWChunkEncoder::Partial IWChunkEncoder::start(const IWCoefficients &coefs,
                                              const IWEncodeOptions &opts, int at) {
  check_options(coefs, opts);
  std::shared_ptr<IWChunkEncoder> enc = std::make_shared<IWChunkEncoder>(coefs, opts);
  Partial p;
  size_t i = 0;
  while (i < opts.slices.size() && enc->done + opts.slices[i] <= at)
    p.chunks.push_back(enc->next_chunk(opts.slices[i++]));
  if (i == opts.slices.size() || enc->done > at)
    G_THROW_AT("(iw_encode) No chunk holds the step to finish from", tool_file, __LINE__);
  p.end = enc->done + opts.slices[i];
  p.slices = opts.slices;
  p.rest.assign(opts.slices.begin() + ptrdiff_t(i) + 1, opts.slices.end());
  std::shared_ptr<Resume> resume = std::make_shared<Resume>();
  enc->begin_chunk(resume->out.bytes, opts.slices[i]);
  resume->zp.reset(new ZPEncoder(resume->out));
  return stopped_at(std::move(p), std::move(enc), std::move(resume), at);
}

IWChunkEncoder::Partial IWChunkEncoder::stopped_at(Partial p, std::shared_ptr<IWChunkEncoder> enc,
                                                   std::shared_ptr<Resume> resume, int at) {
  enc->code_steps(*resume->zp, resume->out.bytes, at, 1 << 30, 256, 0, 256, nullptr);
  // Thresholds run out only past the last slice; a coding that stopped
  // before at would not go on from there.
  if (enc->done != at)
    G_THROW_AT("(iw_encode) The coding ended before the step to finish from", tool_file, __LINE__);
  p.state = std::move(enc);
  p.resume = std::move(resume);
  return p;
}

IWChunkEncoder::Partial IWChunkEncoder::start(const Partial &from, const IWEncodeOptions &opts,
                                              int at) {
  // The chunk at stops in may be of another length: only its header says.
  const size_t i = from.chunks.size();
  const int end = opts.slices.size() > i && from.slices.size() > i
                      ? from.end - from.slices[i] + opts.slices[i]
                      : 0;
  if (!end || !std::equal(from.slices.begin(), from.slices.begin() + ptrdiff_t(i), opts.slices.begin()) ||
      at < from.state->done || at >= std::min(end, from.end))
    return start(from.state->coefs, opts, at);
  Partial p;
  p.chunks = from.chunks;
  p.end = end;
  p.slices = opts.slices;
  p.rest.assign(opts.slices.begin() + ptrdiff_t(i) + 1, opts.slices.end());
  std::shared_ptr<IWChunkEncoder> enc = std::make_shared<IWChunkEncoder>(*from.state);
  std::shared_ptr<Resume> resume = std::make_shared<Resume>();
  resume->out.bytes = from.resume->out.bytes;
  resume->out.bytes[1] = (unsigned char)opts.slices[i];
  resume->zp.reset(new ZPEncoder(*from.resume->zp, resume->out));
  return stopped_at(std::move(p), std::move(enc), std::move(resume), at);
}

std::vector<std::vector<unsigned char>> IWChunkEncoder::finish(const Partial &from, int scale,
                                                               int fine, int new_bucket) {
  if (scale < 128 || scale > 512 || (fine && (fine < 128 || fine > 512)) || new_bucket < 256 ||
      new_bucket > 512)
    G_THROW_AT("(iw_encode) Significance scale must be 128 to 512", tool_file, __LINE__);
  IWChunkEncoder enc(*from.state);
  const int scaled_from = enc.done;
  std::vector<std::vector<unsigned char>> chunks = from.chunks;
  VectorByteStream out;
  out.bytes = from.resume->out.bytes;
  {
    ZPEncoder zp(*from.resume->zp, out);
    enc.code_steps(zp, out.bytes, from.end, scaled_from, scale, fine, new_bucket, nullptr);
    zp.flush();
  }
  chunks.push_back(std::move(out.bytes));
  for (int n : from.rest)
    chunks.push_back(enc.next_chunk(n, scaled_from, scale, fine, new_bucket));
  return chunks;
}

void IWChunkEncoder::set_scales(int scale, int fine, int new_bucket) {
  yenc->set_significance_scale(scale, fine ? fine : scale, new_bucket);
  yenc->set_tally(counts, counts_fine, counts_new, 256, gains);
  auto chroma = [this](int s) { return std::min(512, s * chroma_scale / 256); };
  for (IWSliceEncoder *enc : {cbenc.get(), crenc.get()}) {
    enc->set_significance_scale(chroma(scale), chroma(fine ? fine : scale), new_bucket);
    enc->set_tally(counts, counts_fine, counts_new, chroma_scale, gains);
  }
}

void IWChunkEncoder::code_steps(ZPEncoder &zp, const std::vector<unsigned char> &written, int target,
                                int scaled_from, int scale, int fine, int new_bucket,
                                std::vector<Step> *steps) {
  if (steps && !counts)
    G_THROW_AT("(iw_encode) Steps are kept with a tally only", tool_file, __LINE__);
  while (done < target) {
    if (done == std::max(0, scaled_from))
      set_scales(scale, fine, new_bucket);
    if (steps && done > std::max(0, scaled_from) && done == target - 1) {
      Step at;
      IWChunkEncoder *copy = new IWChunkEncoder(*this);
      at.state.reset(copy);
      copy->counts_fine = counts_fine;
      copy->counts_new = counts_new;
      std::shared_ptr<Resume> resume = std::make_shared<Resume>();
      resume->out.bytes = written;
      resume->zp.reset(new ZPEncoder(zp, resume->out));
      at.resume = std::move(resume);
      at.end = target;
      at.counts = *counts;
      if (gains)
        at.gains = *gains;
      steps->push_back(std::move(at));
    }
    int more = yenc->encode_slice(zp);
    if (!gray && delay <= done) {
      more |= cbenc->encode_slice(zp);
      more |= crenc->encode_slice(zp);
    }
    done += 1;
    if (!more)
      break;
  }
}

void IWChunkEncoder::end_tally() {
  if (counts) {
    for (IWSliceEncoder *enc : {yenc.get(), crenc.get(), cbenc.get()})
      enc->set_tally(nullptr, 256, 256);
    for (size_t s = counts->size() - 1; s > 0; s--)
      (*counts)[s - 1] += (*counts)[s];
    counts = nullptr;
    if (gains) {
      for (size_t s = gains->size() - 1; s > 0; s--)
        (*gains)[s - 1] += (*gains)[s];
      gains = nullptr;
    }
  }
}

std::vector<unsigned char> IWChunkEncoder::recode(const Step &from, int scale, int fine,
                                                  int new_bucket, std::vector<uint32_t> *at,
                                                  std::vector<double> *with_gains, double *error) {
  if (scale < 128 || scale > 512 || (fine && (fine < 128 || fine > 512)) || new_bucket < 256 ||
      new_bucket > 512)
    G_THROW_AT("(iw_encode) Significance scale must be 128 to 512", tool_file, __LINE__);
  IWChunkEncoder enc(*from.state);
  enc.counts_fine = from.state->counts_fine;
  enc.counts_new = from.state->counts_new;
  std::vector<uint32_t> own;
  enc.counts = at ? at : &own;
  *enc.counts = from.counts;
  enc.gains = with_gains && !from.gains.empty() ? with_gains : nullptr;
  if (enc.gains)
    *enc.gains = from.gains;
  enc.set_scales(scale, fine, new_bucket);
  VectorByteStream out;
  out.bytes = from.resume->out.bytes;
  {
    ZPEncoder zp(*from.resume->zp, out);
    enc.code_steps(zp, out.bytes, from.end, enc.done, scale, fine, new_bucket, nullptr);
    zp.flush();
  }
  enc.end_tally();
  if (error)
    *error = enc.error_change();
  return std::move(out.bytes);
}

// The decoder's red, green and blue each take Y' whole; red takes 1.5 Cr,
// green Cb / 4 and 0.75 Cr, blue 1.75 Cb: errors of the three planes, which
// are independent, add up in the squares of those weights.
double IWChunkEncoder::error_change() const {
  if (gray)
    return yenc->get_error_change();
  return 3 * yenc->get_error_change() + 3.125 * cbenc->get_error_change() +
         2.8125 * crenc->get_error_change();
}

void IWChunkEncoder::count_significant(std::vector<uint32_t> *at, int fine, int new_bucket,
                                       std::vector<double> *with_gains) {
  counts = at;
  if (at)
    at->assign(385, 0);
  gains = at && gray ? with_gains : nullptr;
  if (gains)
    gains->assign(385, 0);
  counts_fine = fine;
  counts_new = new_bucket;
}

std::vector<size_t> IWChunkEncoder::slice_sizes(int n, size_t limit,
                                               std::vector<std::pair<size_t, double>> *curve,
                                               std::vector<double> *errors) {
  std::vector<size_t> sizes;
  VectorByteStream out;
  // The coder writes what it holds just before it settles one more byte.
  if (curve)
    out.on_write = [this, curve](size_t written) { curve->push_back({written + 1, error_change()}); };
  // Written in small blocks, so that the sizes and the curve are fine
  // enough for a budget of a few kilobytes.
  ZPEncoder zp(out, 64);
  for (int k = 0; k < n; k++) {
    int more = yenc->encode_slice(zp);
    if (!gray && delay <= done) {
      more |= cbenc->encode_slice(zp);
      more |= crenc->encode_slice(zp);
    }
    done += 1;
    sizes.push_back(out.bytes.size());
    if (errors)
      errors->push_back(error_change());
    if (!more || out.bytes.size() > limit)
      break;
  }
  zp.flush();
  return sizes;
}

void IWChunkEncoder::plane_runs(size_t limit, int most_delay, PlaneRun &y, PlaneRun &cb,
                                PlaneRun &cr) {
  VectorByteStream yout, cbout, crout;
  ZPEncoder yzp(yout, 1 << 16), cbzp(cbout, 1 << 16), crzp(crout, 1 << 16);
  const uint64_t room = 8 * uint64_t(limit);
  // Chroma weighs as in error_change; gray is luminance alone.
  const double yweight = gray ? 1 : 3;
  bool luma = true, chroma = !gray;
  auto chroma_bits = [&](int k) { return k < 0 ? 0 : cb.bits[size_t(k)] + cr.bits[size_t(k)]; };
  for (int k = 0; luma || chroma; k++) {
    if (luma) {
      luma = yenc->encode_slice(yzp) != 0;
      y.bits.push_back(yzp.bits_coded());
      y.errors.push_back(yweight * yenc->get_error_change());
    }
    if (chroma) {
      chroma = (cbenc->encode_slice(cbzp) | crenc->encode_slice(crzp)) != 0;
      cb.bits.push_back(cbzp.bits_coded());
      cb.errors.push_back(3.125 * cbenc->get_error_change());
      cr.bits.push_back(crzp.bits_coded());
      cr.errors.push_back(2.8125 * crenc->get_error_change());
    }
    const int ky = int(y.bits.size()) - 1, kc = int(cb.bits.size()) - 1;
    // Later chroma slices come after luminance's slice k at any delay.
    if (chroma && y.bits[size_t(std::min(ky, kc))] + chroma_bits(kc) > room)
      chroma = false;
    if (luma && y.bits[size_t(ky)] + chroma_bits(std::min(kc, ky - most_delay)) > room)
      luma = false;
  }
}


int IWChunkEncoder::next_step(ZPEncoder &zp) {
  int more = yenc->encode_slice(zp);
  if (!gray && delay <= done) {
    more |= cbenc->encode_slice(zp);
    more |= crenc->encode_slice(zp);
  }
  done += 1;
  return more;
}

IWChunkEncoder::Kept IWChunkEncoder::keep(const ZPEncoder &zp,
                                          const std::vector<unsigned char> &written,
                                          int first, bool take) {
  const int steps = done, next_serial = serial + 1;
  Kept at;
  at.slices = steps;
  at.state.reset(take ? new IWChunkEncoder(std::move(*this)) : new IWChunkEncoder(*this));
  at.state->serial = next_serial;
  at.resume = std::make_shared<Resume>();
  at.resume->out.bytes = written;
  at.resume->zp.reset(new ZPEncoder(zp, at.resume->out));
  VectorByteStream data;
  data.bytes.reserve(written.size() + 64);
  data.bytes.push_back((unsigned char)(next_serial - 1));
  data.bytes.push_back((unsigned char)(steps - first));
  data.bytes.insert(data.bytes.end(), written.begin(), written.end());
  {
    ZPEncoder end(zp, data);
    end.flush();
  }
  at.chunk = std::move(data.bytes);
  return at;
}

IWChunkEncoder::Kept IWChunkEncoder::extend(const Kept &from, int slices) {
  return extend_from(from, slices, false);
}

IWChunkEncoder::Kept IWChunkEncoder::extend(Kept &&from, int slices) {
  Kept at = extend_from(from, slices, true);
  from.state.reset();
  from.resume.reset();
  return at;
}

IWChunkEncoder::Kept IWChunkEncoder::extend_from(const Kept &from, int slices, bool take) {
  const int first = from.slices - int(from.chunk[1]);
  if (slices <= from.slices || slices - first > 255)
    G_THROW_AT("(iw_encode) Slices per chunk must be 0 to 255", tool_file, __LINE__);
  IWChunkEncoder enc(take ? IWChunkEncoder(std::move(*from.state)) : IWChunkEncoder(*from.state));
  enc.serial -= 1;
  VectorByteStream out;
  out.bytes = from.resume->out.bytes;
  ZPEncoder zp(*from.resume->zp, out);
  // Slices past the last threshold code nothing, as in next_chunk.
  while (enc.done < slices)
    enc.next_step(zp);
  return enc.keep(zp, out.bytes, first, true);
}

std::vector<size_t> IWChunkEncoder::run_keeping(int n, size_t limit, int keep_from, int keep_to,
                                                std::vector<Kept> &kept, int keep_last) {
  std::vector<size_t> sizes;
  VectorByteStream out;
  ZPEncoder zp(out, 1 << 16);
  const int first = done;
  for (int k = 0; k < n; k++) {
    const int more = next_step(zp);
    // Two header bytes, the bits' bytes and about one more to end them.
    sizes.push_back(2 + size_t((zp.bits_coded() + 7) / 8) + 1);
    bool near = false;
    if (keep_last > 0) {
      // The steps to the limit if each costs what the one a band cycle
      // before did, times how much the last cycle grew over the one
      // before it; steps near where the last ten would start are kept.
      auto at = [&](ptrdiff_t i) { return i < 0 ? 0.0 : double(sizes[size_t(i)]); };
      auto cost = [&](ptrdiff_t i) { return at(i) - at(i - 1); };
      const ptrdiff_t k = ptrdiff_t(sizes.size()) - 1;
      const double last = at(k) - at(k - 10), before = at(k - 10) - at(k - 20);
      const double grow = k >= 20 && before > 0 ? std::min(4.0, std::max(1.0, last / before)) : 2.0;
      std::vector<double> ahead;
      double size = at(k);
      int steps = 0;
      while (steps < 40) {
        const ptrdiff_t j = k + 1 + steps;
        const double c = j - 10 <= k ? cost(j - 10) * grow : ahead[size_t(j - 10 - k - 1)] * grow;
        ahead.push_back(c);
        if (size + c > double(limit))
          break;
        size += c;
        steps++;
      }
      // Further off, every fourth: extend codes on from one of them.
      // Without a cycle to go by none: the first steps after the first
      // chunk take little to code again from there, less than a copy of
      // the coder where the run goes on past them.
      near = (steps >= 8 && steps <= 12) || (steps > 12 && steps <= 24 && done % 4 == 0);
    }
    // After the last step this coder is not needed any more: what is kept
    // takes it over.
    const bool ends = k == n - 1 || !more || sizes.back() > limit;
    if (((done >= keep_from && done <= keep_to) || near) && done - first <= 255) {
      if (keep_last > 0 && int(kept.size()) >= keep_last)
        kept.erase(kept.begin());
      kept.push_back(keep(zp, out.bytes, first, ends));
    }
    if (ends)
      break;
  }
  return sizes;
}

IWCoefficients iw_block_rows(const IWCoefficients &coefs, int step) {
  IWCoefficients sub;
  sub.width = coefs.width;
  sub.gray = coefs.gray;
  const size_t row = size_t((coefs.width + 31) / 32) * 1024;
  const int rows = (coefs.height + 31) / 32;
  for (int r = step / 2; r < rows; r += step) {
    sub.height += 32;
    for (auto planes : {std::make_pair(&coefs.y, &sub.y), std::make_pair(&coefs.cb, &sub.cb),
                        std::make_pair(&coefs.cr, &sub.cr)})
      if (!planes.first->empty())
        planes.second->insert(planes.second->end(), planes.first->begin() + ptrdiff_t(r * row),
                              planes.first->begin() + ptrdiff_t((r + 1) * row));
  }
  return sub;
}

std::vector<std::vector<unsigned char>> iw_encode_coefficients(const IWCoefficients &coefs,
                                                              const IWEncodeOptions &opts) {
  check_options(coefs, opts);
  IWChunkEncoder enc(coefs, opts);
  int total = 0;
  for (int n : opts.slices)
    total += n;
  // Slices of 74, 15 and 10 with 10 scaled slices give 99 - 10 = 89, so just the last ten are
  // scaled. With none scaled the position equals the total and is never reached; with more than
  // the total it is negative and scaling starts at once.
  const int scaled_from = total - opts.scaled_slices;
  std::vector<std::vector<unsigned char>> chunks;
  for (int n : opts.slices)
    chunks.push_back(enc.next_chunk(n, scaled_from, opts.significance_scale, opts.fine_detail_scale,
                                    opts.new_bucket_factor));
  return chunks;
}
