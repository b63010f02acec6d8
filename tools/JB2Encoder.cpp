#include "JB2Encoder.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <climits>
#include <functional>
#include <unordered_map>

#if defined(__SSE2__) && !defined(YALO_SCALAR)
#include <emmintrin.h>
#endif

// dst made a copy of src whose pixels are 0 and 1, as the decoder rebuilds them.
static void normalize_into(GBitmap &dst, const GBitmap &src, int border) {
  dst.init(int(src.rows()), int(src.columns()), border);
  const int rows = int(src.rows()), columns = int(src.columns());
  for (int r = 0; r < rows; r++) {
    const unsigned char *s = src[r];
    unsigned char *d = dst[r];
    for (int c = 0; c < columns; c++)
      d[c] = s[c] ? 1 : 0;
  }
}

static GP<GBitmap> normalized(const GBitmap &src, int border) {
  GP<GBitmap> bm = new GBitmap();
  normalize_into(*bm, src, border);
  return bm;
}

// ---- JB2RecordWriter

JB2RecordWriter::JB2RecordWriter()
    : zp(stream) {
  std::memset(direct_contexts, 0, sizeof(direct_contexts));
  std::memset(cross_contexts, 0, sizeof(cross_contexts));
}

JB2RecordWriter::~JB2RecordWriter() {}

void JB2RecordWriter::code_num(int value, int low, int high, int &root) {
  // The decisions are those the decoder reaches for this value.
  jb2_code_number(cells, low, high, root, [&](ZPContext &ctx, int cutoff, bool negative) {
    const int decision = (negative ? -value - 1 : value) >= cutoff ? 1 : 0;
    zp.encode_bit(ctx, decision);
    return decision;
  });
}

void JB2RecordWriter::record_type(int type, int high) {
  code_num(type, 0, high, record_type_ctx);
  if (type >= 0 && type <= last_type)
    counts[type]++;
}

void JB2RecordWriter::absolute_size(int width, int height) {
  code_num(width, 0, jb2_big_positive, abs_width_ctx);
  code_num(height, 0, jb2_big_positive, abs_height_ctx);
}

void JB2RecordWriter::relative_size(int dw, int dh) {
  code_num(dw, jb2_big_negative, jb2_big_positive, rel_width_ctx);
  code_num(dh, jb2_big_negative, jb2_big_positive, rel_height_ctx);
}

void JB2RecordWriter::direct_bitmap(const GBitmap &bits) {
  GP<GBitmap> bm = normalized(bits, 3);
  encode_direct(*bm);
}

void JB2RecordWriter::match_index(int libno) { code_num(libno, 0, library_size() - 1, match_index_ctx); }

void JB2RecordWriter::start(int width, int height, int flag) {
  record_type(START_RECORD);
  code_num(width, 0, jb2_big_positive, image_size_ctx);
  code_num(height, 0, jb2_big_positive, image_size_ctx);
  zp.encode_bit(start_flag_ctx, flag ? 1 : 0);
  page_width = width;
  page_height = height;
  locator.start(height, !started);
  started = true;
}

int JB2RecordWriter::add_to_library(const GP<GBitmap> &bm) {
  library.push_back(LibEntry{bm, JB2LibBox::of(*bm)});
  return int(library.size()) - 1;
}

int JB2RecordWriter::new_shape(int type, const GBitmap &bits, int left, int bottom, bool new_line) {
  record_type(type);
  GP<GBitmap> bm = normalized(bits, 4);
  absolute_size(int(bm->columns()), int(bm->rows()));
  encode_direct(*bm);
  if (has_relative_location(type))
    code_relative_location(left, bottom, int(bm->rows()), int(bm->columns()), new_line);
  shapes++;
  if (joins_library(type))
    return add_to_library(bm);
  return -1;
}

int JB2RecordWriter::refined_shape(int type, int libno, const GBitmap &bits, int left, int bottom,
                                   bool new_line) {
  record_type(type);
  match_index(libno);
  if (libno < 0 || libno >= library_size())
    return -1;
  const LibEntry entry = library[size_t(libno)];
  GP<GBitmap> bm = normalized(bits, 4);
  relative_size(int(bm->columns()) - entry.box.width(), int(bm->rows()) - entry.box.height());
  encode_cross(*bm, entry);
  if (has_relative_location(type))
    code_relative_location(left, bottom, int(bm->rows()), int(bm->columns()), new_line);
  shapes++;
  if (joins_library(type))
    return add_to_library(bm);
  return -1;
}

void JB2RecordWriter::library_copy(int libno, int left, int bottom, bool new_line) {
  record_type(LIBRARY_COPY);
  match_index(libno);
  if (libno < 0 || libno >= library_size())
    return;
  const LibEntry &entry = library[size_t(libno)];
  // The decoder reads the position of the ink box and moves it back to the bitmap's corner.
  code_relative_location(left + entry.box.left, bottom + entry.box.bottom, int(entry.bits->rows()),
                         int(entry.bits->columns()), new_line);
}

void JB2RecordWriter::non_shape_data(const GBitmap &bits, int left, int bottom) {
  non_shape_data(bits, left, bottom, SIZE_MAX);
}

bool JB2RecordWriter::non_shape_data(const GBitmap &bits, int left, int bottom, size_t limit) {
  record_type(NON_SHAPE_DATA);
  GP<GBitmap> bm = normalized(bits, 3);
  absolute_size(int(bm->columns()), int(bm->rows()));
  if (!encode_direct(*bm, limit))
    return false;
  code_absolute_location(left, bottom, int(bm->rows()));
  shapes++;
  return true;
}

void JB2RecordWriter::comment(const std::string &text) {
  record_type(COMMENT_RECORD);
  code_num(int(text.size()), 0, jb2_big_positive, comment_length_ctx);
  for (unsigned char c : text)
    code_num(c, 0, 255, comment_byte_ctx);
}

void JB2RecordWriter::end(int type) { record_type(type); }

std::vector<unsigned char> JB2RecordWriter::finish() {
  if (!finished) {
    zp.flush();
    finished = true;
  }
  std::vector<unsigned char> bytes(size_t(stream.get_size()));
  stream.seek(0);
  if (!bytes.empty())
    stream.read_fully(bytes.data(), bytes.size());
  return bytes;
}

namespace {

// Codes a pixel that is already there; a row of them at once, with the
// coder's state in registers.
struct EncodePixel {
  ZPEncoder &zp;
  int operator()(ZPContext &ctx, unsigned char &pixel) const {
    zp.encode_bit(ctx, pixel);
    return pixel;
  }
  void row(ZPContext *contexts, const uint16_t *ctx, const unsigned char *pixels, int n) const {
    zp.encode_bits(contexts, ctx, pixels, n);
  }
};

// Prices a pixel, as coding it would adapt the contexts.
template <class Model> struct PricePixel {
  Model &model;
  int operator()(ZPContext &ctx, unsigned char &pixel) const {
    model.bit(ctx, pixel);
    return pixel;
  }
  void row(ZPContext *contexts, const uint16_t *ctx, const unsigned char *pixels, int n) const {
    for (int c = 0; c < n; c++)
      model.bit(contexts[ctx[c]], pixels[c]);
  }
};

// The walks of the coders, in the encoder's form: every pixel is known before
// it is coded, so a row's contexts are computed first, in a loop without a
// carried dependency that the compiler vectorises, and then coded one after
// the other. The contexts are jb2_direct_context's and jb2_cross_context's,
// as the decoder's walks compute them.

// A row's contexts: on the stack for a shape's row, where pricing a shape
// tens of thousands of times would otherwise allocate each time.
class RowContexts {
public:
  explicit RowContexts(int columns) {
    if (columns > int(sizeof(local) / sizeof(local[0]))) {
      heap.resize(size_t(columns));
      at = heap.data();
    }
  }
  uint16_t &operator[](size_t c) { return at[c]; }
  const uint16_t *data() const { return at; }

private:
  uint16_t local[256];
  std::vector<uint16_t> heap;
  uint16_t *at = local;
};

// The direct walk over rows that row(y) gives, as jb2_walk_direct_rows
// reads them; done(y) is told when row y is coded, and the walk stops
// when it returns false.
template <class Rows, class Done, class Code>
void walk_direct(int rows, int columns, Rows row, Done done, ZPContext *contexts, Code code) {
  if (columns <= 0)
    return;
  RowContexts ctx(columns);
  for (int y = rows - 1; y >= 0; y--) {
    const unsigned char *up2 = row(y + 2), *up1 = row(y + 1);
    unsigned char *cur = row(y);
    for (int c = 0; c < columns; c++)
      ctx[size_t(c)] = uint16_t((up2[c - 1] << 9) | (up2[c] << 8) | (up2[c + 1] << 7) |
                                (up1[c - 2] << 6) | (up1[c - 1] << 5) | (up1[c] << 4) |
                                (up1[c + 1] << 3) | (up1[c + 2] << 2) | (cur[c - 2] << 1) |
                                cur[c - 1]);
    code.row(contexts, ctx.data(), cur, columns);
    if (!done(y))
      return;
  }
}

// The refinement walk of jb2_walk_cross: bm with a border of at least 2,
// the reference in place when its border covers the columns read, else
// through JB2ReferenceRows; done(y) as above.
template <class Done, class Code>
void walk_cross(GBitmap &bm, const GBitmap &ref, JB2CrossOffset at, ZPContext *contexts, Done done,
                Code code) {
  const int dw = int(bm.columns()), dh = int(bm.rows());
  if (dw == 0)
    return;
  RowContexts ctx(dw);
  jb2_reference_rows(ref, at.dx, at.dy, dw, dh,
                     [&](int y, const unsigned char *xup1, const unsigned char *xup0,
                         const unsigned char *xdn1) {
                       const unsigned char *up1 = bm[y + 1];
                       unsigned char *cur = bm[y];
                       for (int c = 0; c < dw; c++)
                         ctx[size_t(c)] = uint16_t(
                             (up1[c - 1] << 10) | (up1[c] << 9) | (up1[c + 1] << 8) | (cur[c - 1] << 7) |
                             (xup1[c] << 6) | (xup0[c - 1] << 5) | (xup0[c] << 4) | (xup0[c + 1] << 3) |
                             (xdn1[c - 1] << 2) | (xdn1[c] << 1) | xdn1[c + 1]);
                       code.row(contexts, ctx.data(), cur, dw);
                       return done(y);
                     });
}

bool every_row(int) { return true; }

}  // namespace

bool JB2RecordWriter::encode_direct(GBitmap &bm, size_t limit) {
  bool whole = true;
  walk_direct(
      int(bm.rows()), int(bm.columns()), [&bm](int y) { return bm[y]; },
      [&](int) { return whole = bytes_so_far() < limit; }, direct_contexts, EncodePixel{zp});
  return whole;
}

void JB2RecordWriter::encode_cross(GBitmap &bm, const LibEntry &entry) {
  const JB2CrossOffset at = jb2_cross_offset(int(bm.columns()), int(bm.rows()), entry.box);
  bm.minborder(2);
  walk_cross(bm, *entry.bits, at, cross_contexts, every_row, EncodePixel{zp});
}

void JB2RecordWriter::code_relative_location(int left, int bottom, int rows, int columns,
                                             bool new_line) {
  int dx, dy;
  // The decoder counts from 1.
  locator.differences(new_line, left + 1, bottom + 1, rows, dx, dy);
  relative_location(new_line, dx, dy, rows, columns);
}

void JB2RecordWriter::relative_location(bool new_line, int dx, int dy, int rows, int columns) {
  zp.encode_bit(new_line_ctx, new_line ? 1 : 0);
  if (new_line) {
    code_num(dx, jb2_big_negative, jb2_big_positive, line_dx_ctx);
    code_num(dy, jb2_big_negative, jb2_big_positive, line_dy_ctx);
  } else {
    code_num(dx, jb2_big_negative, jb2_big_positive, same_dx_ctx);
    code_num(dy, jb2_big_negative, jb2_big_positive, same_dy_ctx);
  }
  int left, bottom;
  locator.place(new_line, dx, dy, rows, columns, left, bottom);
}

// The inverse of JB2Locator::absolute_left and absolute_bottom.
void JB2RecordWriter::code_absolute_location(int left0, int bottom0, int rows) {
  code_num(left0 + 1, 1, page_width, abs_x_ctx);
  code_num(bottom0 + rows, 1, page_height, abs_y_ctx);
}

// ---- cost estimates

namespace {

// The coder's interval register and the contexts, without output: the number
// of renormalising shifts plus what the final interval has used up is what
// the bits would cost.
struct ZPCostModel {
  uint32_t interval;
  long shifts = 0;
  explicit ZPCostModel(uint32_t a) : interval(a) {}

  void bit(ZPContext &ctx, int b) {
    uint32_t z = interval + zp_default_table[ctx].p;
    const bool mps = (b != 0) == ((ctx & 1) != 0);
    if (mps && z <= 0x7FFF) {
      interval = z;
      return;
    }
    const uint32_t d = 0x6000 + ((z + interval) >> 2);
    if (z > d)
      z = d;
    if (mps) {
      if (interval >= zp_default_table[ctx].m)
        ctx = zp_default_table[ctx].up;
      interval = (z << 1) & 0xFFFF;
      shifts += 1;
    } else {
      ctx = zp_default_table[ctx].dn;
      interval += 0x10000 - z;
      const int count = __builtin_clz(~(interval << 16));  // its leading ones
      interval = (interval << count) & 0xFFFF;
      shifts += count;
    }
  }

  double bits() const { return double(shifts) - std::log2((0x10000 - double(interval)) / 65536.0); }
};

}  // namespace

