#include "GScaler.h"

#include <cstring>
#include <vector>

#include "ByteShuffles.h"
#include "GException.h"


static const char unit_file[] = "..\\source\\GScaler.cpp";

// Row f holds f sixteenths of a pixel difference d, stored at d + 255 because d runs from -255 to
// 255. Halves round up: f = 4 with d = 10 gives (8 + 40) >> 4 = 3, and d = -10 gives -32 >> 4 =
// -2.
int16_t GScaler::interp_delta[16][511];

void GScaler::prepare_interp() {
  static bool done = false;
  if (done)
    return;
  for (int f = 0; f < 16; f++)
    for (int d = -255; d <= 255; d++)
      interp_delta[f][d + 255] = int16_t((8 + f * d) >> 4);
  done = true;
}

// ---- Geometry

void GScaler::set_input_size(int w, int h) {
  in_width = w;
  in_height = h;
  // Coordinates made for the old size no longer hold. Clearing both flags makes the next
  // make_rectangles fall back to default ratios, so explicit ratios have to be set after both
  // sizes.
  vert.made = horz.made = false;
}

void GScaler::set_output_size(int w, int h) {
  out_width = w;
  out_height = h;
  vert.made = horz.made = false;
}

// Prepares one axis: an output pixel advances by len / out sixteenths of a reduced pixel. numer
// must be positive, since it is the divisor.
void GScaler::Coords::make(int inmax, int outmax, int in, int numer) {
  // The walk adds len / out per output pixel; its closed form multiplies, so
  // the products must stay in 64 bits for every entry of the output.
  int64_t l = 16 * int64_t(in);
  // Dividing the bound keeps the test itself from overflowing; passing it means outmax * len +
  // numer fits in 64 bits.
  if (outmax > 0 && l > (INT64_MAX - numer) / outmax)
    G_THROW_AT("Assertion failed", unit_file, 136);
  len = l;
  out = numer;
  // Half a step, rounded, less half a pixel, so that pixel centres line up. With in = 2 and numer
  // = 1, len is 32 and beg is 33 / 2 - 8 = 8, midway between input pixels 0 and 1; at equal size
  // beg is 0.
  beg = (len + out) / (2 * out) - 8;
  limit = 16 * (int64_t(inmax) - 1);
  made = true;
}

// Two zeros take the ratio from the sizes; a single zero or a negative value throws.
void GScaler::set_horz_ratio(int numer, int denom) {
  if (in_width <= 0 || in_height <= 0 || out_width <= 0 || out_height <= 0)
    G_THROW_AT("GScaler input_size and output_size are still undefined.", unit_file, 144);
  if (numer == 0 && denom == 0) {
    numer = out_width;
    denom = in_width;
  } else if (numer <= 0 || denom <= 0) {
    G_THROW_AT("GScaler ratios must be both null or both positive", unit_file, 150);
  }
  x_shift = 0;
  red_width = in_width;
  // Halves the input until interpolation has at most a 2:1 reduction left. For 1/5, numer goes 1,
  // 2, 4 and x_shift ends at 2; exactly 1/2 is not reduced at all. The 64-bit product avoids
  // overflow in the test, and numer stays below denom when it doubles.
  while (2 * int64_t(numer) < denom) {
    x_shift += 1;
    // Rounding up keeps a partly filled last box: a width of 101 becomes 51, then 26.
    red_width = (red_width + 1) >> 1;
    numer <<= 1;
  }
  horz.make(red_width, out_width, denom, numer);
}

void GScaler::set_vert_ratio(int numer, int denom) {
  if (in_width <= 0 || in_height <= 0 || out_width <= 0 || out_height <= 0)
    G_THROW_AT("GScaler input_size and output_size are still undefined.", unit_file, 169);
  if (numer == 0 && denom == 0) {
    numer = out_height;
    denom = in_height;
  } else if (numer <= 0 || denom <= 0) {
    G_THROW_AT("GScaler ratios must be both null or both positive", unit_file, 175);
  }
  y_shift = 0;
  red_height = in_height;
  while (2 * int64_t(numer) < denom) {
    y_shift += 1;
    red_height = (red_height + 1) >> 1;
    numer <<= 1;
  }
  vert.make(red_height, out_height, denom, numer);
}

