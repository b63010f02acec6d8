#include "GPixmap.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "GBitmap.h"
#include "GException.h"
#include "ByteShuffles.h"
#include "GOS.h"


static const char unit_file[] = "..\\source\\GPixmap.cpp";

// ---- construction

GPixmap::GPixmap(int nrows, int ncolumns, const GPixel *filler) { init(nrows, ncolumns, filler); }

// The base is default-constructed, so only the size and pixels are taken from ref. init() starts
// by releasing the old buffer, so pixels_data must already be null when it runs.
GPixmap::GPixmap(const GPixmap &ref) : GPEnabled() { init(ref); }

// Pixels live in a GOS buffer: a page-sized pixmap then faults in a few
// huge pages at a time rather than thousands of small ones.
static GPixel *new_pixels(size_t n) {
  return static_cast<GPixel *>(GOS::get_buffer(n * sizeof(GPixel)));
}

// n must be the count given to new_pixels(): on Linux the size decides whether the buffer is
// unmapped or deleted. At three bytes a pixel, 400 by 400 (480000 bytes) lies below the
// 524288-byte limit and 500 by 500 lies above it.
static void delete_pixels(GPixel *p, size_t n) { GOS::release_buffer(p, n * sizeof(GPixel)); }

GPixmap::~GPixmap() { delete_pixels(pixels_data, size_t(nrows) * size_t(ncolumns)); }

void GPixmap::init(int rows, int columns, const GPixel *filler) {
  // The sizes live in 16-bit fields: refuse what they cannot hold before
  // anything is freed or allocated.
  if (rows < 0 || columns < 0 || rows > 0xFFFF || columns > 0xFFFF)
    G_THROW_AT("(GPixmap::init) Image size exceeds the limits of a pixmap", unit_file, 130);
  // This must come before nrows and ncolumns change, since the old sizes tell how the old buffer
  // was obtained.
  delete_pixels(pixels_data, size_t(nrows) * size_t(ncolumns));
  // Cleared before the allocation below, so that if it throws, the destructor finds null rather
  // than a buffer already released.
  pixels = pixels_data = nullptr;
  nrows = uint16_t(rows);
  ncolumns = uint16_t(columns);
  nrowsize = uint16_t(columns);
  const size_t npixels = size_t(rows) * size_t(columns);
  if (npixels > 0) {
    pixels = pixels_data = new_pixels(npixels);
    // filler is read after the old buffer has gone, so it must not point into this pixmap. Without
    // a filler the pixels hold no defined colour and the caller has to write them all.
    if (filler)
      for (size_t i = 0; i < npixels; i++)
        pixels[i] = *filler;
  }
}

void GPixmap::init(const GPixmap &ref) {
  if (&ref == this)
    return;
  init(int(ref.nrows), int(ref.ncolumns), nullptr);
  // Copied row by row because each side steps by its own nrowsize.
  for (int y = 0; y < int(nrows); y++)
    std::memcpy(pixels + size_t(y) * nrowsize, ref.pixels + size_t(y) * ref.nrowsize,
                sizeof(GPixel) * ncolumns);
}

// ---- colour correction

namespace {

// Guards both cached_gamma and gamma_cache, which must always be read and changed as a pair.
std::mutex gamma_lock;
double cached_gamma = -1.0;  // no valid gamma: the first use builds the table
unsigned char gamma_cache[256];

bool is_identity_gamma(double gamma) { return gamma > 0.999 && gamma < 1.001; }

void build_gamma_table(double gamma, unsigned char table[256]) {
  // Written as a negated range test so that a NaN, which fails every comparison, is refused too.
  // Nothing has been written to table at this point.
  if (!(gamma >= 0.1 && gamma <= 10.0))
    G_THROW_AT("(GPixmap::color_correct) Illegal parameter", unit_file, 460);
  if (is_identity_gamma(gamma)) {
    for (int i = 0; i < 256; i++)
      table[i] = (unsigned char)i;
    return;
  }
  // k is 1/255, which scales i to the range 0 to 1 for the power; adding 0.5 before floor rounds
  // to nearest. With gamma 2, entry 64 is 255 * sqrt(64/255) = 127.75, stored as 128.
  const double k = 0.00392156862745098;
  const double e = 1.0 / gamma;
  for (int i = 0; i < 256; i++)
    table[i] = (unsigned char)(int)std::floor(255.0 * std::pow(i * k, e) + 0.5);
}

// Copies the cached table for gamma, building it first if the cache holds
// another gamma. A failed build leaves the cache as it was.
void cached_gamma_table(double gamma, unsigned char table[256]) {
  // Held through the final copy as well, so another thread cannot replace the table halfway
  // through it. Callers then work from their own copy without the lock.
  std::lock_guard<std::mutex> guard(gamma_lock);
  if (gamma != cached_gamma) {
    unsigned char fresh[256];
    build_gamma_table(gamma, fresh);
    std::memcpy(gamma_cache, fresh, 256);
    cached_gamma = gamma;
  }
  std::memcpy(table, gamma_cache, 256);
}

}  // namespace