double JB2RecordWriter::direct_cost(const GBitmap &bits, double above) const {
  normalize_into(priced, bits, 3);
  GBitmap *copy = &priced;
  ZPContext contexts[1024];
  std::memcpy(contexts, direct_contexts, sizeof(contexts));
  ZPCostModel model(interval());
  walk_direct(
      int(copy->rows()), int(copy->columns()), [copy](int y) { return (*copy)[y]; },
      [&](int) { return double(model.shifts) <= above; }, contexts,
      PricePixel<ZPCostModel>{model});
  return model.bits();
}

void JB2RecordWriter::learn_direct(const GBitmap &bits) {
  normalize_into(priced, bits, 3);
  GBitmap *copy = &priced;
  ZPCostModel model(interval());
  walk_direct(
      int(copy->rows()), int(copy->columns()), [copy](int y) { return (*copy)[y]; }, every_row,
      direct_contexts, PricePixel<ZPCostModel>{model});
  learned = true;
  learned_interval = model.interval;
}

double JB2RecordWriter::cross_cost(const GBitmap &bits, int libno, double above) const {
  normalize_into(priced, bits, 4);
  return price_cross(libno, above);
}

double JB2RecordWriter::cross_cost(const GBitmap &ink, int left, int right, int top, int libno,
                                   double above) const {
  const int w = int(ink.columns()), h = int(ink.rows());
  priced.init(h + top, w + left + right, 4);
  for (int r = 0; r < h; r++) {
    const unsigned char *s = ink[r];
    unsigned char *d = priced[r] + left;
    for (int c = 0; c < w; c++)
      d[c] = s[c] ? 1 : 0;
  }
  return price_cross(libno, above);
}

double JB2RecordWriter::price_cross(int libno, double above) const {
  GBitmap &bm = priced;
  const LibEntry &entry = library[size_t(libno)];
  const JB2CrossOffset at = jb2_cross_offset(int(bm.columns()), int(bm.rows()), entry.box);
  ZPContext contexts[2048];
  std::memcpy(contexts, cross_contexts, sizeof(contexts));
  ZPCostModel model(interval());
  // The cost never falls, and it is at least the shifts so far: once they
  // pass `above` the rest of the shape cannot bring it back.
  walk_cross(bm, *entry.bits, at, contexts, [&](int) { return double(model.shifts) <= above; },
             PricePixel<ZPCostModel>{model});
  return model.bits();
}

// ---- page encoder

namespace {

// A run of black pixels [c0, c1) in one page row. Made without a value:
// a page of dither has millions, and each is written once, after they are
// all allocated.
struct Run {
  int row, c0, c1;
  Run() {}
  Run(int row, int c0, int c1) : row(row), c0(c0), c1(c1) {}
};

struct Component {
  int xmin, ymin, xmax, ymax;  // inclusive
  int first_run, run_count;    // into the runs sorted by component
  int width() const { return xmax - xmin + 1; }
  int height() const { return ymax - ymin + 1; }
};

// A row of pixels as bits, column c at bit c % 64 of word c / 64, the bits
// past the last column 0.
void pack_row(const unsigned char *p, int columns, uint64_t *out) {
  int c = 0;
#if defined(__SSE2__) && !defined(YALO_SCALAR)
  const __m128i zero = _mm_setzero_si128();
  for (; c + 64 <= columns; c += 64) {
    uint64_t word = 0;
    for (int q = 0; q < 4; q++) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + c + 16 * q));
      const uint64_t white = uint64_t(unsigned(_mm_movemask_epi8(_mm_cmpeq_epi8(v, zero))));
      word |= (~white & 0xFFFF) << (16 * q);
    }
    out[c / 64] = word;
  }
#endif
  for (; c < columns; c += 64) {
    uint64_t word = 0;
    for (int i = 0; i < 64 && c + i < columns; i++)
      word |= uint64_t(p[c + i] != 0) << i;
    out[c / 64] = word;
  }
}

// The page as its coding reads it: its rows as bits (as pack_row packs
// them, bottom row first as our bitmaps hold them), and its pixels a byte
// each only once a way of coding needs the whole page so: a page of text
// never does, and a byte a pixel is most of what reading a page costs.
class PageBits {
public:
  explicit PageBits(const GBitmap &page) : PageBits(int(page.columns()), int(page.rows())) {
    for (int r = 0; r < h; r++)
      pack_row(page[r], w, &bits[size_t(r) * words]);
    given = &page;
  }
  explicit PageBits(const JB2PackedRows &page) : PageBits(page.width, page.height) {
    // A byte of the rows, first column high, turned round: first column low.
    static const struct Turned {
      unsigned char bits[256];
      Turned() {
        for (int b = 0; b < 256; b++) {
          int t = 0;
          for (int k = 0; k < 8; k++)
            t |= ((b >> k) & 1) << (7 - k);
          bits[b] = (unsigned char)t;
        }
      }
    } turned;
    const size_t row_bytes = (size_t(w) + 7) / 8;
    const uint64_t last = w % 64 ? (uint64_t(1) << (w % 64)) - 1 : ~uint64_t(0);
    for (int y = 0; y < h; y++) {
      const unsigned char *src = page.data + size_t(y) * page.stride;
      uint64_t *out = &bits[size_t(h - 1 - y) * words];
      for (size_t k = 0; k < words; k++) {
        uint64_t word = 0;
        for (size_t j = 0; j < 8 && 8 * k + j < row_bytes; j++)
          word |= uint64_t(turned.bits[src[8 * k + j]]) << (8 * j);
        out[k] = word;
      }
      if (words)
        out[words - 1] &= last;  // the bits past the last column are no pixels
    }
  }
  int columns() const { return w; }
  int rows() const { return h; }
  size_t row_words() const { return words; }
  const uint64_t *row(int r) const { return &bits[size_t(r) * words]; }
  bool blank() const {
    for (uint64_t word : bits)
      if (word)
        return false;
    return true;
  }
  // Rows [r0, r0 + n), a byte a pixel.
  GP<GBitmap> band(int r0, int n) const {
    GP<GBitmap> bm = new GBitmap(n, w);
    for (int r = 0; r < n; r++)
      spread(row(r0 + r), (*bm)[r]);
    return bm;
  }
  // The whole page, a byte a pixel.
  const GBitmap &bytes() const {
    if (given)
      return *given;
    if (!made)
      made = band(0, h);
    return *made;
  }

private:
  PageBits(int columns, int rows)
      : w(columns), h(rows), words((size_t(columns) + 63) / 64), bits(words * size_t(rows)) {}
  void spread(const uint64_t *in, unsigned char *out) const {
    static const struct Spread {
      unsigned char pixels[256][8];
      Spread() {
        for (int b = 0; b < 256; b++)
          for (int k = 0; k < 8; k++)
            pixels[b][k] = (unsigned char)((b >> k) & 1);
      }
    } table;
    int c = 0;
    for (; c + 8 <= w; c += 8)
      std::memcpy(out + c, table.pixels[(in[c / 64] >> (c % 64)) & 0xFF], 8);
    for (; c < w; c++)
      out[c] = (unsigned char)((in[c / 64] >> (c % 64)) & 1);
  }
  int w, h;
  size_t words;
  std::vector<uint64_t> bits;
  const GBitmap *given = nullptr;
  mutable GP<GBitmap> made;
};

int find_root(std::vector<int> &parent, int i) {
  while (parent[size_t(i)] != i) {
    parent[size_t(i)] = parent[size_t(parent[size_t(i)])];
    i = parent[size_t(i)];
  }
  return i;
}

// Connected components of the black pixels, 8-connectivity, found run by run.
// Columns are of type Coord in the array of the page's runs (see
// find_components).
template <class Coord>
void find_components_in(const PageBits &page, std::vector<Run> &runs, std::vector<Component> &comps) {
  const int rows = page.rows(), columns = page.columns();
  // The runs are read from the packed rows' words by their edges: a page
  // of noise or dither has runs of a pixel or two, where a loop over pixels
  // would stumble on every edge. Their number is counted first, so that
  // their array is allocated once.
  const size_t words = page.row_words();
  std::vector<size_t> row_start(size_t(rows) + 1, 0);
  size_t total = 0;
  for (int r = 0; r < rows; r++) {
    row_start[size_t(r)] = total;
    const uint64_t *out = page.row(r);
    uint64_t carry = 0;  // the pixel left of the word
    for (size_t k = 0; k < words; k++) {
      const uint64_t starts = out[k] & ~((out[k] << 1) | carry);
      if (starts)  // most words of a page are white
        total += size_t(__builtin_popcountll(starts));
      carry = out[k] >> 63;
    }
  }
  row_start[size_t(rows)] = total;
  // The runs in page order, their rows given by row_start. Starts and ends
  // alternate along a row, so the k-th start and the k-th end of a row make
  // its k-th run: each edge is placed without a test of which it is, a
  // branch that a page of dither would get wrong at every other edge.
  struct Span {
    Coord c0, c1;
  };
  // Not cleared: every entry is written before it is read.
  std::unique_ptr<Span[]> all(new Span[total]);
  for (int r = 0; r < rows; r++) {
    const uint64_t *in = page.row(r);
    Span *s = all.get() + row_start[size_t(r)], *e = s;
    uint64_t carry = 0;
    for (size_t k = 0; k < words; k++) {
      const uint64_t x = in[k];
      if (!(x | carry))
        continue;
      const uint64_t before = (x << 1) | carry;
      uint64_t starts = x & ~before, ends = ~x & before;
      carry = x >> 63;
      const int base = int(64 * k);
      for (; starts; starts &= starts - 1)
        (s++)->c0 = Coord(base + __builtin_ctzll(starts));
      for (; ends; ends &= ends - 1)
        (e++)->c1 = Coord(base + __builtin_ctzll(ends));
    }
    if (carry)
      (e++)->c1 = Coord(columns);
  }
  // One entry more than there are runs: where a step writes when its runs
  // do not touch, so that it needs no branch on that.
  std::vector<int> parent(total + 1);
  for (size_t i = 0; i < parent.size(); i++)
    parent[i] = int(i);
  const size_t sink = total;
  for (int r = 1; r < rows; r++) {
    size_t i = row_start[size_t(r) - 1], ie = row_start[size_t(r)];
    size_t j = row_start[size_t(r)], je = row_start[size_t(r) + 1];
    // The root that run j has joined, -1 before it touches any run above.
    // Whether two runs touch is a coin toss on a page of dither: each step
    // finds the root of the run above and writes the union either way, to
    // the runs' entries where they touch and to `sink` where they do not.
    int joined = -1;
    while (i < ie && j < je) {
      const Span a = all[i], b = all[j];
      // The run above's root: its parent, or the parent's, where the
      // parent was a root when the run joined it and stayed one, as most
      // are; further up only after a union on this row.
      int ra = parent[i];
      if (parent[size_t(ra)] != ra)
        ra = find_root(parent, ra);
      // Diagonal neighbours touch: [a0, a1) and [b0, b1) meet when a0 <= b1 and b0 <= a1.
      const bool touch = a.c0 <= b.c1 && b.c0 <= a.c1;
      const int lo = joined < 0 ? ra : std::min(ra, joined);
      const int hi = joined < 0 ? ra : std::max(ra, joined);
      // The root that is not the least goes under it, and both runs point
      // at that straight away: the next run that touches either finds it
      // in a step.
      parent[touch ? size_t(hi) : sink] = lo;
      parent[touch ? j : sink] = lo;
      parent[touch ? i : sink] = lo;
      joined = touch ? lo : joined;
      const bool next_a = a.c1 < b.c1;
      i += next_a;
      j += !next_a;
      joined = next_a ? joined : -1;
    }
  }
  // Each run's component in place of its parent: a run's parent comes
  // before it, and its root is the least run of its component, which opens
  // the component; the parent's entry holds the component by then. Picked
  // without a branch: on a page of dots every other run opens one.
  std::vector<int> &comp_of = parent;
  const int first = int(comps.size());
  int count = first;
  for (size_t i = 0; i < total; i++) {
    const int p = parent[i];
    const bool opens = p == int(i);
    const int of_parent = comp_of[size_t(p)];
    comp_of[i] = opens ? count : of_parent;
    count += opens;
  }
  comps.resize(size_t(count), Component{INT_MAX, INT_MAX, INT_MIN, INT_MIN, 0, 0});
  for (int r = 0; r < rows; r++)
    for (size_t i = row_start[size_t(r)]; i < row_start[size_t(r) + 1]; i++) {
      Component &cp = comps[size_t(comp_of[i])];
      cp.xmin = std::min(cp.xmin, int(all[i].c0));
      cp.xmax = std::max(cp.xmax, all[i].c1 - 1);
      cp.ymin = std::min(cp.ymin, r);
      cp.ymax = r;  // the rows come in order
      cp.run_count++;
    }
  // The next place of each component's runs, in an array of its own:
  // laying the runs out reads nothing else.
  std::vector<int> slot(size_t(count - first));
  int next = 0;
  for (size_t k = size_t(first); k < comps.size(); k++) {
    comps[k].first_run = next;
    slot[k - size_t(first)] = next;
    next += comps[k].run_count;
  }
  // Room past the runs for merge_marks, in memory that costs nothing until
  // it is written.
  runs.reserve(total + total / 4 + 16);
  runs.resize(total);
  for (int r = 0; r < rows; r++)
    for (size_t i = row_start[size_t(r)]; i < row_start[size_t(r) + 1]; i++)
      runs[size_t(slot[size_t(comp_of[i] - first)]++)] = Run{r, all[i].c0, all[i].c1};
}

// A page's columns fit 16 bits but on the widest pages: its runs, millions
// on a page of dither, then take half the memory, and a page of memory
// costs about as much to come by as the finding does.
void find_components(const PageBits &page, std::vector<Run> &runs, std::vector<Component> &comps) {
  if (page.columns() <= 0xFFFF)
    find_components_in<uint16_t>(page, runs, comps);
  else
    find_components_in<int>(page, runs, comps);
}