static inline int clampi(int v, int lo, int hi) { return v < lo ? lo : (v > hi ? hi : v); }

void GScaler::make_rectangles(const GRect &desired, GRect &red, GRect &inp) {
  if (desired.xmin < 0 || desired.ymin < 0 || desired.xmax > out_width ||
      desired.ymax > out_height)
    G_THROW_AT("Desired output exceeds full image output rect", unit_file, 196);
  // Ratios are made on demand here, before the coordinate lookups below, which depend on them.
  if (!vert.made)
    set_vert_ratio(0, 0);
  if (!horz.made)
    set_horz_ratio(0, 0);
  // An empty desired rectangle may name a column just past the output; keep
  // the lookups on real entries.
  int x0 = clampi(desired.xmin, 0, out_width - 1), x1 = clampi(desired.xmax - 1, 0, out_width - 1);
  int y0 = clampi(desired.ymin, 0, out_height - 1), y1 = clampi(desired.ymax - 1, 0, out_height - 1);
  // The reduced area must hold both neighbours of each position. A column at 40, that is 2.5
  // pixels, gives xmin = 2 and xmax = (55 >> 4) + 1 = 4, so columns 2 and 3 are kept.
  red.xmin = horz.coord(x0) >> 4;
  red.ymin = vert.coord(y0) >> 4;
  red.xmax = (horz.coord(x1) + 15) >> 4;
  red.ymax = (vert.coord(y1) + 15) >> 4;
  red.xmin = red.xmin > 0 ? red.xmin : 0;
  red.xmax = red.xmax + 1 < red_width ? red.xmax + 1 : red_width;
  red.ymin = red.ymin > 0 ? red.ymin : 0;
  red.ymax = red.ymax + 1 < red_height ? red.ymax + 1 : red_height;
  // Back to input pixels. The clip to in_width matters because reduced sizes were rounded up: 26
  // boxes of 4 would end at 104 in an input 101 wide.
  inp.xmin = red.xmin << x_shift;
  inp.xmin = inp.xmin > 0 ? inp.xmin : 0;
  inp.xmax = red.xmax << x_shift;
  inp.xmax = inp.xmax < in_width ? inp.xmax : in_width;
  inp.ymin = red.ymin << y_shift;
  inp.ymin = inp.ymin > 0 ? inp.ymin : 0;
  inp.ymax = red.ymax << y_shift;
  inp.ymax = inp.ymax < in_height ? inp.ymax : in_height;
}

GRect GScaler::get_input_rect(const GRect &desired) {
  GRect red, inp;
  make_rectangles(desired, red, inp);
  return inp;
}