void GPixmap::color_correction_table(double gamma, unsigned char table[256]) {
  // Answered here without touching the lock or displacing the gamma now in the cache.
  if (is_identity_gamma(gamma)) {
    for (int i = 0; i < 256; i++)
      table[i] = (unsigned char)i;
    return;
  }
  cached_gamma_table(gamma, table);
}

void GPixmap::color_correct(double gamma) {
  if (is_identity_gamma(gamma))
    return;
  unsigned char table[256];
  cached_gamma_table(gamma, table);
  for (int y = 0; y < int(nrows); y++) {
    GPixel *p = pixels + size_t(y) * nrowsize;
    for (int x = 0; x < int(ncolumns); x++, p++) {
      p->b = table[p->b];
      p->g = table[p->g];
      p->r = table[p->r];
    }
  }
}

// ---- stencil

#ifdef YALO_SSSE3
// Five pixels a shuffle: 16 bytes are read and written from each fifth
// pixel, the sixteenth byte rewritten by the next step; while six pixels are
// left, nothing past the rows is touched.
YALO_SSSE3_TARGET static int rgb_row_ssse3(const unsigned char *p, unsigned char *q, int n) {
  const __m128i swap = _mm_setr_epi8(2, 1, 0, 5, 4, 3, 8, 7, 6, 11, 10, 9, 14, 13, 12, 15);
  int x = 0;
  for (; x + 6 <= n; x += 5)
    _mm_storeu_si128(reinterpret_cast<__m128i *>(q + 3 * x),
                     _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 3 * x)), swap));
  return x;
}
// Pixels x of a row whose mask byte is set take enlarged[x]; paper keeps
// the row's own. Sixteen at a time while sixteen are left.
YALO_SSSE3_TARGET static void stencil_row_ssse3(const unsigned char *m, const GPixel *enlarged,
                                             GPixel *row, int n) {
  // Mask byte i spread over the three bytes of pixel i, for the three
  // 16-byte thirds of 16 pixels.
  const __m128i spread0 = _mm_setr_epi8(0, 0, 0, 1, 1, 1, 2, 2, 2, 3, 3, 3, 4, 4, 4, 5);
  const __m128i spread1 = _mm_setr_epi8(5, 5, 6, 6, 6, 7, 7, 7, 8, 8, 8, 9, 9, 9, 10, 10);
  const __m128i spread2 = _mm_setr_epi8(10, 11, 11, 11, 12, 12, 12, 13, 13, 13, 14, 14, 14, 15, 15, 15);
  const __m128i zero = _mm_setzero_si128();
  unsigned char *out = reinterpret_cast<unsigned char *>(row);
  const unsigned char *in = reinterpret_cast<const unsigned char *>(enlarged);
  int x = 0;
  for (; x + 16 <= n; x += 16) {
    const __m128i ink = _mm_cmpeq_epi8(_mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(m + x)), zero), zero);
    if (!_mm_movemask_epi8(ink))
      continue;
    const __m128i *f = reinterpret_cast<const __m128i *>(in + 3 * x);
    __m128i *b = reinterpret_cast<__m128i *>(out + 3 * x);
    const __m128i s0 = _mm_shuffle_epi8(ink, spread0), s1 = _mm_shuffle_epi8(ink, spread1),
                  s2 = _mm_shuffle_epi8(ink, spread2);
    _mm_storeu_si128(b, _mm_or_si128(_mm_and_si128(s0, _mm_loadu_si128(f)), _mm_andnot_si128(s0, _mm_loadu_si128(b))));
    _mm_storeu_si128(b + 1, _mm_or_si128(_mm_and_si128(s1, _mm_loadu_si128(f + 1)), _mm_andnot_si128(s1, _mm_loadu_si128(b + 1))));
    _mm_storeu_si128(b + 2, _mm_or_si128(_mm_and_si128(s2, _mm_loadu_si128(f + 2)), _mm_andnot_si128(s2, _mm_loadu_si128(b + 2))));
  }
  for (; x < n; x++)
    if (m[x])
      row[x] = enlarged[x];
}
#endif