// Dots and accents: a small component with a much taller one just below or
// above it, overlapping it across at least half its width, joins that one
// (the nearest, when there are several). The runs are laid out again so that
// every component's runs stay together.
void merge_marks(std::vector<Run> &runs, std::vector<Component> &comps, int largest) {
  const int n = int(comps.size());
  std::vector<int> order(static_cast<size_t>(n));
  for (int i = 0; i < n; i++)
    order[size_t(i)] = i;
  std::sort(order.begin(), order.end(),
            [&comps](int a, int b) { return comps[size_t(a)].xmin < comps[size_t(b)].xmin; });
  // The components that can take a mark, by bands of rows and then by left
  // edge: a mark looks only at those near it, so that a page of a million
  // dots costs what its dots cost, not their square. Among the components
  // that qualify, the nearest wins, and of equally near ones the first by
  // left edge, as a scan of them all in that order would have it.
  std::vector<int> rank(static_cast<size_t>(n));
  for (int i = 0; i < n; i++)
    rank[size_t(order[size_t(i)])] = i;
  const int band = 64;
  int top = 0;
  for (const Component &c : comps)
    top = std::max(top, c.ymax);
  std::vector<std::vector<int>> bands(size_t(top / band) + 1);
  std::vector<int> widest(bands.size(), 0);
  for (int i = 0; i < n; i++) {
    const int k = order[size_t(i)];
    const Component &b = comps[size_t(k)];
    if (b.width() > largest || b.height() > largest || b.height() < 2)
      continue;
    for (int y = std::max(0, b.ymin) / band; y <= b.ymax / band; y++) {
      bands[size_t(y)].push_back(k);  // in left-edge order
      widest[size_t(y)] = std::max(widest[size_t(y)], b.width());
    }
  }
  std::vector<int> target(static_cast<size_t>(n), -1);
  for (int ka = 0; ka < n; ka++) {
    const Component &a = comps[size_t(ka)];
    const int wa = a.width(), ha = a.height();
    if (wa > 40 || ha > 40)
      continue;
    const int reach = std::max(2, ha * 3 / 2);
    int best = -1, best_gap = reach + 1;
    const int y0 = std::max(0, a.ymin - reach - 1) / band;
    const int y1 = std::min(top, a.ymax + reach + 1) / band;
    for (int y = y0; y <= y1; y++) {
      const std::vector<int> &in = bands[size_t(y)];
      // A component that overlaps the mark by half its width reaches that
      // far into it, so it starts at most its width short of there: on a
      // page of dots, only the dots next to the mark are looked at.
      const auto first = std::lower_bound(in.begin(), in.end(), a.xmin + (wa + 1) / 2 - widest[size_t(y)],
                                          [&comps](int k, int x) { return comps[size_t(k)].xmin < x; });
      for (auto it = first; it != in.end() && comps[size_t(*it)].xmin <= a.xmax; ++it) {
        if (*it == ka)
          continue;
        const Component &b = comps[size_t(*it)];
        if (b.height() < 2 * ha)
          continue;
        const int overlap = std::min(a.xmax, b.xmax) - std::max(a.xmin, b.xmin) + 1;
        if (2 * overlap < wa)
          continue;
        const int gap =
            a.ymin > b.ymax ? a.ymin - b.ymax - 1 : b.ymin > a.ymax ? b.ymin - a.ymax - 1 : -1;
        if (gap >= 0 && (gap < best_gap || (gap == best_gap && best >= 0 &&
                                             rank[size_t(*it)] < rank[size_t(best)]))) {
          best_gap = gap;
          best = *it;
        }
      }
    }
    target[size_t(ka)] = best;
  }
  // Without a mark the runs and components stay as they are, uncopied.
  if (std::all_of(target.begin(), target.end(), [](int t) { return t < 0; }))
    return;
  // A mark joins the end of its chain (a taller component never joins a mark
  // of its own, so chains are short).
  std::vector<int> group(static_cast<size_t>(n), -1);
  std::vector<Component> merged;
  std::vector<int> root(static_cast<size_t>(n));
  for (int i = 0; i < n; i++) {
    int r = i;
    for (int steps = 0; target[size_t(r)] >= 0 && steps < 8; steps++)
      r = target[size_t(r)];
    root[size_t(i)] = r;
    if (group[size_t(r)] < 0) {
      group[size_t(r)] = int(merged.size());
      Component c = comps[size_t(r)];
      c.run_count = 0;
      merged.push_back(c);
    }
  }
  for (int i = 0; i < n; i++) {
    Component &c = merged[size_t(group[size_t(root[size_t(i)])])];
    const Component &s = comps[size_t(i)];
    c.xmin = std::min(c.xmin, s.xmin);
    c.xmax = std::max(c.xmax, s.xmax);
    c.ymin = std::min(c.ymin, s.ymin);
    c.ymax = std::max(c.ymax, s.ymax);
    c.run_count += s.run_count;
  }
  // A component that took no mark keeps its runs where they are; the runs
  // of a letter and its marks are laid out anew past the end, in the room
  // that find_components leaves there: a page of dots has millions of runs
  // and a few marks. Without the room, all are laid out anew.
  std::vector<int> members(merged.size(), 0);
  for (int i = 0; i < n; i++)
    members[size_t(group[size_t(root[size_t(i)])])]++;
  size_t moved = 0;
  for (size_t g = 0; g < merged.size(); g++)
    if (members[g] > 1)
      moved += size_t(merged[g].run_count);
  if (runs.size() + moved <= runs.capacity()) {
    size_t next = runs.size();
    for (size_t g = 0; g < merged.size(); g++) {
      Component &c = merged[g];
      if (members[g] > 1) {
        c.first_run = int(next);
        next += size_t(c.run_count);
        c.run_count = 0;
      }
    }
    runs.resize(next);
    for (int i = 0; i < n; i++) {
      const size_t g = size_t(group[size_t(root[size_t(i)])]);
      if (members[g] < 2)
        continue;
      Component &c = merged[g];
      const Component &s = comps[size_t(i)];
      for (int k = 0; k < s.run_count; k++)
        runs[size_t(c.first_run + c.run_count++)] = runs[size_t(s.first_run + k)];
    }
    comps.swap(merged);
    return;
  }
  int next = 0;
  for (Component &c : merged) {
    c.first_run = next;
    next += c.run_count;
    c.run_count = 0;
  }
  std::vector<Run> laid(runs.size());
  for (int i = 0; i < n; i++) {
    Component &c = merged[size_t(group[size_t(root[size_t(i)])])];
    const Component &s = comps[size_t(i)];
    for (int k = 0; k < s.run_count; k++)
      laid[size_t(c.first_run + c.run_count++)] = runs[size_t(s.first_run + k)];
  }
  runs.swap(laid);
  comps.swap(merged);
}

// The part of a component inside the page rectangle [x0, x0 + w) x [y0, y0 + h).
GP<GBitmap> component_bitmap(const Component &cp, const std::vector<Run> &runs, int x0, int y0,
                             int w, int h) {
  GP<GBitmap> bm = new GBitmap(h, w, 0);
  for (int k = 0; k < cp.run_count; k++) {
    const Run &run = runs[size_t(cp.first_run + k)];
    int r = run.row - y0;
    if (r < 0 || r >= h)
      continue;
    int a = std::max(run.c0 - x0, 0), b = std::min(run.c1 - x0, w);
    if (a < b)
      std::memset((*bm)[r] + a, 1, size_t(b - a));
  }
  return bm;
}

uint64_t bitmap_hash(const GBitmap &bm) {
  uint64_t h = 1469598103934665603ull;
  auto mix = [&h](unsigned v) {
    h ^= v;
    h *= 1099511628211ull;
  };
  mix(bm.columns());
  mix(bm.rows());
  // Eight pixels at a time: every component of the page is hashed.
  const int columns = int(bm.columns());
  for (int r = 0; r < int(bm.rows()); r++) {
    const unsigned char *row = bm[r];
    int c = 0;
    for (; c + 8 <= columns; c += 8) {
      uint64_t word;
      std::memcpy(&word, row + c, 8);
      h = (h ^ word) * 1099511628211ull;
      h ^= h >> 29;
    }
    for (; c < columns; c++)
      mix(row[c]);
  }
  return h;
}

bool same_pixels(const GBitmap &a, const GBitmap &b) {
  if (a.rows() != b.rows() || a.columns() != b.columns())
    return false;
  for (int r = 0; r < int(a.rows()); r++)
    if (std::memcmp(a[r], b[r], a.columns()) != 0)
      return false;
  return true;
}

// A bitmap's rows as bits, 64 columns to a word, column c at bit c % 64 of
// word c / 64: shapes are compared a word at a time.
struct PackedRows {
  int columns = 0, rows = 0, words = 0;
  std::vector<uint64_t> bits;

  PackedRows() = default;
  explicit PackedRows(const GBitmap &bm)
      : columns(int(bm.columns())), rows(int(bm.rows())), words((columns + 63) / 64) {
    bits.assign(size_t(words) * size_t(rows), 0);
    for (int r = 0; r < rows; r++)
      pack_row(bm[r], columns, &bits[size_t(r) * size_t(words)]);
  }
  const uint64_t *row(int r) const { return bits.data() + size_t(r) * size_t(words); }
  // Columns at .. at + 63 of row (bit i for column at + i), 0 outside the row.
  uint64_t window(const uint64_t *row, int at) const { return window_of(row, words, at); }
  static uint64_t window_of(const uint64_t *row, int words, int at) {
    const int q = at >> 6, r = at & 63;
    const uint64_t lo = q >= 0 && q < words ? row[q] : 0;
    if (!r)
      return lo;
    const uint64_t hi = q + 1 >= 0 && q + 1 < words ? row[q + 1] : 0;
    return (lo >> r) | (hi << (64 - r));
  }
};

// Packed rows held elsewhere, as PackedRows lays them out.
struct PackedView {
  int columns, rows, words;
  const uint64_t *data;
  PackedView(int columns, int rows, const uint64_t *data)
      : columns(columns), rows(rows), words((columns + 63) / 64), data(data) {}
  explicit PackedView(const PackedRows &bm) : PackedView(bm.columns, bm.rows, bm.bits.data()) {}
  const uint64_t *row(int r) const { return data + size_t(r) * size_t(words); }
  uint64_t window(const uint64_t *row, int at) const { return PackedRows::window_of(row, words, at); }
};

// The box of a bitmap that is all ink, to lay shapes over one another as a
// refinement lays itself over its reference's ink.
struct TightBox {
  int left, bottom, right, top;
  TightBox(int columns, int rows) : left(0), bottom(0), right(columns - 1), top(rows - 1) {}
  explicit TightBox(const GBitmap &ink) : TightBox(int(ink.columns()), int(ink.rows())) {}
};

// Black pixels of a bitmap in any rectangle, from sums over the rectangles
// from its lower-left corner.
class InkSums {
public:
  InkSums() = default;
  explicit InkSums(const GBitmap &bm) { assign(bm); }
  // The sums of another bitmap, in the same memory where it fits.
  void assign(const GBitmap &bm) {
    w = int(bm.columns());
    h = int(bm.rows());
    sums.assign(size_t(w + 1) * size_t(h + 1), 0);
    for (int y = 0; y < h; y++) {
      const unsigned char *row = bm[y];
      int run = 0;
      for (int x = 0; x < w; x++) {
        run += row[x] != 0;
        at(x + 1, y + 1) = at(x + 1, y) + run;
      }
    }
  }
  // Columns [x0, x1) and rows [y0, y1), clipped to the bitmap.
  int in(int x0, int x1, int y0, int y1) const {
    x0 = std::max(x0, 0), y0 = std::max(y0, 0), x1 = std::min(x1, w), y1 = std::min(y1, h);
    if (x0 >= x1 || y0 >= y1)
      return 0;
    return at(x1, y1) - at(x0, y1) - at(x1, y0) + at(x0, y0);
  }

private:
  int &at(int x, int y) { return sums[size_t(y) * size_t(w + 1) + size_t(x)]; }
  int at(int x, int y) const { return sums[size_t(y) * size_t(w + 1) + size_t(x)]; }
  int w = 0, h = 0;
  std::vector<int> sums;
};

// A bitmap's black pixels in 2 x 4 cells, its columns halved and its rows
// quartered: how far apart two shapes are at least, in a few steps.
struct InkCells {
  static const int count = 8;
  int ink[count] = {};
  InkCells() = default;
  explicit InkCells(const InkSums &sums, int columns, int rows) {
    for (int k = 0; k < count; k++) {
      int x0, x1, y0, y1;
      bounds(columns, rows, k, x0, x1, y0, y1);
      ink[k] = sums.in(x0, x1, y0, y1);
    }
  }
  static void bounds(int columns, int rows, int k, int &x0, int &x1, int &y0, int &y1) {
    const int i = k % 2, j = k / 2;
    x0 = columns * i / 2;
    x1 = columns * (i + 1) / 2;
    y0 = rows * j / 4;
    y1 = rows * (j + 1) / 4;
  }
};