namespace {

// Coordinates of the desired window only: full tables would be as long as the
// whole output, which can be far larger than the part being rendered.
template <class C> std::vector<int> window(const C &coords, int lo, int hi) {
  // An empty or reversed range gives an empty table, so the horizontal loops write nothing.
  std::vector<int> v(hi > lo ? size_t(hi - lo) : 0);
  for (int i = lo; i < hi; i++)
    v[size_t(i - lo)] = coords.coord(i);
  return v;
}

// The two-line cache of reduced lines: consecutive output rows mostly ask for
// the lines they asked for before, so each reduced line is computed once.
template <class Pixel> struct LineCache {
  // p2 and l2 are the buffer filled last and its line number, p1 and l1 the one before. The value
  // -1 marks an empty slot and cannot match, as callers clamp fy into the reduced area first.
  std::vector<Pixel> store;
  Pixel *p1, *p2;
  int l1 = -1, l2 = -1;
  explicit LineCache(int w) : store(2 * size_t(w > 0 ? w : 0) + 1) {
    p1 = store.data();
    p2 = p1 + (w > 0 ? w : 0);
  }
  // The buffer for line fy; true when it has just been recycled for fy and
  // must be filled.
  bool lookup(int fy, Pixel *&buf) {
    if (fy == l2) {
      buf = p2;
      return false;
    }
    if (fy == l1) {
      buf = p1;
      return false;
    }
    // The older buffer is recycled. A lower line just found in p2, or just filled, becomes p1 when
    // the upper line misses, so both pointers stay valid for the output row.
    Pixel *t = p1;
    p1 = p2;
    l1 = l2;
    p2 = t;
    l2 = fy;
    buf = p2;
    return true;
  }
};

// ---- The horizontal step of the pixmap scaler in 16-byte vectors
//
// Where the column rule repeats, every P output pixels advancing Q input
// pixels (an enlargement by a whole or simple factor: the background of a
// page at full resolution), a run of output bytes takes its two
// interpolated bytes from a window of at most 16 input bytes at positions
// that repeat too. The shuffles that pick them are worked out once per
// scaling; a row then costs a load, two shuffles and the arithmetic of the
// scalar rule per 16 bytes. The scalar loop stays the definition and does
// the rows' ends.
#ifdef YALO_SSSE3

class PeriodicColumns {
public:
  // cols: the entries of the output window; base: added to an entry's
  // pixel to find it in the interpolated line.
  PeriodicColumns(const std::vector<int> &cols, int base) {
    if (!yalo_has_ssse3)
      return;
    const int n = int(cols.size());
    for (int p = 1; p <= 16 && !blocks; p++) {
      const int step = n > p ? cols[p] - cols[0] : 0;
      if (step <= 0 || step % 16)
        continue;
      // The entries repeat up to `steady` (the last ones are clamped).
      int steady = p;
      while (steady < n && cols[steady] - cols[steady - p] == step)
        steady++;
      int bytes = 3 * p;  // one period; the block is the first multiple of 16
      while (bytes % 16)
        bytes += 3 * p;
      const int px = bytes / 3;
      if (steady < 2 * px || bytes / 16 > max_vectors)
        continue;
      if (make(cols, base, bytes / 16, px))
        blocks = (steady - px) / px + 1, block_pixels = px, advance = (px / p) * (step / 16);
    }
  }
  // Output pixels made by run(); the rest, from there on, by the scalar rule.
  int pixels() const { return blocks * block_pixels; }
  // line: the interpolated line (3 bytes a pixel, 16 readable bytes past
  // any pixel it names); out: the output row.
  YALO_SSSE3_TARGET void run(const unsigned char *line, unsigned char *out) const {
    const __m128i zero = _mm_setzero_si128(), eight = _mm_set1_epi16(8);
    const unsigned char *in = line + first;
    for (int b = 0; b < blocks; b++, in += 3 * advance) {
      for (int v = 0; v < vectors; v++, out += 16) {
        const Vector &k = vec[v];
        const __m128i w = _mm_loadu_si128(reinterpret_cast<const __m128i *>(in + k.window));
        const __m128i lo = _mm_shuffle_epi8(w, k.lo), hi = _mm_shuffle_epi8(w, k.hi);
        const __m128i l0 = _mm_unpacklo_epi8(lo, zero), l1 = _mm_unpackhi_epi8(lo, zero);
        const __m128i d0 = _mm_sub_epi16(_mm_unpacklo_epi8(hi, zero), l0);
        const __m128i d1 = _mm_sub_epi16(_mm_unpackhi_epi8(hi, zero), l1);
        const __m128i r0 = _mm_add_epi16(l0, _mm_srai_epi16(_mm_add_epi16(_mm_mullo_epi16(d0, k.f0), eight), 4));
        const __m128i r1 = _mm_add_epi16(l1, _mm_srai_epi16(_mm_add_epi16(_mm_mullo_epi16(d1, k.f1), eight), 4));
        // Each result lies between its two bytes: saturation never acts.
        _mm_storeu_si128(reinterpret_cast<__m128i *>(out), _mm_packus_epi16(r0, r1));
      }
    }
  }

private:
  static const int max_vectors = 16;
  struct Vector {
    int window;       // the first input byte read, from the block's first
    __m128i lo, hi;   // which bytes of the window each output byte takes
    __m128i f0, f1;   // the fractions, as 16-bit lanes
  };
  Vector vec[max_vectors];
  // The shuffles of one block of px pixels in nv vectors; false when some
  // vector reaches past its 16-byte window.
  bool make(const std::vector<int> &cols, int base, int nv, int px) {
    const int start = 3 * ((cols[0] >> 4) + base);
    for (int v = 0; v < nv; v++) {
      alignas(16) unsigned char lo[16], hi[16];
      alignas(16) int16_t f[16];
      const int window = 3 * ((cols[(16 * v) / 3] >> 4) + base) - start;
      for (int t = 0; t < 16; t++) {
        const int k = 16 * v + t, j = k / 3;
        if (j >= px)
          return false;
        const int at = 3 * ((cols[j] >> 4) + base) + k % 3 - start - window;
        if (at < 0 || at + 3 > 15)
          return false;
        lo[t] = (unsigned char)at;
        hi[t] = (unsigned char)(at + 3);
        f[t] = int16_t(cols[j] & 15);
      }
      vec[v].window = window;
      vec[v].lo = _mm_load_si128(reinterpret_cast<const __m128i *>(lo));
      vec[v].hi = _mm_load_si128(reinterpret_cast<const __m128i *>(hi));
      vec[v].f0 = _mm_load_si128(reinterpret_cast<const __m128i *>(f));
      vec[v].f1 = _mm_load_si128(reinterpret_cast<const __m128i *>(f + 8));
    }
    vectors = nv;
    first = start;
    return true;
  }
  int vectors = 0, first = 0;
  int blocks = 0, block_pixels = 0, advance = 0;
};

// Columns that do not repeat (a reduction, or a ratio without a short
// period), four output pixels a step: each pixel's two input pixels come
// in one 64-bit load, and the scalar rule's arithmetic runs in 16-bit
// lanes. From output pixel `from` on, while a 16-byte store stays inside
// the row; pixels() says where that stops. Where each pixel's bytes start
// and its fraction, in the lanes it is used in, are worked out once per
// scaling: every row reads them alike.
class AnyColumns {
public:
  AnyColumns(const std::vector<int> &cols, int base, size_t from) : first(from), last(from) {
    if (!yalo_has_ssse3)
      return;
    const size_t n = cols.size();
    while (last + 6 <= n)
      last += 4;
    at.resize(last - first);
    fractions.resize(4 * (last - first));
    for (size_t k = 0; k < at.size(); k++) {
      at[k] = 3 * ((cols[first + k] >> 4) + base);
      for (int lane = 0; lane < 4; lane++)
        fractions[4 * k + size_t(lane)] = int16_t(cols[first + k] & 15);
    }
  }
  // Output pixels made by run(), counted from the row's first.
  size_t pixels() const { return last; }
  YALO_SSSE3_TARGET void run(const unsigned char *line, unsigned char *out) const {
    const __m128i eight = _mm_set1_epi16(8);
    // Each pixel's eight bytes from its first: its three bytes and the next
    // pixel's three, widened to 16-bit lanes (the fourth lane of each zero),
    // for two pixels at a time.
    const char Z = -1;
    const __m128i low = _mm_setr_epi8(0, Z, 1, Z, 2, Z, Z, Z, 8, Z, 9, Z, 10, Z, Z, Z);
    const __m128i high = _mm_setr_epi8(3, Z, 4, Z, 5, Z, Z, Z, 11, Z, 12, Z, 13, Z, Z, Z);
    // The three bytes of each of the four pixels, together.
    const __m128i pack = _mm_setr_epi8(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1);
    const int *a = at.data();
    const int16_t *f = fractions.data();
    unsigned char *o = out + 3 * first;
    for (size_t k = 0; k < at.size(); k += 4, a += 4, f += 16, o += 12) {
      long long v[4];
      for (int i = 0; i < 4; i++)
        std::memcpy(&v[i], line + a[i], 8);
      const __m128i v01 = _mm_set_epi64x(v[1], v[0]), v23 = _mm_set_epi64x(v[3], v[2]);
      const __m128i l0 = _mm_shuffle_epi8(v01, low), l1 = _mm_shuffle_epi8(v23, low);
      const __m128i d0 = _mm_sub_epi16(_mm_shuffle_epi8(v01, high), l0);
      const __m128i d1 = _mm_sub_epi16(_mm_shuffle_epi8(v23, high), l1);
      const __m128i f0 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(f));
      const __m128i f1 = _mm_loadu_si128(reinterpret_cast<const __m128i *>(f + 8));
      const __m128i r0 = _mm_add_epi16(l0, _mm_srai_epi16(_mm_add_epi16(_mm_mullo_epi16(d0, f0), eight), 4));
      const __m128i r1 = _mm_add_epi16(l1, _mm_srai_epi16(_mm_add_epi16(_mm_mullo_epi16(d1, f1), eight), 4));
      // Each result lies between its two bytes: saturation never acts.
      _mm_storeu_si128(reinterpret_cast<__m128i *>(o), _mm_shuffle_epi8(_mm_packus_epi16(r0, r1), pack));
    }
  }

private:
  const size_t first;
  size_t last;
  std::vector<int> at;
  std::vector<int16_t> fractions;  // four lanes a pixel
};
#else
// Without the shuffles every pixel takes the scalar rule.
class PeriodicColumns {
public:
  PeriodicColumns(const std::vector<int> &, int) {}
  int pixels() const { return 0; }
  void run(const unsigned char *, unsigned char *) const {}
};
class AnyColumns {
public:
  AnyColumns(const std::vector<int> &, int, size_t from) : first(from) {}
  size_t pixels() const { return first; }
  void run(const unsigned char *, unsigned char *) const {}

private:
  const size_t first;
};
#endif