void GPixmap::stencil(const GBitmap *mask, const GPixmap *foreground, int factor,
                      const GRect *rect, double gamma) {
  if (!mask || !foreground)
    return;
  if (factor < 1)
    G_THROW_AT("(GPixmap::stencil) Illegal parameter", unit_file, 1241);
  // The foreground as if enlarged factor times.
  const long long vwidth = (long long)factor * foreground->ncolumns;
  const long long vheight = (long long)factor * foreground->nrows;
  GRect r;
  if (rect) {
    if (rect->xmin < 0 || rect->ymin < 0 || rect->xmax > vwidth || rect->ymax > vheight)
      G_THROW_AT("(GPixmap::stencil) Specified rectangle overflows foreground pixmap", unit_file,
                 1241);
    r = *rect;
  } else {
    if (vwidth > 0x7FFFFFFF || vheight > 0x7FFFFFFF)
      G_THROW_AT("(GPixmap::stencil) Specified rectangle overflows foreground pixmap", unit_file,
                 1241);
    r = GRect(0, 0, int(vwidth), int(vheight));
  }

  int nr = int(nrows);
  if (int(mask->rows()) < nr)
    nr = int(mask->rows());
  if (r.height() < nr)
    nr = r.height();
  int nc = int(ncolumns);
  if (int(mask->columns()) < nc)
    nc = int(mask->columns());
  if (r.width() < nc)
    nc = r.width();
  if (nr <= 0 || nc <= 0)
    return;

  // Opacity of each mask value in 1/65536: 0 leaves the background, maxgray
  // and above take the foreground colour.
  const int maxgray = int(mask->get_grays()) - 1;
  unsigned int alpha[256];
  alpha[0] = 0;
  for (int v = 1; v < 256; v++)
    alpha[v] = v >= maxgray ? 0x10000u : (unsigned int)(v * 0x10000u) / unsigned(maxgray);

  unsigned char table[256];
  if (is_identity_gamma(gamma)) {
    for (int i = 0; i < 256; i++)
      table[i] = (unsigned char)i;
  } else {
    cached_gamma_table(gamma, table);
  }

  int fgrow = r.ymin / factor;
  int fgrow_phase = r.ymin % factor;
  const int fgcol0 = r.xmin / factor;
  const int fgcol0_phase = r.xmin % factor;
#ifdef YALO_SSSE3
  // A bilevel mask (a page at full resolution) only chooses between the
  // two colours: 16 pixels a step, from the foreground row enlarged once
  // for the factor rows that share it.
  if (maxgray == 1 && yalo_has_ssse3) {
    std::vector<GPixel> enlarged(size_t(nc) + 6);
    int made_row = -1;
    for (int y = 0; y < nr; y++) {
      if (fgrow != made_row) {
        const GPixel *fg = foreground->pixels + size_t(fgrow) * foreground->nrowsize + fgcol0;
        for (int x = 0, phase = fgcol0_phase; x < nc; x++) {
          enlarged[size_t(x)] = GPixel{table[fg->b], table[fg->g], table[fg->r]};
          if (++phase == factor) {
            phase = 0;
            fg++;
          }
        }
        made_row = fgrow;
      }
      stencil_row_ssse3((*mask)[y], enlarged.data(), pixels + size_t(y) * nrowsize, nc);
      if (++fgrow_phase == factor) {
        fgrow_phase = 0;
        fgrow++;
      }
    }
    return;
  }
#endif
  for (int y = 0; y < nr; y++) {
    const unsigned char *m = (*mask)[y];
    GPixel *bg = pixels + size_t(y) * nrowsize;
    const GPixel *fg = foreground->pixels + size_t(fgrow) * foreground->nrowsize + fgcol0;
    int phase = fgcol0_phase;
    for (int x = 0; x < nc; x++) {
      // Most of a page is paper: sixteen mask bytes of it are passed at once.
      while (x + 16 <= nc) {
        uint64_t w[2];
        std::memcpy(w, m + x, 16);
        if (w[0] | w[1])
          break;
        x += 16;
        phase += 16;
        fg += phase / factor;
        phase %= factor;
      }
      if (x == nc)
        break;
      const unsigned v = m[x];
      if (v) {
        if (int(v) >= maxgray) {
          bg[x].b = table[fg->b];
          bg[x].g = table[fg->g];
          bg[x].r = table[fg->r];
        } else {
          const int a = int(alpha[v]);
          int b = bg[x].b;
          bg[x].b = (unsigned char)(b - (((b - int(table[fg->b])) * a) >> 16));
          b = bg[x].g;
          bg[x].g = (unsigned char)(b - (((b - int(table[fg->g])) * a) >> 16));
          b = bg[x].r;
          bg[x].r = (unsigned char)(b - (((b - int(table[fg->r])) * a) >> 16));
        }
      }
      if (++phase == factor) {
        phase = 0;
        fg++;
      }
    }
    if (++fgrow_phase == factor) {
      fgrow_phase = 0;
      fgrow++;
    }
  }
}