// Pixels that differ when the middle of shape is laid over the middle of
// ref, as the refinement coder aligns them; stops counting past limit. ones
// counts the set bits of a word.
template <class Ones>
inline __attribute__((always_inline)) int difference_by(const PackedRows &shape, const PackedView &ref,
                                                        int ref_black, int limit, int ox, int oy,
                                                        Ones ones) {
  const int w = shape.columns, h = shape.rows, rh = ref.rows;
  JB2CrossOffset at = jb2_cross_offset(w, h, TightBox(ref.columns, rh));
  at.dx += ox;
  at.dy += oy;
  const uint64_t last = w % 64 ? (uint64_t(1) << (w % 64)) - 1 : ~uint64_t(0);
  int count = 0, covered_black = 0;
  if (shape.words == 1 && ref.words == 1 && at.dx > -64 && at.dx < 64) {
    // Most letters fit a word: one shift lines the reference row up.
    const uint64_t *s = shape.bits.data(), *r = ref.data;
    for (int y = 0; y < h; y++) {
      const int ry = y + at.dy;
      uint64_t v = 0;
      if (ry >= 0 && ry < rh)
        v = (at.dx >= 0 ? r[ry] >> at.dx : r[ry] << -at.dx) & last;
      covered_black += ones(v);
      count += ones(v ^ s[y]);
      if (count > limit)
        return count;
    }
    return count + (ref_black - covered_black);
  }
  for (int y = 0; y < h; y++) {
    const uint64_t *s = shape.row(y);
    const int ry = y + at.dy;
    if (ry >= 0 && ry < rh) {
      const uint64_t *r = ref.row(ry);
      for (int k = 0; k < shape.words; k++) {
        uint64_t v = ref.window(r, k * 64 + at.dx);
        if (k == shape.words - 1)
          v &= last;
        covered_black += ones(v);
        count += ones(v ^ s[k]);
      }
    } else {
      for (int k = 0; k < shape.words; k++)
        count += ones(s[k]);
    }
    if (count > limit)
      return count;
  }
  return count + (ref_black - covered_black);
}

// Set bits of a word in a few steps: without a popcount instruction in the
// target the builtin is a library call, slower than these.
inline int ones(uint64_t x) {
  x = x - ((x >> 1) & 0x5555555555555555ull);
  x = (x & 0x3333333333333333ull) + ((x >> 2) & 0x3333333333333333ull);
  x = (x + (x >> 4)) & 0x0F0F0F0F0F0F0F0Full;
  return int((x * 0x0101010101010101ull) >> 56);
}

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
// Where the processor has the instruction, the builtin becomes it here.
__attribute__((target("popcnt"))) int difference_popcnt(const PackedRows &shape, const PackedView &ref,
                                                         int ref_black, int limit, int ox, int oy) {
  return difference_by(shape, ref, ref_black, limit, ox, oy,
                       [](uint64_t x) { return __builtin_popcountll(x); });
}
#endif

int difference(const PackedRows &shape, const PackedView &ref, int ref_black, int limit, int ox = 0,
               int oy = 0) {
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
  static const bool popcnt = __builtin_cpu_supports("popcnt");
  if (popcnt)
    return difference_popcnt(shape, ref, ref_black, limit, ox, oy);
#endif
  return difference_by(shape, ref, ref_black, limit, ox, oy, ones);
}

// One distinct bitmap of the page. Its library bitmap is the ink with white
// margins around it: the margins move nothing on the page but change where
// the location coder sees the shape's edges and how a refinement lines the
// shape up over its reference.
struct ShapeClass {
  GP<GBitmap> ink;
  PackedRows packed;
  int black = 0;
  int pad = 0;     // white columns planned right of the ink, for the gaps
  int room = 0;    // white columns that fit left of every occurrence on the page
  int libno = -1;  // once coded
  size_t rows_at = 0;  // where its packed rows lie among the coded ones', once coded
  int left = 0, right = 0, top = 0, bottom = 0;  // margins of the coded bitmap
};

// Whether pricing references deep in a shape's list is still worth it on a
// page: past the first few nearest, a reference now and then beats those
// before it on any page, but on a noisy scan by a bit or so, not worth a
// whole pricing. Once `least` have been priced and they have saved fewer
// than `bits` a pricing in all, they are looked for in one shape in 16, to
// keep watch.
struct DeepShots {
  DeepShots(long least, double bits) : least(least), bits(bits) {}
  long least;
  double bits;
  long priced = 0, passed = 0;
  double saved = 0;
  bool worth() {
    if (priced < least || saved >= bits * double(priced))
      return true;
    return ++passed % 16 == 0;
  }
  void record(double gain) {
    priced++;
    saved += gain;
  }
};

// Whether trying long shots of one kind is still worth it on a page: on
// clean type they win now and then, on a noisy scan all but never, and there
// they are much of the time. Once `least` have been tried and fewer than one
// in `per` has won, one in 16 is tried, to keep watch.
struct LongShots {
  LongShots(long least, long per) : least(least), per(per) {}
  long least, per;
  long priced = 0, won = 0, passed = 0;
  bool worth() {
    if (priced < least || won * per >= priced)
      return true;
    return ++passed % 16 == 0;
  }
  void record(bool win) {
    priced++;
    won += win;
  }
};

// f(c) = c log2 c, the part of a histogram's total code length that one bin takes off.
inline double xlogx(int c) { return c > 1 ? double(c) * std::log2(double(c)) : 0.0; }

// The gap from a shape to the next on its line is coded from the right edge
// of the shape's bitmap, so white columns right of a library shape move every
// gap that follows it. Each class gets the margin (up to most) that makes the
// gaps of the whole page fall on fewest distinct values, the histogram's
// entropy less a small price for the margin's pixels, one class at a time for
// a few rounds. gaps holds (class, gap from its ink), class -1 for shapes
// without a margin.
void plan_margins(const std::vector<std::pair<int, int>> &gaps, std::vector<ShapeClass> &classes,
                  const std::vector<std::vector<double>> &price) {
  std::unordered_map<int, int> hist;
  std::vector<std::vector<int>> of(classes.size());
  for (const auto &g : gaps) {
    hist[g.second]++;
    if (g.first >= 0)
      of[size_t(g.first)].push_back(g.second);
  }
  for (int round = 0; round < 4; round++) {
    bool moved = false;
    for (size_t k = 0; k < classes.size(); k++) {
      std::vector<int> &mine = of[k];
      if (mine.empty())
        continue;
      ShapeClass &sc = classes[k];
      for (int g : mine)
        hist[g - sc.pad]--;
      std::sort(mine.begin(), mine.end());
      double best_gain = 0;
      int best = 0;
      const std::vector<double> &cost = price[k];
      for (int q = 0; q < int(cost.size()); q++) {
        double gain = -cost[size_t(q)];
        for (size_t i = 0; i < mine.size();) {
          size_t j = i;
          while (j < mine.size() && mine[j] == mine[i])
            j++;
          auto it = hist.find(mine[i] - q);
          const int have = it == hist.end() ? 0 : it->second;
          gain += xlogx(have + int(j - i)) - xlogx(have);
          i = j;
        }
        if (q == 0 || gain > best_gain) {
          best_gain = gain;
          best = q;
        }
      }
      moved = moved || best != sc.pad;
      sc.pad = best;
      for (int g : mine)
        hist[g - sc.pad]++;
    }
    if (!moved)
      break;
  }
}

// The ink with white margins.
GP<GBitmap> with_margins(const GBitmap &ink, int left, int right, int top, int bottom) {
  const int w = int(ink.columns()), h = int(ink.rows());
  GP<GBitmap> bm = new GBitmap(h + top + bottom, w + left + right, 0);
  for (int r = 0; r < h; r++)
    std::memcpy((*bm)[r + bottom] + left, ink[r], size_t(w));
  return bm;
}

int black_count(const GBitmap &bm) {
  int n = 0;
  for (int r = 0; r < int(bm.rows()); r++) {
    const unsigned char *row = bm[r];
    for (int c = 0; c < int(bm.columns()); c++)
      n += row[c] != 0;
  }
  return n;
}

// A tight part of a bitmap and where its lower-left pixel lies in it.
struct Part {
  GP<GBitmap> bits;
  int x, y;
};

// A component cut in two down the column boundary near its middle that the
// least ink crosses: the tight bitmaps of both sides, or nothing when too much
// ink crosses or a side is very narrow.
std::vector<Part> cut_in_two(const GBitmap &ink) {
  const int w = int(ink.columns()), h = int(ink.rows());
  std::vector<int> count(size_t(w), 0);
  for (int y = 0; y < h; y++)
    for (int x = 0; x < w; x++)
      count[size_t(x)] += ink[y][x] != 0;
  const int most_crossing = 6;
  int cut = -1, least = most_crossing + 1;
  for (int x = std::max(1, w * 3 / 10); x <= w * 7 / 10; x++)
    if (count[size_t(x - 1)] + count[size_t(x)] < least) {
      least = count[size_t(x - 1)] + count[size_t(x)];
      cut = x;
    }
  std::vector<Part> out;
  if (cut < 0)
    return out;
  for (int side = 0; side < 2; side++) {
    const int x0 = side ? cut : 0, x1 = side ? w : cut;
    int ymin = h, ymax = -1, xmin = x1, xmax = x0 - 1;
    for (int y = 0; y < h; y++)
      for (int x = x0; x < x1; x++)
        if (ink[y][x]) {
          ymin = std::min(ymin, y);
          ymax = std::max(ymax, y);
          xmin = std::min(xmin, x);
          xmax = std::max(xmax, x);
        }
    if (ymax < 0 || (xmax - xmin + 1) * 4 < w)
      return {};
    GP<GBitmap> bm = new GBitmap(ymax - ymin + 1, xmax - xmin + 1, 0);
    for (int y = ymin; y <= ymax; y++)
      for (int x = xmin; x <= xmax; x++)
        (*bm)[y - ymin][x - xmin] = ink[y][x] ? 1 : 0;
    out.push_back(Part{bm, xmin, ymin});
  }
  return out;
}

// Letters that touch make one component, and its bitmap is new to the page
// even where each letter occurs on its own elsewhere. Such a component is cut
// into bitmaps found elsewhere on the page when they cover it exactly, pixel
// for pixel and without overlap (overlapping blits would count some pixels
// twice in a gray rendering): each piece then codes as a copy. Only
// components of at most `largest` pixels each way are looked at.
class TouchingSplitter {
public:
  TouchingSplitter(std::vector<Run> &runs, std::vector<Component> &comps, int largest)
      : runs(runs), comps(comps), largest(largest) {}

  // The bitmaps of the components, each a kind: kinds()[k] is component
  // k's once run() is done (-1 for one larger than `largest`), and
  // bitmap(kind) its pixels, the same for every component of a kind. The
  // coding of the page takes its classes from them instead of making and
  // comparing every component's bitmap again.
  const std::vector<int> &kinds() const { return kind; }
  const GP<GBitmap> &bitmap(int i) const { return pieces[size_t(i)].bits; }
  uint64_t hash(int i) const { return pieces[size_t(i)].hash; }
  int black(int i) const { return pieces[size_t(i)].black; }
  // Its packed rows, where the search of covers made them; else empty.
  PackedRows &packed(int i) { return pieces[size_t(i)].packed; }
  // Lets go of all that, for the memory.
  void release() {
    std::vector<Piece>().swap(pieces);
    std::vector<int>().swap(candidates);
    std::vector<Candidate>().swap(tests);
    std::vector<GP<GBitmap>>().swap(rest);
    std::vector<int>().swap(kind);
    std::unordered_map<uint64_t, std::vector<int>>().swap(by_hash);
  }