// Average of n values summed in sum over a box of 2^s pixels.
inline unsigned char box_average(uint64_t sum, uint64_t n, int s) {
  // A full box divides by shifting, with half the divisor added to round. A shift of 0 is handled
  // apart because s - 1 would be negative.
  if (s < 63 && n == (uint64_t(1) << s))
    return (unsigned char)(s ? (sum + (uint64_t(1) << (s - 1))) >> s : sum);
  // Boxes cut off by the image edge hold fewer values: a sum of 10 over 3 pixels gives 11 / 3 = 3.
  return (unsigned char)((sum + n / 2) / n);
}

}  // namespace

// ---- GBitmapScaler

void GBitmapScaler::scale(const GRect &provided, const GBitmap &input, const GRect &desired,
                          GBitmap &output) {
  GRect red, inp;
  make_rectangles(desired, red, inp);
  // provided says where input lies in the full image. It must match the buffer's size and cover
  // the whole input area computed above, or the row and column offsets below would leave the
  // buffer.
  if (provided.width() != int(input.columns()) || provided.height() != int(input.rows()))
    G_THROW_AT("Input pixmap does not match input rectangle", unit_file, 342);
  if (provided.xmin > inp.xmin || provided.ymin > inp.ymin || provided.xmax < inp.xmax ||
      provided.ymax < inp.ymax)
    G_THROW_AT("Provided input pixmap is too small", unit_file, 347);
  if (int(output.columns()) != desired.width() || int(output.rows()) != desired.height())
    output.init(desired.height(), desired.width(), 0);
  output.set_grays(256);
  prepare_interp();

  const int bufw = red.width();
  // One extra entry on each side of the line lets the horizontal step read p[0] and p[1] without
  // edge tests.
  std::vector<unsigned char> lbuffer(size_t(bufw > 0 ? bufw : 0) + 2, 0);
  LineCache<unsigned char> cache(bufw);
  unsigned char conv[256];
  {
    int g = int(input.get_grays()) - 1;
    // Stretches the input's gray levels to 0..255, rounded: with 4 levels g is 3, and level 1
    // becomes (255 + 1) / 3 = 85. Values above g saturate at 255.
    for (int i = 0; i < 256; i++)
      conv[i] = (unsigned char)(i > g ? 255 : (255 * i + g / 2) / g);
  }
  const int xs = x_shift, ys = y_shift;

  auto get_line = [&](int fy) -> const unsigned char * {
    // Repeats the edge line when a neighbour falls outside the reduced area, as at the top and
    // bottom of the image.
    fy = fy < red.ymin ? red.ymin : (fy >= red.ymax ? red.ymax - 1 : fy);
    unsigned char *buf;
    if (!cache.lookup(fy, buf))
      return buf;
    if (xs == 0 && ys == 0) {
      const unsigned char *row = input[fy - provided.ymin] + (red.xmin - provided.xmin);
      for (int i = 0; i < bufw; i++)
        buf[i] = conv[row[i]];
      return buf;
    }
    // The input pixels behind reduced line fy, clipped and then moved to buffer coordinates. Since
    // provided starts no later than the needed area, clipping leaves the left edge on a box
    // boundary and shortens only boxes at the far edges.
    GRect line(red.xmin << xs, fy << ys, (red.xmax - red.xmin) << xs, 1 << ys);
    line.intersect(line, provided);
    line.translate(-provided.xmin, -provided.ymin);
    const int boxw = 1 << xs;
    const int rows = line.height() < (1 << ys) ? line.height() : (1 << ys);
    unsigned char *dst = buf;
    for (int x = line.xmin; x < line.xmax; x += boxw) {
      int xe = x + boxw < line.xmax ? x + boxw : line.xmax;
      uint64_t sum = 0;
      for (int r = 0; r < rows; r++) {
        const unsigned char *row = input[line.ymin + r];
        for (int c = x; c < xe; c++)
          sum += conv[row[c]];
      }
      *dst++ = box_average(sum, uint64_t(rows) * uint64_t(xe - x), xs + ys);
    }
    return buf;
  };

  std::vector<int> cols = window(horz, desired.xmin, desired.xmax);
  for (int y = desired.ymin; y < desired.ymax; y++) {
    const int fy = vert.coord(y);
    const unsigned char *lower = get_line(fy >> 4);
    const unsigned char *upper = get_line((fy >> 4) + 1);
    // Pointing at the middle of the table row lets the signed difference be the index.
    const int16_t *dv = interp_delta[fy & 15] + 255;
    unsigned char *b = lbuffer.data();
    for (int i = 0; i < bufw; i++)
      b[i + 1] = (unsigned char)(lower[i] + dv[upper[i] - lower[i]]);
    // Enlarging gives negative positions at the left edge. At four times the size the first is -6,
    // so n >> 4 is -1 and p[0] is this copy; blending it with b[1] yields the edge pixel itself.
    b[0] = b[1];
    unsigned char *out = output[y - desired.ymin];
    const int base = 1 - red.xmin;
    for (size_t j = 0; j < cols.size(); j++) {
      const int n = cols[j];
      // At the last reduced column p[1] may be the spare entry at the right; a fraction of 0 then
      // gives it no weight.
      const unsigned char *p = b + (n >> 4) + base;
      const int a = p[0];
      out[j] = (unsigned char)(a + interp_delta[n & 15][p[1] - a + 255]);
    }
  }
}