// ---- reduction by 4/3

namespace {

// The nine outputs of one block from its four source rows a[0..3] (lowest
// first) into its three output rows o[0..2], one channel at a time.
template <unsigned char GPixel::*C>
inline void reduce_channel(const GPixel *const a[4], GPixel *const o[3]) {
  const int a00 = a[0][0].*C, a01 = a[0][1].*C, a02 = a[0][2].*C, a03 = a[0][3].*C;
  const int a10 = a[1][0].*C, a11 = a[1][1].*C, a12 = a[1][2].*C, a13 = a[1][3].*C;
  const int a20 = a[2][0].*C, a21 = a[2][1].*C, a22 = a[2][2].*C, a23 = a[2][3].*C;
  const int a30 = a[3][0].*C, a31 = a[3][1].*C, a32 = a[3][2].*C, a33 = a[3][3].*C;
  // Each output weighs the source pixels nearest to it, and the weights sum to 16 (4 for the
  // centre), so flat areas keep their value: for 200 everywhere, (16 * 200 + 8) >> 4 is 200. The
  // added half rounds, and the largest result is 255, so no clamping is needed.
  o[0][0].*C = (unsigned char)((11 * a00 + 2 * (a01 + a10) + a11 + 8) >> 4);
  o[0][1].*C = (unsigned char)((7 * (a01 + a02) + a11 + a12 + 8) >> 4);
  o[0][2].*C = (unsigned char)((11 * a03 + 2 * (a02 + a13) + a12 + 8) >> 4);
  o[1][0].*C = (unsigned char)((7 * (a10 + a20) + a11 + a21 + 8) >> 4);
  o[1][1].*C = (unsigned char)((a11 + a12 + a21 + a22 + 2) >> 2);
  o[1][2].*C = (unsigned char)((7 * (a13 + a23) + a12 + a22 + 8) >> 4);
  o[2][0].*C = (unsigned char)((11 * a30 + 2 * (a20 + a31) + a21 + 8) >> 4);
  o[2][1].*C = (unsigned char)((7 * (a31 + a32) + a21 + a22 + 8) >> 4);
  o[2][2].*C = (unsigned char)((11 * a33 + 2 * (a23 + a32) + a22 + 8) >> 4);
}

inline void reduce_block(const GPixel *const a[4], GPixel *const o[3]) {
  reduce_channel<&GPixel::b>(a, o);
  reduce_channel<&GPixel::g>(a, o);
  reduce_channel<&GPixel::r>(a, o);
}

}  // namespace