  void run() {
    // Only the first bitmap of each kind is kept, as its piece: a page of
    // a million dots has a few hundred kinds.
    kind.assign(comps.size(), -1);
    std::vector<int> uses;
    for (size_t k = 0; k < comps.size(); k++) {
      const Component &cp = comps[k];
      if (cp.width() > largest || cp.height() > largest)
        continue;
      kind[k] = kind_of(component_bitmap(cp, runs, cp.xmin, cp.ymin, cp.width(), cp.height()));
      if (size_t(kind[k]) == uses.size())
        uses.push_back(0);
      uses[size_t(kind[k])]++;
    }
    {
      std::vector<int> widths;
      for (size_t k = 0; k < comps.size(); k++)
        if (kind[k] >= 0)
          widths.push_back(comps[k].width());
      if (!widths.empty()) {
        std::nth_element(widths.begin(), widths.begin() + widths.size() / 2, widths.end());
        wide = widths[widths.size() / 2] * 3 / 2;
      }
    }
    for (size_t i = 0; i < pieces.size(); i++)
      if (pieces[i].black >= least_black)
        candidates.push_back(int(i));
    std::sort(candidates.begin(), candidates.end(),
              [this](int a, int b) { return pieces[size_t(a)].black > pieces[size_t(b)].black; });
    if (candidates.empty())
      return;
    for (int i : candidates) {
      Piece &pc = pieces[size_t(i)];
      pc.packed = PackedRows(*pc.bits);
      tests.push_back(Candidate{pc.black, pc.first_x, pc.first_y, int(pc.bits->columns()),
                                int(pc.bits->rows()), i, corner(pc.packed, pc.first_x, pc.first_y)});
    }

    // The covers first: where there are none, the runs and components stay
    // as they are, without a copy of them all.
    std::vector<std::pair<size_t, std::vector<Placed>>> covers;
    // A noisy scan's letters are all unlike one another: no cover is found,
    // and looking for them would take much of the page's time.
    LongShots whole_covers(256, 200), partial_covers(64, 100);
    for (size_t k = 0; k < comps.size(); k++) {
      const Component &cp = comps[k];
      std::vector<Placed> cover;
      const Piece *whole = kind[k] >= 0 ? &pieces[size_t(kind[k])] : nullptr;
      // A bitmap that recurs often is cheaper as one shape than as several copies.
      if (whole && whole->black >= 2 * least_black && uses[size_t(kind[k])] * 16 <= whole->black &&
          whole_covers.worth()) {
        // The pixels not covered yet, on a copy of the piece's rows (it is
        // a candidate, so they are packed): the piece itself may be tried.
        PackedRows left = whole->packed;
        visits = 0;
        if (!find_cover(left, whole->black, whole->black, cover))
          cover.clear();
        whole_covers.record(!cover.empty());
      }
      if (cover.empty() && whole && uses[size_t(kind[k])] <= 3 && cp.width() >= wide &&
          partial_covers.worth()) {
        partial_cover(cp, *whole, cover);
        partial_covers.record(!cover.empty());
      }
      if (!cover.empty())
        covers.emplace_back(k, std::move(cover));
    }
    if (covers.empty())
      return;
    std::vector<Run> laid;
    std::vector<Component> out;
    std::vector<int> out_kind;
    laid.reserve(runs.size());
    out.reserve(comps.size() + covers.size());
    size_t next_cover = 0;
    for (size_t k = 0; k < comps.size(); k++) {
      const Component &cp = comps[k];
      if (next_cover == covers.size() || covers[next_cover].first != k) {
        Component c = cp;
        c.first_run = int(laid.size());
        for (int r = 0; r < cp.run_count; r++)
          laid.push_back(runs[size_t(cp.first_run + r)]);
        out.push_back(c);
        out_kind.push_back(kind[k]);
        continue;
      }
      const std::vector<Placed> &cover = covers[next_cover++].second;
      for (const Placed &pc : cover) {
        // A part left over may be a bitmap found elsewhere on the page.
        const int of = pc.piece >= 0 ? pc.piece : kind_of(rest[size_t(-1 - pc.piece)]);
        out_kind.push_back(of);
        const GBitmap &bm = *pieces[size_t(of)].bits;
        Component c{cp.xmin + pc.x, cp.ymin + pc.y, cp.xmin + pc.x + int(bm.columns()) - 1,
                    cp.ymin + pc.y + int(bm.rows()) - 1, int(laid.size()), 0};
        for (int r = 0; r < int(bm.rows()); r++) {
          const unsigned char *row = bm[r];
          for (int x = 0; x < int(bm.columns());) {
            if (!row[x]) {
              x++;
              continue;
            }
            int x1 = x;
            while (x1 < int(bm.columns()) && row[x1])
              x1++;
            laid.push_back(Run{c.ymin + r, c.xmin + x, c.xmin + x1});
            c.run_count++;
            x = x1;
          }
        }
        out.push_back(c);
      }
    }
    runs.swap(laid);
    comps.swap(out);
    kind.swap(out_kind);
  }

private:
  struct Piece {
    GP<GBitmap> bits;
    int black;
    int first_x, first_y;  // its first pixel, by columns from the left, each from the bottom
    PackedRows packed;
    uint64_t hash;
  };
  // The kind of a bitmap, a new one unless its pixels are a kind's already.
  int kind_of(const GP<GBitmap> &bits) {
    const uint64_t h = bitmap_hash(*bits);
    std::vector<int> &same = by_hash[h];
    for (int i : same)
      if (same_pixels(*pieces[size_t(i)].bits, *bits))
        return i;
    same.push_back(int(pieces.size()));
    pieces.push_back(make_piece(bits));
    pieces.back().hash = h;
    return int(pieces.size()) - 1;
  }
  // What the search of a cover tests of a candidate piece, side by side
  // for the loop over thousands of them.
  struct Candidate {
    int black, first_x, first_y, columns, rows, piece;
    uint64_t corner;  // see corner()
  };
  // The 8 x 8 pixels from (x, y) up and to the right, a row of 8 bits each:
  // where a piece's first pixel lands on the first pixel left, its corner
  // must lie inside the corner there.
  static uint64_t corner(const PackedRows &bm, int x, int y) {
    uint64_t out = 0;
    for (int j = 0; j < 8 && y + j < bm.rows; j++)
      out |= (bm.window(bm.row(y + j), x) & 0xFF) << (8 * j);
    return out;
  }
  struct Placed {
    int piece, x, y;
  };
  static const int least_black = 40;
  static const int least_rest = 12;
  static const int most_partial_tries = 256;
  static const int most_pieces = 4;
  static const int most_visits = 4000;

  static bool first_pixel(const GBitmap &bm, int &fx, int &fy) {
    for (int x = 0; x < int(bm.columns()); x++)
      for (int y = 0; y < int(bm.rows()); y++)
        if (bm[y][x]) {
          fx = x;
          fy = y;
          return true;
        }
    return false;
  }

  static Piece make_piece(const GP<GBitmap> &bm) {
    Piece p{bm, black_count(*bm), 0, 0, PackedRows(), 0};  // packed once it is a candidate
    first_pixel(*bm, p.first_x, p.first_y);
    return p;
  }

  // The first pixel of a packed bitmap, as first_pixel finds it.
  static bool first_pixel(const PackedRows &bm, int &fx, int &fy) {
    for (int k = 0; k < bm.words; k++) {
      uint64_t any = 0;
      for (int y = 0; y < bm.rows; y++)
        any |= bm.row(y)[k];
      if (!any)
        continue;
      const int bit = __builtin_ctzll(any);
      fx = 64 * k + bit;
      for (int y = 0; y < bm.rows; y++)
        if ((bm.row(y)[k] >> bit) & 1) {
          fy = y;
          return true;
        }
    }
    return false;
  }

  static bool ink_at(const PackedRows &bm, int x, int y) { return (bm.row(y)[x >> 6] >> (x & 63)) & 1; }

  // inside and paint on packed rows, a word of the piece at a time.
  static bool inside(const PackedRows &bm, const PackedRows &left, int ox, int oy) {
    for (int y = 0; y < bm.rows; y++) {
      const uint64_t *a = bm.row(y), *b = left.row(y + oy);
      for (int k = 0; k < bm.words; k++)
        if (a[k] & ~left.window(b, ox + 64 * k))
          return false;
    }
    return true;
  }

  static void paint(const PackedRows &bm, PackedRows &left, int ox, int oy, bool value) {
    for (int y = 0; y < bm.rows; y++) {
      const uint64_t *a = bm.row(y);
      uint64_t *b = left.bits.data() + size_t(y + oy) * size_t(left.words);
      for (int k = 0; k < bm.words; k++) {
        const int at = ox + 64 * k, q = at >> 6, r = at & 63;
        const uint64_t lo = a[k] << r, hi = r ? a[k] >> (64 - r) : 0;
        if (value) {
          b[q] |= lo;
          if (hi)
            b[q + 1] |= hi;
        } else {
          b[q] &= ~lo;
          if (hi)
            b[q + 1] &= ~hi;
        }
      }
    }
  }

  // Covers the black pixels left (count of them) with pieces. The piece that
  // covers the first pixel left must have its own first pixel there, which
  // fixes where each candidate could go.
  bool find_cover(PackedRows &left, int count, int whole, std::vector<Placed> &cover) {
    if (count == 0)
      return cover.size() >= 2;
    if (int(cover.size()) == most_pieces || ++visits > most_visits)
      return false;
    int px = 0, py = 0;
    first_pixel(left, px, py);
    const int w = left.columns, h = left.rows;
    const uint64_t here = corner(left, px, py);
    // The candidates come largest first: those too large are passed over
    // at once, not one by one.
    const int most = std::min(count, whole - 1);
    const auto from = std::partition_point(tests.begin(), tests.end(),
                                           [most](const Candidate &cd) { return cd.black > most; });
    for (auto cd_at = from; cd_at != tests.end(); ++cd_at) {
      const Candidate &cd = *cd_at;
      if (cd.corner & ~here)
        continue;
      const int ox = px - cd.first_x, oy = py - cd.first_y;
      if (ox < 0 || oy < 0 || ox + cd.columns > w || oy + cd.rows > h)
        continue;
      const PackedRows &bm = pieces[size_t(cd.piece)].packed;
      if (!inside(bm, left, ox, oy))
        continue;
      paint(bm, left, ox, oy, false);
      cover.push_back(Placed{cd.piece, ox, oy});
      if (find_cover(left, count - cd.black, whole, cover))
        return true;
      cover.pop_back();
      paint(bm, left, ox, oy, true);
    }
    return false;
  }

  static void paint(const GBitmap &bm, GBitmap &left, int ox, int oy, unsigned char value) {
    for (int y = 0; y < int(bm.rows()); y++) {
      const unsigned char *a = bm[y];
      unsigned char *b = left[y + oy] + ox;
      for (int x = 0; x < int(bm.columns()); x++)
        if (a[x])
          b[x] = value;
    }
  }

  // Where no exact cover exists, a large bitmap of the page that fits inside
  // the component (a letter whose neighbour touches it) still saves coding
  // its pixels: it is cut out, and what is left becomes one or two shapes of
  // its own, coded like any other (often as a refinement of the neighbour).
  void partial_cover(const Component &cp, const Piece &whole, std::vector<Placed> &cover) {
    GP<GBitmap> ink = component_bitmap(cp, runs, cp.xmin, cp.ymin, cp.width(), cp.height());
    const PackedRows packed(*ink);
    const int w = int(ink->columns()), h = int(ink->rows());
    int best = -1, best_x = 0, best_y = 0, tries = 0;
    // Candidates come largest first (tests in the same order): those as
    // large as the whole are passed over at once.
    const size_t from = size_t(std::partition_point(tests.begin(), tests.end(),
                                                    [&whole](const Candidate &cd) {
                                                      return cd.black >= whole.black;
                                                    }) -
                               tests.begin());
    for (size_t at = from; at < tests.size(); at++) {
      // The piece's figures from `tests`, side by side: the piece itself
      // only where it may fit.
      const Candidate &cd = tests[at];
      const int i = cd.piece;
      if (best >= 0 || 100 * cd.black < 35 * whole.black || tries == most_partial_tries)
        break;
      tries++;
      const int cw = cd.columns, ch = cd.rows;
      // A place where the piece's first pixel lands on white is no place
      // for it: one bit tells, before the rows are compared.
      for (int oy = 0; oy + ch <= h && best < 0; oy++)
        for (int ox = 0; ox + cw <= w; ox++)
          if (ink_at(packed, ox + cd.first_x, oy + cd.first_y) &&
              inside(pieces[size_t(i)].packed, packed, ox, oy)) {
            best = i;
            best_x = ox;
            best_y = oy;
            break;
          }
    }
    if (best < 0)
      return;
    paint(*pieces[size_t(best)].bits, *ink, best_x, best_y, 0);
    std::vector<Placed> parts{Placed{best, best_x, best_y}};
    std::vector<GP<GBitmap>> found;
    // What is left, by connected parts (8-connectivity).
    std::vector<int> stack;
    for (int y0 = 0; y0 < h; y0++)
      for (int x0 = 0; x0 < w; x0++) {
        if ((*ink)[y0][x0] != 1)
          continue;
        int xmin = x0, xmax = x0, ymin = y0, ymax = y0;
        std::vector<std::pair<int, int>> pixels;
        stack.assign(1, y0 * w + x0);
        (*ink)[y0][x0] = 2;
        while (!stack.empty()) {
          const int at = stack.back();
          stack.pop_back();
          const int y = at / w, x = at % w;
          pixels.emplace_back(x, y);
          xmin = std::min(xmin, x);
          xmax = std::max(xmax, x);
          ymin = std::min(ymin, y);
          ymax = std::max(ymax, y);
          for (int dy = -1; dy <= 1; dy++)
            for (int dx = -1; dx <= 1; dx++) {
              const int yy = y + dy, xx = x + dx;
              if (yy >= 0 && yy < h && xx >= 0 && xx < w && (*ink)[yy][xx] == 1) {
                (*ink)[yy][xx] = 2;
                stack.push_back(yy * w + xx);
              }
            }
        }
        if (found.size() == 2 || int(pixels.size()) < least_rest)
          return;
        GP<GBitmap> bm = new GBitmap(ymax - ymin + 1, xmax - xmin + 1, 0);
        for (const auto &px : pixels)
          (*bm)[px.second - ymin][px.first - xmin] = 1;
        found.push_back(bm);
        parts.push_back(Placed{-1 - int(rest.size() + found.size() - 1), xmin, ymin});
      }
    for (const GP<GBitmap> &bm : found)
      rest.push_back(bm);
    cover = parts;
  }

  std::vector<Run> &runs;
  std::vector<Component> &comps;
  const int largest;
  std::vector<Piece> pieces;
  std::vector<int> candidates;
  std::vector<Candidate> tests;  // the candidates' figures, in their order
  std::vector<GP<GBitmap>> rest;  // the parts left over by partial covers
  std::vector<int> kind;
  std::unordered_map<uint64_t, std::vector<int>> by_hash;
  int wide = 1 << 30;
  int visits = 0;
};

}  // namespace

std::vector<unsigned char> jb2_encode_page(const GBitmap &page) {
  return jb2_encode_page(page, JB2EncodeOptions());
}

namespace {

// A part of the page coded as a picture: its pixels, lower-left corner at (x, y).
struct Picture {
  GP<GBitmap> bits;
  int x, y;
};

int picture_coding(const GBitmap &bits, size_t &best);

// The rows of the band across a tall picture that its ways are tried on.
const int picture_band = 128;

}  // namespace

static std::vector<unsigned char> encode_by_shapes(const PageBits &page,
                                                   const JB2EncodeOptions &options,
                                                   int *record_counts, size_t limit = SIZE_MAX);