// ---- GPixmapScaler

namespace {
// One output row from its two input lines: the lines interpolated by the
// row's fraction, then the columns. Worked out once per scaling.
class Columns {
public:
  template <class C>
  Columns(const C &horz, const GRect &desired, const GRect &red)
      : cols(window(horz, desired.xmin, desired.xmax)), base(1 - red.xmin), bufw(red.width()),
        periodic(cols, base), vector_pixels(size_t(periodic.pixels())),
        any(cols, base, vector_pixels) {}

  // lbuffer: bufw + 8 pixels of scratch.
  void row(const GPixel *lower, const GPixel *upper, int f, GPixel *lbuffer, GPixel *out) const {
    // The interpolation steps are those of interp_delta, computed: all
    // three channels alike, so the line is one run of bytes.
    GPixel *b = lbuffer;
    {
      const unsigned char *__restrict lo = reinterpret_cast<const unsigned char *>(lower);
      const unsigned char *__restrict up = reinterpret_cast<const unsigned char *>(upper);
      unsigned char *__restrict d = reinterpret_cast<unsigned char *>(b + 1);
      // In a local: the bytes stored could otherwise be the member's.
      const int n = 3 * bufw;
      for (int i = 0; i < n; i++)
        d[i] = (unsigned char)(lo[i] + ((8 + f * (up[i] - lo[i])) >> 4));
    }
    b[0] = b[1];
    if (vector_pixels)
      periodic.run(reinterpret_cast<const unsigned char *>(b), reinterpret_cast<unsigned char *>(out));
    any.run(reinterpret_cast<const unsigned char *>(b), reinterpret_cast<unsigned char *>(out));
    for (size_t j = any.pixels(); j < cols.size(); j++) {
      const int n = cols[j];
      const GPixel *p = b + (n >> 4) + base;
      const int g = n & 15;
      out[j].b = (unsigned char)(p[0].b + ((8 + g * (p[1].b - p[0].b)) >> 4));
      out[j].g = (unsigned char)(p[0].g + ((8 + g * (p[1].g - p[0].g)) >> 4));
      out[j].r = (unsigned char)(p[0].r + ((8 + g * (p[1].r - p[0].r)) >> 4));
    }
  }

private:
  const std::vector<int> cols;
  const int base, bufw;
  const PeriodicColumns periodic;
  const size_t vector_pixels;
  const AnyColumns any;
};

// The input must cover what the output reads.
void check_provided(const GRect &provided, const GRect &inp) {
  if (provided.xmin > inp.xmin || provided.ymin > inp.ymin || provided.xmax < inp.xmax ||
      provided.ymax < inp.ymax)
    G_THROW_AT("Provided input pixmap is too small", unit_file, 548);
}

// And the output pixmap takes the desired size.
void check_and_size(const GRect &provided, const GRect &inp, const GRect &desired, GPixmap &output) {
  check_provided(provided, inp);
  if (int(output.columns()) != desired.width() || int(output.rows()) != desired.height())
    output.init(desired.height(), desired.width());
}
}  // namespace