void GPixmap::downsample43(const GPixmap *source, const GRect *rect) {
  if (!source)
    return;
  const int sw = int(source->ncolumns);
  const int sh = int(source->nrows);
  // Three quarters rounded up, so a partial last block still yields output: 5 columns give (15 +
  // 3) / 4 = 4.
  const int fullw = (3 * sw + 3) / 4;
  const int fullh = (3 * sh + 3) / 4;
  GRect r(0, 0, fullw, fullh);
  if (rect) {
    if (rect->xmin < 0 || rect->ymin < 0 || rect->xmax > fullw || rect->ymax > fullh)
      G_THROW_AT("(GPixmap::downsample43) Specified rectangle overflows destination pixmap",
                 unit_file, 1058);
    r = *rect;
  }
  // Reducing a pixmap into itself works from a copy of it.
  GP<GPixmap> copy;
  // init() below releases this pixmap's pixels, so they must be copied beforehand.
  if (source == this) {
    copy = new GPixmap(*source);
    source = copy;
  }
  // Comes after the rectangle check, so a refused rectangle leaves the destination as it was.
  init(r.height() > 0 ? r.height() : 0, r.width() > 0 ? r.width() : 0, nullptr);
  if (r.isempty() || sw == 0 || sh == 0)
    return;

  const int rowsize = int(nrowsize);
  const int srowsize = int(source->nrowsize);
  const GPixel *spix = source->pixels;
  // Blocks are counted from the origin of the full reduced image, not of the view, so a view gets
  // the same pixels as that part of a full reduction. With xmin 4, bx starts at 1, whose outputs
  // begin at column 3, and column 3 is dropped by the edge path.
  for (int by = r.ymin / 3; by * 3 < r.ymax; by++) {
    const int sy = 4 * by;
    const int oy = 3 * by;
    const bool rows_inside = sy + 3 < sh && oy >= r.ymin && oy + 2 < r.ymax;
    for (int bx = r.xmin / 3; bx * 3 < r.xmax; bx++) {
      const int sx = 4 * bx;
      const int ox = 3 * bx;
      if (rows_inside && sx + 3 < sw && ox >= r.xmin && ox + 2 < r.xmax) {
        // Inside the source and inside the view: straight from one to the other.
        const GPixel *a[4];
        for (int i = 0; i < 4; i++)
          a[i] = spix + size_t(sy + i) * srowsize + sx;
        GPixel *o[3];
        for (int i = 0; i < 3; i++)
          o[i] = pixels + size_t(oy + i - r.ymin) * rowsize + (ox - r.xmin);
        reduce_block(a, o);
        continue;
      }
      // At an edge: replicate the last source row and column, keep only the
      // outputs that fall inside the view.
      GPixel src[4][4];
      for (int i = 0; i < 4; i++) {
        // With 5 source rows, block 1 wants rows 4 to 7 and reads row 4 four times.
        const int yy = sy + i < sh ? sy + i : sh - 1;
        for (int j = 0; j < 4; j++) {
          const int xx = sx + j < sw ? sx + j : sw - 1;
          src[i][j] = spix[size_t(yy) * srowsize + xx];
        }
      }
      GPixel out[3][3];
      const GPixel *a[4] = {src[0], src[1], src[2], src[3]};
      GPixel *o[3] = {out[0], out[1], out[2]};
      reduce_block(a, o);
      for (int i = 0; i < 3; i++) {
        const int y = oy + i;
        if (y < r.ymin || y >= r.ymax)
          continue;
        for (int j = 0; j < 3; j++) {
          const int x = ox + j;
          if (x >= r.xmin && x < r.xmax)
            pixels[size_t(y - r.ymin) * rowsize + (x - r.xmin)] = out[i][j];
        }
      }
    }
  }
}

// ---- PPM output


void GPixmap::rgb_row(int y, unsigned char *q) const {
  const GPixel *p = pixels + size_t(y) * nrowsize;
  int x = 0;
#ifdef YALO_SSSE3
  if (yalo_has_ssse3)
    x = rgb_row_ssse3(reinterpret_cast<const unsigned char *>(p), q, int(ncolumns));
#endif
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  // A pixel and the next byte in one word; the next pixel's store
  // overwrites that byte.
  const unsigned char *bytes = reinterpret_cast<const unsigned char *>(p);
  for (; x + 1 < int(ncolumns); x++) {
    uint32_t v;
    std::memcpy(&v, bytes + 3 * x, 4);
    v = (v & 0xFF00u) | (v & 0xFFu) << 16 | ((v >> 16) & 0xFFu);
    std::memcpy(q + 3 * x, &v, 4);
  }
#endif
  for (; x < int(ncolumns); x++) {
    q[3 * x] = p[x].r;
    q[3 * x + 1] = p[x].g;
    q[3 * x + 2] = p[x].b;
  }
}

void GPixmap::save_ppm_header(ByteStream &stream, int width, int height, int raw) {
  char head[64];
  const int n =
      std::snprintf(head, sizeof(head), "P%c\n%d %d\n255\n", raw ? '6' : '3', width, height);
  stream.write_fully(head, size_t(n));
}

void GPixmap::save_ppm(ByteStream &stream, int raw) const {
  save_ppm_header(stream, int(ncolumns), int(nrows), raw);
  if (raw) {
    // Rows are turned into red, green, blue order in a block (see
    // ByteStream::output_block) and written together.
    const size_t row_bytes = 3 * size_t(ncolumns);
    if (row_bytes == 0 || nrows == 0)
      return;
    const size_t block_rows = ByteStream::output_block_rows(row_bytes, size_t(nrows));
    GOS::Buffer block(block_rows * row_bytes);
    size_t used = 0;
    for (int y = int(nrows) - 1; y >= 0; y--) {
      rgb_row(y, block.data() + used);
      used += row_bytes;
      if (used == block_rows * row_bytes || y == 0) {
        stream.write_fully(block.data(), used);
        used = 0;
      }
    }
    return;
  }
  for (int y = int(nrows) - 1; y >= 0; y--) {
    const GPixel *p = pixels + size_t(y) * nrowsize;
    for (int x = 0; x < int(ncolumns); x++) {
      char text[48];
      const int len = std::snprintf(text, sizeof(text), "%d %d %d  ", p[x].r, p[x].g, p[x].b);
      stream.write_fully(text, size_t(len));
    }
    if (ncolumns > 0)
      stream.write("\n", 1);
  }
}