namespace {

// Dither and halftone fills are thousands of dots whose matching as shapes
// costs more than coding them as a picture, and takes time for every dot.
// Cells of 64 x 64 pixels that hold many dots of at most 8 x 8 pixels,
// joined where they touch, make regions. A region's dots become a picture
// of it, taken out of `comps`, where a trial coding finds the picture
// smaller than the same dots matched as shapes: small type is dots too,
// and matching wins there. Anything larger (the letters in a shaded box)
// stays a shape.
void take_dot_regions(const PageBits &page, const std::vector<Run> &runs,
                      std::vector<Component> &comps, std::vector<Picture> &pictures,
                      const JB2EncodeOptions &options) {
  const int cell = 64, least = 12, dot = 8;
  const int gw = (int(page.columns()) + cell - 1) / cell, gh = (int(page.rows()) + cell - 1) / cell;
  if (gw == 0 || gh == 0)
    return;
  auto is_dot = [&](const Component &c) { return c.width() <= dot && c.height() <= dot; };
  auto cell_of = [&](const Component &c) {
    return size_t((c.ymin + c.ymax) / 2 / cell) * size_t(gw) + size_t((c.xmin + c.xmax) / 2 / cell);
  };
  std::vector<int> count(size_t(gw) * size_t(gh), 0);
  for (const Component &c : comps)
    if (is_dot(c))
      count[cell_of(c)]++;
  // Regions: cells of many dots, joined to their neighbours left and below.
  std::vector<int> parent(count.size());
  for (size_t i = 0; i < parent.size(); i++)
    parent[i] = int(i);
  bool any = false;
  for (int gy = 0; gy < gh; gy++)
    for (int gx = 0; gx < gw; gx++) {
      const size_t i = size_t(gy) * size_t(gw) + size_t(gx);
      if (count[i] < least)
        continue;
      any = true;
      if (gx > 0 && count[i - 1] >= least)
        parent[size_t(find_root(parent, int(i)))] = find_root(parent, int(i - 1));
      if (gy > 0 && count[i - size_t(gw)] >= least)
        parent[size_t(find_root(parent, int(i)))] = find_root(parent, int(i - size_t(gw)));
    }
  if (!any)
    return;
  // Each region's box in pixels, grown to hold its dots whole.
  std::vector<int> region(count.size(), -1);
  struct Box {
    int x0, y0, x1, y1;
  };
  std::vector<Box> boxes;
  for (size_t i = 0; i < count.size(); i++) {
    if (count[i] < least)
      continue;
    const size_t root = size_t(find_root(parent, int(i)));
    if (region[root] < 0) {
      region[root] = int(boxes.size());
      boxes.push_back(Box{INT_MAX, INT_MAX, -1, -1});
    }
    region[i] = region[root];
  }
  std::vector<int> member_of(comps.size(), -1);
  std::vector<std::vector<int>> members(boxes.size());
  for (size_t k = 0; k < comps.size(); k++) {
    const Component &c = comps[k];
    const int r = is_dot(c) ? region[cell_of(c)] : -1;
    if (r < 0)
      continue;
    member_of[k] = r;
    members[size_t(r)].push_back(int(k));
    Box &b = boxes[size_t(r)];
    b.x0 = std::min(b.x0, c.xmin);
    b.y0 = std::min(b.y0, c.ymin);
    b.x1 = std::max(b.x1, c.xmax);
    b.y1 = std::max(b.y1, c.ymax);
  }
  JB2EncodeOptions shapes_only = options;
  shapes_only.dot_regions = shapes_only.direct_fallback = false;
  shapes_only.comment.clear();
  std::vector<bool> taken(boxes.size(), false);
  for (size_t r = 0; r < boxes.size(); r++) {
    const Box &b = boxes[r];
    Picture pic{new GBitmap(b.y1 - b.y0 + 1, b.x1 - b.x0 + 1, 0), b.x0, b.y0};
    for (int k : members[r]) {
      const Component &c = comps[size_t(k)];
      for (int q = 0; q < c.run_count; q++) {
        const Run &run = runs[size_t(c.first_run + q)];
        std::memset((*pic.bits)[run.row - b.y0] + (run.c0 - b.x0), 1, size_t(run.c1 - run.c0));
      }
    }
    // The shapes' trial stops once it is as large as the picture. A tall
    // region is tried both ways on the band across its middle that its
    // picture's ways are tried on, which says the same of such a region of
    // dots for a fraction of the work.
    const GBitmap *trial = pic.bits;
    GBitmap middle;
    const int height = int(pic.bits->rows());
    if (height > 3 * picture_band) {
      middle.init(picture_band, int(pic.bits->columns()));
      for (int row = 0; row < picture_band; row++)
        std::memcpy(middle[row], (*pic.bits)[(height - picture_band) / 2 + row],
                    pic.bits->columns());
      trial = &middle;
    }
    size_t as_picture;
    picture_coding(*trial, as_picture);
    const std::vector<unsigned char> as_shapes =
        encode_by_shapes(PageBits(*trial), shapes_only, nullptr, as_picture);
    if (as_shapes.empty() || as_picture < as_shapes.size()) {
      taken[r] = true;
      pictures.push_back(pic);
    }
  }
  std::vector<Component> kept;
  for (size_t k = 0; k < comps.size(); k++)
    if (member_of[k] < 0 || !taken[size_t(member_of[k])])
      kept.push_back(comps[k]);
  comps.swap(kept);
}

// Stripes of `rows` rows across a picture, the top one coded on its own and
// each of the others as a refinement of the one above: the refinement's
// context sees the pixel `rows` rows up, so dither whose pattern repeats
// every 4, 8 or 16 rows is predicted from its last period. The picture's
// lower-left pixel goes to (x, y) of the page. False, and the writer not to
// be used any more, once the stripes come to `limit` bytes.
bool code_stripes(JB2RecordWriter &writer, const GBitmap &bits, int rows, int x, int y,
                  size_t limit = SIZE_MAX) {
  const int width = int(bits.columns()), height = int(bits.rows());
  // The short stripe, if any, is the top one, so that every refinement has
  // a reference of its own size.
  int libno = -1;
  for (int top = height; top > 0;) {
    const int n = libno < 0 && height % rows ? height % rows : rows;
    const int bottom = top - n;
    GBitmap stripe(n, width);
    for (int r = 0; r < n; r++)
      std::memcpy(stripe[r], bits[bottom + r], size_t(width));
    libno = libno < 0 ? writer.new_shape(JB2RecordWriter::NEW_SHAPE, stripe, x, y + bottom)
                      : writer.refined_shape(JB2RecordWriter::REFINED_SHAPE, libno, stripe, x,
                                             y + bottom);
    top = bottom;
    // The data come to at least this much, not just to the bytes written
    // out: a trial of a band is smaller than what the coder holds back.
    if (writer.least_size() >= limit)
      return false;
  }
  return true;
}

// How a picture codes smallest, by a trial coding of each way on a writer of
// its own: 0 on its own, else stripes of that many rows. Sets its size. A
// tall picture's ways are tried on a band across its middle, and the band's
// size is scaled to the picture's: four trials of the whole would cost four
// times the coding itself, and dither and halftone are alike all over.
int picture_coding(const GBitmap &bits, size_t &best) {
  const int height = int(bits.rows()), band = picture_band;
  if (height > 3 * band) {
    GBitmap middle(band, int(bits.columns()));
    for (int r = 0; r < band; r++)
      std::memcpy(middle[r], bits[(height - band) / 2 + r], bits.columns());
    const int rows = picture_coding(middle, best);
    best = size_t(double(best) * height / band);
    return rows;
  }
  int best_rows = 0;
  best = 0;
  for (int rows : {0, 8, 16, 32}) {
    if (rows && int(bits.rows()) <= rows)
      break;
    JB2RecordWriter trial;
    trial.start(int(bits.columns()), int(bits.rows()));
    // Stripes stop once they are as large as the best way so far.
    if (rows && !code_stripes(trial, bits, rows, 0, 0, best))
      continue;
    if (!rows)
      trial.non_shape_data(bits, 0, 0);
    trial.end();
    const size_t size = trial.finish().size();
    if (!rows || size < best) {
      best = size;
      best_rows = rows;
    }
  }
  return best_rows;
}

// Codes a picture on its own or as refined stripes, whichever is smaller.
void code_picture(JB2RecordWriter &writer, const GBitmap &bits, int x, int y) {
  size_t size;
  const int best_rows = picture_coding(bits, size);
  if (best_rows)
    code_stripes(writer, bits, best_rows, x, y);
  else
    writer.non_shape_data(bits, x, y);
}

}  // namespace

// The start of every coding of a page, and its end: the record counts
// handed out and the bytes.
template <class Page>
static void begin_page(JB2RecordWriter &writer, const Page &page, const JB2EncodeOptions &options) {
  writer.start(int(page.columns()), int(page.rows()));
  if (!options.comment.empty())
    writer.comment(options.comment);
}

static std::vector<unsigned char> end_page(JB2RecordWriter &writer, int *record_counts) {
  writer.end();
  if (record_counts)
    for (int t = 0; t < 12; t++)
      record_counts[t] = writer.record_count(t);
  return writer.finish();
}