void GPixmapScaler::scale(const GRect &provided, const GPixmap &input, const GRect &desired,
                          GPixmap &output) {
  GRect red, inp;
  make_rectangles(desired, red, inp);
  if (provided.width() != int(input.columns()) || provided.height() != int(input.rows()))
    G_THROW_AT("Input pixmap does not match input rectangle", unit_file, 543);
  check_and_size(provided, inp, desired, output);
  prepare_interp();

  const int bufw = red.width();
  // Six pixels of room at the end: the vector step reads 16 bytes from a
  // pixel it names.
  std::vector<GPixel> lbuffer(size_t(bufw > 0 ? bufw : 0) + 8, GPixel{0, 0, 0});
  const int xs = x_shift, ys = y_shift;
  const bool reduce = xs != 0 || ys != 0;
  LineCache<GPixel> cache(reduce ? bufw : 0);

  auto get_line = [&](int fy) -> const GPixel * {
    fy = fy < red.ymin ? red.ymin : (fy >= red.ymax ? red.ymax - 1 : fy);
    GPixel *buf;
    if (!cache.lookup(fy, buf))
      return buf;
    GRect line(red.xmin << xs, fy << ys, (red.xmax - red.xmin) << xs, 1 << ys);
    line.intersect(line, provided);
    line.translate(-provided.xmin, -provided.ymin);
    const int boxw = 1 << xs;
    const int rows = line.height() < (1 << ys) ? line.height() : (1 << ys);
    GPixel *dst = buf;
    for (int x = line.xmin; x < line.xmax; x += boxw) {
      int xe = x + boxw < line.xmax ? x + boxw : line.xmax;
      uint64_t sb = 0, sg = 0, sr = 0;
      for (int r = 0; r < rows; r++) {
        const GPixel *row = input[line.ymin + r];
        for (int c = x; c < xe; c++) {
          sb += row[c].b;
          sg += row[c].g;
          sr += row[c].r;
        }
      }
      uint64_t n = uint64_t(rows) * uint64_t(xe - x);
      dst->b = box_average(sb, n, xs + ys);
      dst->g = box_average(sg, n, xs + ys);
      dst->r = box_average(sr, n, xs + ys);
      dst++;
    }
    return buf;
  };

  const Columns columns(horz, desired, red);
  for (int y = desired.ymin; y < desired.ymax; y++) {
    const int fy = vert.coord(y);
    const GPixel *lower, *upper;
    if (reduce) {
      lower = get_line(fy >> 4);
      upper = get_line((fy >> 4) + 1);
    } else {
      int l = fy >> 4 > red.ymin ? fy >> 4 : red.ymin;
      int u = (fy >> 4) + 1 < red.ymax - 1 ? (fy >> 4) + 1 : red.ymax - 1;
      lower = input[l - provided.ymin] + (red.xmin - provided.xmin);
      upper = input[u - provided.ymin] + (red.xmin - provided.xmin);
    }
    columns.row(lower, upper, fy & 15, lbuffer.data(), output[y - desired.ymin]);
  }
}