// The page coded by its shapes: components matched, copied and refined.
// Null once the coding comes to `limit` bytes.
static std::vector<unsigned char> encode_by_shapes(const PageBits &page,
                                                   const JB2EncodeOptions &options,
                                                   int *record_counts, size_t limit) {
  std::vector<Run> runs;
  std::vector<Component> comps;
  find_components(page, runs, comps);
  std::vector<Picture> pictures;
  if (options.dot_regions)
    take_dot_regions(page, runs, comps, pictures, options);
  if (options.merge_marks)
    merge_marks(runs, comps, std::min(options.page_shape_size, options.picture_size));
  TouchingSplitter splitter(runs, comps, std::min(options.page_shape_size, options.picture_size));
  if (options.copies)
    splitter.run();

  JB2RecordWriter writer;
  begin_page(writer, page, options);

  // Pictures, rules and regions of dots: tiles, each coded on its own (placed
  // by absolute position, outside the text's location state) or as stripes
  // refined from the stripe above, whichever is smaller.
  std::vector<int> placed;
  const int tile = std::max(1, std::min(options.tile_size, 16383));
  auto code_tiles = [&](int x0, int y0, int x1, int y1, const std::function<GP<GBitmap>(int, int, int, int)> &cut) {
    for (int ty = y0; ty <= y1; ty += tile)
      for (int tx = x0; tx <= x1; tx += tile) {
        if (writer.bytes_so_far() >= limit)
          return;
        const int tw = std::min(tile, x1 + 1 - tx), th = std::min(tile, y1 + 1 - ty);
        GP<GBitmap> bm = cut(tx, ty, tw, th);
        if (black_count(*bm) > 0)
          code_picture(writer, *bm, tx, ty);
      }
  };
  for (const Picture &pic : pictures)
    code_tiles(pic.x, pic.y, pic.x + int(pic.bits->columns()) - 1, pic.y + int(pic.bits->rows()) - 1,
               [&](int tx, int ty, int tw, int th) {
                 GP<GBitmap> bm = new GBitmap(th, tw, 0);
                 for (int r = 0; r < th; r++)
                   std::memcpy((*bm)[r], (*pic.bits)[ty - pic.y + r] + (tx - pic.x), size_t(tw));
                 return bm;
               });
  for (size_t k = 0; k < comps.size(); k++) {
    const Component &cp = comps[k];
    if (cp.width() <= options.picture_size && cp.height() <= options.picture_size) {
      placed.push_back(int(k));
      continue;
    }
    // A large component's runs come in page order, as they were found:
    // each tile then reads only the runs of its rows, not all of them.
    const auto first = runs.begin() + cp.first_run, last = first + cp.run_count;
    const bool by_rows =
        std::is_sorted(first, last, [](const Run &a, const Run &b) { return a.row < b.row; });
    code_tiles(cp.xmin, cp.ymin, cp.xmax, cp.ymax, [&](int tx, int ty, int tw, int th) {
      if (!by_rows)
        return component_bitmap(cp, runs, tx, ty, tw, th);
      const auto below = [](const Run &a, int row) { return a.row < row; };
      const auto from = std::lower_bound(first, last, ty, below);
      const auto to = std::lower_bound(from, last, ty + th, below);
      Component part = cp;
      part.first_run = int(from - runs.begin());
      part.run_count = int(to - from);
      return component_bitmap(part, runs, tx, ty, tw, th);
    });
  }
  if (writer.bytes_so_far() >= limit)
    return {};

  // Reading order: lines from the top of the page down, each left to right.
  std::sort(placed.begin(), placed.end(), [&comps](int a, int b) {
    const Component &ca = comps[size_t(a)], &cb = comps[size_t(b)];
    if (ca.ymax != cb.ymax)
      return ca.ymax > cb.ymax;
    return ca.xmin < cb.xmin;
  });
  // A component belongs to the line above while it reaches up into the band
  // that the line's members cover so far: commas and descenders hang below
  // the baseline and still join their line. Components much taller than the
  // text do not widen the band, so that they do not pull lines together.
  std::vector<int> heights;
  for (int k : placed)
    heights.push_back(comps[size_t(k)].height());
  int tall = 0;
  if (!heights.empty()) {
    std::nth_element(heights.begin(), heights.begin() + heights.size() / 2, heights.end());
    tall = 3 * heights[heights.size() / 2];
  }
  std::vector<std::vector<int>> lines;
  int line_floor = 0;
  for (int k : placed) {
    const Component &cp = comps[size_t(k)];
    if (lines.empty() || cp.ymax < line_floor) {
      lines.emplace_back();
      line_floor = cp.ymax;
    }
    if (cp.height() <= tall)
      line_floor = std::min(line_floor, cp.ymin);
    lines.back().push_back(k);
  }

  // The order of coding, and the distinct bitmaps: every one is coded once,
  // the first time it occurs, and later occurrences are copies of it.
  struct Placement {
    int comp;
    bool new_line;
    int cls;  // -1: a page shape
  };
  std::vector<Placement> order;
  std::vector<ShapeClass> classes;
  std::unordered_map<uint64_t, std::vector<int>> by_hash;
  // The splitter has told every shape's bitmap from the others already:
  // a class is a kind of it, met first here.
  const std::vector<int> &kinds = splitter.kinds();
  std::vector<int> class_of_kind;
  bool by_kind = options.copies && kinds.size() == comps.size();
  for (size_t i = 0; by_kind && i < lines.size(); i++)
    for (int k : lines[i]) {
      const Component &cp = comps[size_t(k)];
      if (cp.width() <= options.page_shape_size && cp.height() <= options.page_shape_size &&
          kinds[size_t(k)] < 0)
        by_kind = false;
    }
  for (std::vector<int> &line : lines) {
    std::stable_sort(line.begin(), line.end(), [&comps](int a, int b) {
      return comps[size_t(a)].xmin < comps[size_t(b)].xmin;
    });
    bool first = true;
    for (int k : line) {
      const Component &cp = comps[size_t(k)];
      Placement pl{k, first, -1};
      first = false;
      if (by_kind && cp.width() <= options.page_shape_size && cp.height() <= options.page_shape_size) {
        const int kind = kinds[size_t(k)];
        if (size_t(kind) >= class_of_kind.size())
          class_of_kind.resize(size_t(kind) + 1, -1);
        pl.cls = class_of_kind[size_t(kind)];
        if (pl.cls < 0) {
          pl.cls = class_of_kind[size_t(kind)] = int(classes.size());
          by_hash[splitter.hash(kind)].push_back(pl.cls);
          ShapeClass sc;
          sc.ink = splitter.bitmap(kind);
          PackedRows &packed = splitter.packed(kind);
          if (packed.rows == int(sc.ink->rows()) && packed.columns == int(sc.ink->columns()))
            sc.packed = std::move(packed);
          else
            sc.packed = PackedRows(*sc.ink);
          sc.black = splitter.black(kind);
          classes.push_back(std::move(sc));
        }
      } else if (cp.width() <= options.page_shape_size && cp.height() <= options.page_shape_size) {
        GP<GBitmap> bm = component_bitmap(cp, runs, cp.xmin, cp.ymin, cp.width(), cp.height());
        std::vector<int> &same = by_hash[bitmap_hash(*bm)];
        if (options.copies)
          for (int i : same)
            if (same_pixels(*classes[size_t(i)].ink, *bm)) {
              pl.cls = i;
              break;
            }
        if (pl.cls < 0) {
          pl.cls = int(classes.size());
          same.push_back(pl.cls);
          ShapeClass sc;
          sc.ink = bm;
          sc.packed = PackedRows(*bm);
          sc.black = black_count(*bm);
          classes.push_back(sc);
        }
      }
      order.push_back(pl);
    }
  }
  splitter.release();
  // A copy's bitmap lies where its ink does, less the margin on the left: it
  // must not start left of the page, where the decoder's position wraps.
  for (ShapeClass &sc : classes)
    sc.room = 1 << 30;
  for (const Placement &pl : order)
    if (pl.cls >= 0) {
      int &room = classes[size_t(pl.cls)].room;
      room = std::min(room, comps[size_t(pl.comp)].xmin);
    }
  {
    std::vector<std::pair<int, int>> gaps;
    for (size_t i = 1; i < order.size(); i++)
      if (!order[i].new_line) {
        const Component &a = comps[size_t(order[i - 1].comp)], &b = comps[size_t(order[i].comp)];
        gaps.emplace_back(order[i - 1].cls, b.xmin - a.xmax);
      }
    // What the margins cost in pixels, priced with contexts that have seen
    // every shape once, or an even sample of them where the shapes are
    // many: a noisy scan's thousands of unique letters train the contexts
    // no better than a few hundred of them.
    JB2RecordWriter scratch;
    scratch.start(int(page.columns()), int(page.rows()));
    size_t pixels = 0;
    for (const ShapeClass &sc : classes)
      pixels += sc.ink->rows() * sc.ink->columns();
    const size_t most_learned = 1 << 18, every = pixels / most_learned + 1;
    for (size_t k = 0; k < classes.size(); k += every)
      scratch.learn_direct(*classes[k].ink);
    std::vector<int> before(classes.size(), 0);
    for (const auto &g : gaps)
      if (g.first >= 0)
        before[size_t(g.first)]++;
    const int least_gaps = 2;
    std::vector<std::vector<double>> price(classes.size());
    const int most = 16;
    for (size_t k = 0; k < classes.size(); k++) {
      if (before[k] < least_gaps)
        continue;
      const GBitmap &ink = *classes[k].ink;
      const double plain = scratch.direct_cost(ink);
      price[k].push_back(0.0);
      for (int q = 1; q <= most; q++)
        price[k].push_back(scratch.direct_cost(*with_margins(ink, 0, q, 0, 0)) - plain);
    }
    plan_margins(gaps, classes, price);
  }

  // The coded classes' packed ink, one after the other in the order they
  // were coded: the search reads a reference's rows from here, not through
  // its class.
  std::vector<uint64_t> coded_rows;
  // Coded classes by ink size, each size's by black pixels (then class):
  // a reference's difference is at least its count's, so only a band of
  // counts around a shape's is looked at. With each, its ink by cells.
  struct Coded {
    int black, cls;
    InkCells cells;
    size_t rows_at;  // into coded_rows
    bool operator<(const Coded &o) const { return black != o.black ? black < o.black : cls < o.cls; }
  };
  static_assert(sizeof(Coded) <= 48, "kept small: the search runs through thousands");
  // Type is at most a few hundred pixels each way: its sizes index a table,
  // looked up 49 times a shape. Larger shapes go to a map.
  int side = 0;
  for (const ShapeClass &sc : classes)
    side = std::max(side, int(std::max(sc.ink->columns(), sc.ink->rows())));
  if (side > 256)
    side = 0;
  std::vector<std::vector<Coded>> by_size_table(size_t(side) * size_t(side));
  std::unordered_map<uint32_t, std::vector<Coded>> by_size;
  auto coded_of = [&](int w, int h, bool make) -> std::vector<Coded> * {
    if (w >= 1 && h >= 1 && w <= side && h <= side)
      return &by_size_table[size_t(w - 1) * size_t(side) + size_t(h - 1)];
    const uint32_t key = (uint32_t(w) << 16) | uint32_t(h);
    if (make)
      return &by_size[key];
    auto it = by_size.find(key);
    return it == by_size.end() ? nullptr : &it->second;
  };
  const int reach = 3;
  // References priced for a shape, the nearest by pixels that differ: past
  // the eighth, a reference all but never prices lower, and on a page of
  // unique noisy letters the pricing is most of the time.
  const int most_tries = 8;
  // References that differ from a shape in many more pixels than the
  // nearest one, and places a pixel off where it differs in many more than
  // where it lies centred: long shots, priced while they still win on the
  // page now and then (see LongShots).
  const int near_slack = 6, off_slack = 7;
  LongShots far_references(256, 200), far_places(256, 200);
  // References past the fourth nearest (see DeepShots).
  const int deep_rank = 4;
  DeepShots deep_references(2048, 0.2);
  // References more than near_sizes pixels wider or taller, in all, than
  // a shape are long shots too.
  const int near_sizes = 3;
  LongShots far_sizes(256, 200);
  // The sizes to look at, nearest first: the nearest classes fill the heap
  // of references early and bound the rest sooner. Which ones make it does
  // not depend on the order.
  std::vector<std::pair<int, int>> size_steps;
  for (int dh = -reach; dh <= reach; dh++)
    for (int dw = -reach; dw <= reach; dw++)
      size_steps.emplace_back(dw, dh);
  std::stable_sort(size_steps.begin(), size_steps.end(),
                   [](const std::pair<int, int> &a, const std::pair<int, int> &b) {
                     return std::abs(a.first) + std::abs(a.second) <
                            std::abs(b.first) + std::abs(b.second);
                   });

  // How to code a class the first time: on its own, carrying its planned
  // margin on the right, or as the cheapest refinement of a coded class of
  // about its size. The margins also set where the shape lies over its
  // reference: the best two references are tried a pixel off each way as
  // well (never by a margin below, which would move the bottom edge the
  // location coder sees).
  struct Choice {
    double cost;
    int ref;  // a class, or -1 for coding on its own
    int l, r, t;
    GP<GBitmap> bits;  // made for the one chosen
    bool centred = true;  // the ink where the plain ink would lie
    int ox = 0, oy = 0;   // how far off that
    InkCells cells{};     // of the plain ink, for its entry among the coded
  };
  // What choose works in, kept from one shape to the next.
  InkSums choose_sums;
  std::vector<std::pair<int, int>> choose_near;
  std::vector<std::pair<double, int>> choose_ranked;
  auto choose = [&](const ShapeClass &sc) {
    const GBitmap &ink = *sc.ink;
    const int w = int(ink.columns()), h = int(ink.rows());
    // Coding on its own wins ties, and it is priced last, bounded by the
    // best refinement: a letter that refines well is not priced whole.
    const Choice direct{0, -1, 0, sc.pad, 0, with_margins(ink, 0, sc.pad, 0, 0)};
    InkSums &sums = choose_sums;
    sums.assign(ink);
    Choice best = direct;
    best.cost = HUGE_VAL;
    bool all_sizes = false;
    auto finish = [&] {
      const double cost = writer.direct_cost(*direct.bits, best.cost);
      if (cost <= best.cost) {
        best = direct;
        best.cost = cost;
      }
      if (all_sizes) {
        const ShapeClass *ref = best.ref >= 0 ? &classes[size_t(best.ref)] : nullptr;
        far_sizes.record(ref && std::abs(int(ref->ink->columns()) - w) +
                                        std::abs(int(ref->ink->rows()) - h) >
                                    near_sizes);
      }
      if (!best.bits)
        best.bits = with_margins(ink, best.l, best.r, best.t, 0);
      best.cells = InkCells(sums, w, h);
      return best;
    };
    if (!options.refinements)
      return finish();
    all_sizes = far_sizes.worth();
    const int limit = w * h * std::max(0, options.refine_percent) / 100;
    // The most_tries nearest, kept as a heap whose top is the farthest of
    // them: once it is full, a class farther than that cannot join, and its
    // count stops there.
    std::vector<std::pair<int, int>> &near = choose_near;
    near.clear();
    int within = limit;
    // Where far references are not looked at for this shape, the search
    // stops short of them too.
    const bool far_too = far_references.worth();
    // Nor are references past the first few looked for where they are not
    // priced: the heap of them fills sooner, and bounds the rest sooner.
    const bool deep_too = deep_references.worth();
    const int tries = deep_too ? most_tries : deep_rank;
    int nearest = limit;
    for (const auto &step : size_steps) {
      const int dw = step.first, dh = step.second;
      if (!all_sizes && std::abs(dw) + std::abs(dh) > near_sizes)
        break;  // the steps come nearest first
      const std::vector<Coded> *of_size = coded_of(w + dw, h + dh, false);
      if (!of_size || of_size->empty() || of_size->front().black > sc.black + within ||
          of_size->back().black < sc.black - within)
        continue;
      // The shape's ink under each cell of a reference of this size.
      const JB2CrossOffset at = jb2_cross_offset(w, h, TightBox(w + dw, h + dh));
      InkCells under;
      int outside = sc.black;
      for (int k = 0; k < InkCells::count; k++) {
        int x0, x1, y0, y1;
        InkCells::bounds(w + dw, h + dh, k, x0, x1, y0, y1);
        under.ink[k] = sums.in(x0 - at.dx, x1 - at.dx, y0 - at.dy, y1 - at.dy);
        outside -= under.ink[k];
      }
      // Out from the shape's count both ways, nearest count first: the
      // heap fills with near ones early, and the band narrows with it.
      const std::vector<Coded> &coded = *of_size;
      auto up = std::lower_bound(coded.begin(), coded.end(), Coded{sc.black, -1, {}, 0});
      auto down = up;
      for (;;) {
        const bool rise = up != coded.end() && up->black - sc.black <= within;
        const bool fall = down != coded.begin() && sc.black - (down - 1)->black <= within;
        if (!rise && !fall)
          break;
        const bool take_up = rise && (!fall || up->black - sc.black <= sc.black - (down - 1)->black);
        const Coded &cand = take_up ? *up++ : *--down;
        // Pixels of a cell that differ are at least the difference of its
        // counts, and the shape's ink outside every cell differs too: a
        // reference that bound puts past `within` is not compared.
        int bound = outside;
        for (int k = 0; k < InkCells::count; k++)
          bound += std::abs(cand.cells.ink[k] - under.ink[k]);
        if (bound > within)
          continue;
        const int i = cand.cls;
        const int d = difference(sc.packed, PackedView(w + dw, h + dh, coded_rows.data() + cand.rows_at),
                                 cand.black, within);
        if (d > within)
          continue;
        const std::pair<int, int> entry(d, i);
        if (int(near.size()) == tries) {
          if (!(entry < near.front()))
            continue;
          std::pop_heap(near.begin(), near.end());
          near.back() = entry;
        } else {
          near.push_back(entry);
        }
        std::push_heap(near.begin(), near.end());
        if (int(near.size()) == tries)
          within = near.front().first;
        nearest = std::min(nearest, d);
        if (!far_too)
          within = std::min(within, nearest + near_slack + nearest / 4);
      }
    }
    std::sort(near.begin(), near.end());
    // Margins that put the ink within `window` pixels of where the plain ink
    // would lie over reference i, fewest added pixels first, one per offset.
    // At most one a place of a window of 3 x 3, held without an allocation:
    // they are asked for several times a shape.
    struct Fits {
      Choice at[9];
      int n = 0;
      void push_back(const Choice &c) { at[n++] = c; }
      int size() const { return n; }
      bool empty() const { return n == 0; }
      const Choice &operator[](int k) const { return at[k]; }
      const Choice *begin() const { return at; }
      const Choice *end() const { return at + n; }
    };
    auto fits = [&](int i, int window) {
      Fits out;
      const ShapeClass &ref = classes[size_t(i)];
      const TightBox box(*ref.ink);
      auto offset = [&](int l, int r, int t, int &sx, int &sy) {
        const JB2CrossOffset at = jb2_cross_offset(w + l + r, h + t, box);
        sx = l + at.dx;
        sy = at.dy;
      };
      int sx0, sy0;
      offset(0, 0, 0, sx0, sy0);
      bool seen[3][3] = {};
      const int totals[] = {sc.pad, sc.pad + 1, 0, 1, 2};
      for (int total : totals)
        for (int l = 0; l <= std::min(total, sc.room); l++)
          for (int t = 0; t <= 2; t++) {
            int sx, sy;
            offset(l, total - l, t, sx, sy);
            const int ox = sx - sx0, oy = sy - sy0;
            if (std::abs(ox) > window || std::abs(oy) > window || seen[ox + 1][oy + 1])
              continue;
            seen[ox + 1][oy + 1] = true;
            out.push_back(Choice{0, i, l, total - l, t, nullptr, ox == 0 && oy == 0, ox, oy});
            // Every offset the window holds is found: the rest add none.
            if (out.size() == (2 * window + 1) * (2 * window + 1))
              return out;
          }
      return out;
    };
    // The margins of the shape the writer priced last, the same for most
    // references.
    int last_l = -1, last_r = -1, last_t = -1;
    // A pricing stops once it passes `above`, and then it neither wins nor
    // makes the best two: what it returns is above that too.
    auto consider = [&](Choice c, double above) {
      const int libno = classes[size_t(c.ref)].libno;
      if (c.l == last_l && c.r == last_r && c.t == last_t) {
        c.cost = writer.cross_cost_again(libno, above);
      } else {
        c.cost = writer.cross_cost(ink, c.l, c.r, c.t, libno, above);
        last_l = c.l, last_r = c.r, last_t = c.t;
      }
      if (c.cost < best.cost)
        best = c;
      return c.cost;
    };
    // The best two references, by their plain fit, are tried a pixel off
    // as well: a reference need only be priced exactly while it could be
    // one of them, or better than the best choice so far.
    std::vector<std::pair<double, int>> &ranked = choose_ranked;
    ranked.clear();
    double first = HUGE_VAL, second = HUGE_VAL;
    for (const auto &n : near) {
      const bool far = n.first > near[0].first + near_slack + near[0].first / 4;
      if (far && !far_too)
        continue;
      const bool deep = int(ranked.size()) >= deep_rank;
      if (deep && !deep_too)
        continue;
      const Fits f = fits(n.second, 0);
      if (f.empty())
        continue;
      const double cost = consider(f[0], second);
      if (deep)
        deep_references.record(cost < first ? first - cost : 0.0);
      if (far)
        far_references.record(cost < first);
      ranked.emplace_back(cost, n.second);
      if (cost < first) {
        second = first;
        first = cost;
      } else if (cost < second) {
        second = cost;
      }
    }
    std::sort(ranked.begin(), ranked.end());
    for (size_t k = 0; k < ranked.size() && k < 2; k++) {
      const ShapeClass &ref = classes[size_t(ranked[k].second)];
      int centred = 0;
      for (const auto &n : near)
        if (n.second == ranked[k].second)
          centred = n.first;
      for (const Choice &c : fits(ranked[k].second, 1)) {
        if (c.centred)  // priced above already
          continue;
        const int most = centred + off_slack;
        const bool far =
            difference(sc.packed, PackedView(ref.packed.columns, ref.packed.rows, coded_rows.data() + ref.rows_at),
                       ref.black, most, c.ox, c.oy) > most;
        if (far && !far_places.worth())
          continue;
        const double before = best.cost;
        const double cost = consider(c, best.cost);
        if (far)
          far_places.record(cost < before);
      }
    }
    return finish();
  };
  // Codes class k the first time, its ink's lower-left pixel at (x, y).
  auto code_class = [&](int k, int x, int y, bool new_line, const Choice &c) {
    ShapeClass &sc = classes[size_t(k)];
    if (c.ref >= 0)
      sc.libno = writer.refined_shape(JB2RecordWriter::REFINED_SHAPE, classes[size_t(c.ref)].libno,
                                      *c.bits, x - c.l, y, new_line);
    else
      sc.libno = writer.new_shape(JB2RecordWriter::NEW_SHAPE, *c.bits, x - c.l, y, new_line);
    sc.left = c.l;
    sc.right = c.r;
    sc.top = c.t;
    sc.bottom = 0;
    std::vector<Coded> &coded = *coded_of(int(sc.ink->columns()), int(sc.ink->rows()), true);
    const Coded entry{sc.black, k, c.cells, coded_rows.size()};
    sc.rows_at = coded_rows.size();
    coded_rows.insert(coded_rows.end(), sc.packed.bits.begin(), sc.packed.bits.end());
    std::vector<uint64_t>().swap(sc.packed.bits);  // read from coded_rows from now on
    coded.insert(std::upper_bound(coded.begin(), coded.end(), entry), entry);
  };
  // The class of a bitmap that is not in the plan: an exact one, or a new one.
  auto class_of = [&](const GP<GBitmap> &bm) {
    std::vector<int> &same = by_hash[bitmap_hash(*bm)];
    for (int i : same)
      if (same_pixels(*classes[size_t(i)].ink, *bm))
        return i;
    same.push_back(int(classes.size()));
    ShapeClass sc;
    sc.ink = bm;
    sc.packed = PackedRows(*bm);
    sc.black = black_count(*bm);
    classes.push_back(sc);
    return int(classes.size()) - 1;
  };
  // Letters that touch where no other bitmap fits either (see
  // TouchingSplitter): cut down the column of least ink near the middle when
  // the two halves cost less than the whole, a blit more included.
  std::vector<int> uses(classes.size(), 0);
  for (const Placement &pl : order)
    if (pl.cls >= 0)
      uses[size_t(pl.cls)]++;
  int wide = 1 << 30;
  if (!classes.empty()) {
    std::vector<int> widths;
    for (const Placement &pl : order)
      widths.push_back(comps[size_t(pl.comp)].width());
    std::nth_element(widths.begin(), widths.begin() + widths.size() / 2, widths.end());
    wide = widths[widths.size() / 2] * 3 / 2;
  }
  // Bits a cut must save by the estimates: the extra blit's record and
  // location, and the halves' estimates being made before either is coded.
  const double cut_saving = 80;
  // On a noisy scan the halves of wide shapes are as unlike the rest as
  // the whole: a cut all but never pays there, and pricing the halves
  // would be a third of the pricing.
  LongShots cuts(64, 100);

  for (const Placement &pl : order) {
    if (writer.bytes_so_far() >= limit)
      return {};
    const Component &cp = comps[size_t(pl.comp)];
    if (pl.cls < 0) {
      GP<GBitmap> bm = component_bitmap(cp, runs, cp.xmin, cp.ymin, cp.width(), cp.height());
      writer.new_shape(JB2RecordWriter::NEW_SHAPE_PAGE, *bm, cp.xmin, cp.ymin, pl.new_line);
      continue;
    }
    const ShapeClass &sc = classes[size_t(pl.cls)];
    if (sc.libno >= 0) {
      writer.library_copy(sc.libno, cp.xmin - sc.left, cp.ymin - sc.bottom, pl.new_line);
      continue;
    }
    std::vector<Part> halves;
    if (options.refinements && options.copies && cp.width() >= wide && uses[size_t(pl.cls)] == 1 &&
        cuts.worth())
      halves = cut_in_two(*sc.ink);
    const Choice whole = choose(sc);
    if (!halves.empty()) {
      double parts = cut_saving;
      std::vector<int> kinds;  // class_of may grow `classes`: sc is not used below
      for (const Part &half : halves) {
        const int k = class_of(half.bits);
        kinds.push_back(k);
        if (classes[size_t(k)].libno < 0)
          parts += choose(classes[size_t(k)]).cost;
      }
      cuts.record(parts < whole.cost);
      if (parts < whole.cost) {
        for (size_t i = 0; i < halves.size(); i++) {
          const ShapeClass &half = classes[size_t(kinds[i])];
          const int x = cp.xmin + halves[i].x, y = cp.ymin + halves[i].y;
          const bool new_line = pl.new_line && i == 0;
          if (half.libno >= 0)
            writer.library_copy(half.libno, x - half.left, y - half.bottom, new_line);
          else
            code_class(kinds[i], x, y, new_line, choose(half));
        }
        continue;
      }
    }
    code_class(pl.cls, cp.xmin, cp.ymin, pl.new_line, whole);
  }
  return end_page(writer, record_counts);
}