bool GPixmapScaler::scales_rows_from_top() {
  // An unset ratio becomes output over input now, as on first use.
  if (!vert.made)
    set_vert_ratio(0, 0);
  if (!horz.made)
    set_horz_ratio(0, 0);
  return x_shift == 0 && y_shift == 0;
}

void GPixmapScaler::scale_from_top(const GRect &provided, const RowWalk &walk,
                                   const GRect &desired, GPixmap &output) {
  GRect red, inp;
  make_rectangles(desired, red, inp);
  if (!scales_rows_from_top())
    G_THROW_AT("Input rows cannot be scaled as they come", unit_file, __LINE__);
  check_and_size(provided, inp, desired, output);
  scale_from_top(provided, walk, desired, [&](int y) { return output[y]; });
}

void GPixmapScaler::scale_from_top(const GRect &provided, const RowWalk &walk,
                                   const GRect &desired, const std::function<GPixel *(int)> &out) {
  GRect red, inp;
  make_rectangles(desired, red, inp);
  if (!scales_rows_from_top())
    G_THROW_AT("Input rows cannot be scaled as they come", unit_file, __LINE__);
  check_provided(provided, inp);
  prepare_interp();
  const int pw = provided.width();
  std::vector<GPixel> lbuffer(size_t(red.width() > 0 ? red.width() : 0) + 8, GPixel{0, 0, 0});
  const Columns columns(horz, desired, red);
  // An output row reads two neighbouring input rows and is made as soon as
  // the lower one is in, before the next row is placed: a ring of two would
  // hold them, four leaves room.
  const int ring_rows = 4;
  std::vector<GPixel> ring(size_t(ring_rows) * size_t(pw > 0 ? pw : 0));
  auto slot = [&](int y) { return ring.data() + size_t((y - provided.ymin) % ring_rows) * size_t(pw); };
  int next = desired.ymax - 1;  // the next output row, going down
  // Makes every output row whose input rows are all in, rows from `lowest`
  // up (input coordinates).
  auto make = [&](int lowest) {
    for (; next >= desired.ymin; next--) {
      const int fy = vert.coord(next);
      const int l = fy >> 4 > red.ymin ? fy >> 4 : red.ymin;
      const int u = (fy >> 4) + 1 < red.ymax - 1 ? (fy >> 4) + 1 : red.ymax - 1;
      if (l < lowest)
        return;
      columns.row(slot(l) + (red.xmin - provided.xmin), slot(u) + (red.xmin - provided.xmin),
                  fy & 15, lbuffer.data(), out(next - desired.ymin));
    }
  };
  walk([&](int y) {
    const int row = y + provided.ymin;
    if (row + 1 < provided.ymax)
      make(row + 1);
    return slot(row);
  });
  make(provided.ymin);
}