// The page coded as one shape on its own, as non-shape data: what a page of
// dither or noise, whose shapes never repeat, costs at most. Null when the
// page is empty, too wide for a shape and its border, or once the data come
// to `limit` bytes.
static std::vector<unsigned char> encode_direct(const GBitmap &page, size_t limit,
                                                const JB2EncodeOptions &options,
                                                int *record_counts) {
  if (page.rows() == 0 || page.columns() == 0 || page.columns() > 0xFFFF - 3 ||
      black_count(page) == 0)
    return {};
  JB2RecordWriter writer;
  begin_page(writer, page, options);
  if (!writer.non_shape_data(page, 0, 0, limit))
    return {};
  return end_page(writer, record_counts);
}

// The page as stripes across its width (see code_stripes). Null where
// encode_direct gives up, for a page of one stripe, or once the stripes come
// to `limit` bytes: a page of text stops after a few.
static std::vector<unsigned char> encode_stripes(const GBitmap &page, int rows, size_t limit,
                                                 const JB2EncodeOptions &options,
                                                 int *record_counts) {
  const int width = int(page.columns()), height = int(page.rows());
  if (height <= rows || width == 0 || width > 0xFFFF - 4 || black_count(page) == 0)
    return {};
  JB2RecordWriter writer;
  begin_page(writer, page, options);
  if (!code_stripes(writer, page, rows, 0, 0, limit))
    return {};
  return end_page(writer, record_counts);
}

static std::vector<unsigned char> encode_page(const PageBits &page, const JB2EncodeOptions &options,
                                              int *record_counts) {
  int counts[12] = {0};
  // 0 is the page as one shape, the others stripes of that many rows; an
  // empty page codes by its shapes alone.
  auto encode_as = [&](const PageBits &bm, int rows, size_t limit, int *c) -> std::vector<unsigned char> {
    if (bm.blank())
      return {};
    return rows ? encode_stripes(bm.bytes(), rows, limit, options, c)
                : encode_direct(bm.bytes(), limit, options, c);
  };
  const int height = int(page.rows()), band = 512;
  std::vector<unsigned char> bytes;
  if (options.direct_fallback && height > 2 * band) {
    // On a tall page each way is first tried on a band of 512 rows across
    // the middle, as a picture's ways are, and only the one that promises
    // most, if it promises to beat the shapes' coding, on the whole page:
    // a page of text then costs a fraction of one more pass, not four.
    // picture_coding tries the ways on the middle of a band this tall:
    // only those rows are made bytes, and the size scaled as it would.
    static_assert(band > 3 * picture_band, "the band's middle is tried");
    GP<GBitmap> middle = page.band((height - band) / 2 + (band - picture_band) / 2, picture_band);
    size_t sample;
    const int rows = picture_coding(*middle, sample);
    sample = size_t(double(sample) * band / picture_band);
    const double promise = double(sample) * height / band;
    // The page way wins where it promised to beat the shapes by a tenth
    // and then does beat them.
    auto promising = [&](size_t shapes) { return promise < 1.1 * double(shapes); };
    if (rows) {
      // Stripes promise dither, which the page way codes far smaller than
      // its dots as shapes: it goes first, and the shapes' coding stops
      // once it is sure to lose, however it would end.
      int other_counts[12] = {0};
      std::vector<unsigned char> other = encode_as(page, rows, SIZE_MAX, other_counts);
      size_t limit = SIZE_MAX;
      if (!other.empty())
        limit = std::max(other.size() + 1, size_t(promise / 1.1) + 1);
      bytes = encode_by_shapes(page, options, counts, limit);
      if (!other.empty() &&
          (bytes.empty() || (promising(bytes.size()) && other.size() < bytes.size()))) {
        bytes.swap(other);
        std::copy(other_counts, other_counts + 12, counts);
      }
    } else {
      bytes = encode_by_shapes(page, options, counts);
      if (promising(bytes.size())) {
        int other_counts[12] = {0};
        std::vector<unsigned char> other = encode_as(page, rows, bytes.size(), other_counts);
        if (!other.empty() && other.size() < bytes.size()) {
          bytes.swap(other);
          std::copy(other_counts, other_counts + 12, counts);
        }
      }
    }
  } else {
    bytes = encode_by_shapes(page, options, counts);
    if (options.direct_fallback)
      for (int rows : {0, 8, 16, 32}) {
        int other_counts[12] = {0};
        std::vector<unsigned char> other = encode_as(page, rows, bytes.size(), other_counts);
        if (!other.empty() && other.size() < bytes.size()) {
          bytes.swap(other);
          std::copy(other_counts, other_counts + 12, counts);
        }
      }
  }
  if (record_counts)
    std::copy(counts, counts + 12, record_counts);
  return bytes;
}

std::vector<unsigned char> jb2_encode_page(const GBitmap &page, const JB2EncodeOptions &options,
                                           int *record_counts) {
  return encode_page(PageBits(page), options, record_counts);
}

std::vector<unsigned char> jb2_encode_page(const JB2PackedRows &page, const JB2EncodeOptions &options,
                                           int *record_counts) {
  return encode_page(PageBits(page), options, record_counts);
}
