#include "GBitmap.h"

#if defined(__SSE2__) && !defined(YALO_SCALAR)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "Bits.h"
#include "GException.h"
#include "GOS.h"
#include "GString.h"

static const char unit_file[] = "..\\source\\GBitmap.cpp";

unsigned char *GBitmap::zero_buffer = nullptr;
size_t GBitmap::zero_buffer_size = 0;

// Largest value of the 16-bit size fields.
static const int max_field = 0xFFFF;
// Longest run that the two-byte RLE form can hold.
static const int max_run = 0x3FFF;

// Division rounding towards minus infinity (s > 0).
static inline long long floor_div(long long a, long long s) {
  return a >= 0 ? a / s : -((-a + s - 1) / s);
}

// Walks run-length rows from `row` down to `last_row` (rows of a shape
// `width` pixels wide placed at column x), and hands each black run, clipped
// to columns 0 .. columns - 1 of the destination, to paint(dest, a, b) where
// dest_row(r) gives a row to paint into; a null row is walked but not painted.
// Leaves p and row just past what it walked.
template <class DestRow, class Paint>
static inline void walk_black_runs(const unsigned char *&p, int &row, int last_row, int width,
                                   int x, int columns, DestRow dest_row, Paint paint) {
  for (; row >= 0 && row >= last_row; row--) {
    unsigned char *d = dest_row(row);
    int c = 0, black = 0;
    while (c < width) {
      const int len = GBitmap::read_run(p);
      if (c + len > width)
        G_THROW_AT("RLE: synchronization lost", unit_file, 394);
      if (black && d) {
        int a = x + c, b = a + len;
        if (a < 0)
          a = 0;
        if (b > columns)
          b = columns;
        paint(d, a, b);
      }
      c += len;
      black ^= 1;
    }
  }
}

// Little-endian words let pack8 test eight pixels at once.
#if defined(__GNUC__) && defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
#define GBITMAP_WORD_SCAN 1
#endif

// Bytes go out one write at a time; a byte that the stream refuses is
// dropped without complaint, as a single-byte write would drop it.
static void put_bytes(ByteStream &stream, const unsigned char *p, size_t n) {
  while (n > 0) {
    size_t put = stream.write(p, n);
    if (put == 0)
      put = 1;
    p += put;
    n -= put;
  }
}

void GBitmap::ensure_zero_buffer(size_t n) {
  if (zero_buffer && n <= zero_buffer_size)
    return;
  size_t size = zero_buffer_size < 256 ? 256 : zero_buffer_size;
  while (size < n)
    size *= 2;
  unsigned char *block = new unsigned char[size]();
  delete[] zero_buffer;
  zero_buffer = block;
  zero_buffer_size = size;
}

GBitmap::GBitmap() { ensure_zero_buffer(0); }

GBitmap::GBitmap(int nrows, int ncolumns, int border) { init(nrows, ncolumns, border); }

GBitmap::GBitmap(const GBitmap &ref) : GPEnabled() { init(ref, ref.border); }

GBitmap::GBitmap(const GBitmap &ref, int border) { init(ref, border); }

GBitmap::~GBitmap() {
  free_bytes();
  delete[] rle;
}

// A page-sized bitmap then faults in a few huge pages rather than thousands
// of small ones; a shape's few bytes come from operator new as before.
void GBitmap::new_bytes(size_t n, bool clear) {
  free_bytes();
  bytes_data = static_cast<unsigned char *>(GOS::get_buffer(n));
  bytes_size = n;
  if (clear)
    std::memset(bytes_data, 0, n);
  bytes = bytes_data;
}

void GBitmap::free_bytes() {
  GOS::release_buffer(bytes_data, bytes_size);
  bytes = bytes_data = nullptr;
  bytes_size = 0;
}

void GBitmap::init(int arows, int acolumns, int aborder) {
  // The size fields are 16 bits wide: refuse anything they cannot hold
  // rather than let it wrap into a smaller image.
  if (arows < 0 || acolumns < 0 || aborder < 0 || arows > max_field ||
      acolumns + aborder > max_field)
    G_THROW_AT("(GBitmap::init) Image size exceeds the limits of a bitmap", unit_file, 200);
  // A bitmap that is sized again and again, as a decoder's work bitmap is,
  // keeps a buffer that fits rather than taking a new one each time.
  const size_t need = size_t(arows) * size_t(acolumns + aborder) + size_t(aborder);
  if (!bytes_data || need == 0 || need > bytes_size || bytes_size > 2 * need + 4096)
    free_bytes();
  delete[] rle;
  rle = nullptr;
  rlelength = 0;
  nrows = uint16_t(arows);
  ncolumns = uint16_t(acolumns);
  border = uint16_t(aborder);
  bytes_per_row = uint16_t(acolumns + aborder);
  grays = 2;
  ensure_zero_buffer(size_t(bytes_per_row) + border);
  size_t n = size_t(nrows) * bytes_per_row + border;
  if (n > 0 && bytes_data) {
    std::memset(bytes_data, 0, n);
    bytes = bytes_data;
  } else if (n > 0) {
    new_bytes(n, true);
  }
}

void GBitmap::init(const GBitmap &ref, int aborder) {
  if (&ref == this) {
    minborder(aborder);
    return;
  }
  init(ref.nrows, ref.ncolumns, aborder);
  grays = ref.grays;
  if (ncolumns == 0)
    return;
  for (int r = 0; r < nrows; r++)
    std::memcpy((*this)[r], ref[r], ncolumns);
}

void GBitmap::minborder(int n) {
  if (border >= n)
    return;
  if (ncolumns + n > max_field)
    G_THROW_AT("(GBitmap::init) Image size exceeds the limits of a bitmap", unit_file, 200);
  if (bytes) {
    GBitmap copy(nrows, ncolumns, n);
    if (ncolumns > 0)
      for (int r = 0; r < nrows; r++)
        std::memcpy(copy.bytes + copy.border + size_t(r) * copy.bytes_per_row,
                    bytes + border + size_t(r) * bytes_per_row, ncolumns);
    free_bytes();
    bytes = bytes_data = copy.bytes_data;
    bytes_size = copy.bytes_size;
    copy.bytes = copy.bytes_data = nullptr;
    copy.bytes_size = 0;
    bytes_per_row = copy.bytes_per_row;
  }
  border = uint16_t(n);
  ensure_zero_buffer(size_t(ncolumns) + 2 * size_t(n));
}

void GBitmap::compress() {
  if (grays > 2)
    G_THROW_AT("Cannot compress gray level bitmap", unit_file, 252);
  if (!bytes)
    return;
  size_t n;
  unsigned char *runs = encode(n);
  delete[] rle;
  rle = runs;
  rlelength = int(n);
  free_bytes();
}

void GBitmap::uncompress() {
  if (rle)
    decode(rle);
}

void GBitmap::set_grays(int ngrays) {
  if (ngrays < 2 || ngrays > 256)
    G_THROW_AT("(GBitmap::set_grays) Illegal number of gray levels", unit_file, 279);
  grays = uint16_t(ngrays);
  if (ngrays > 2 && !bytes)
    uncompress();
}

// ---- blitting

void GBitmap::blit(const GBitmap *src, int x, int y) {
  if (!src)
    return;
  if (x >= int(ncolumns) || y >= int(nrows) || x + int(src->ncolumns) < 0 ||
      y + int(src->nrows) < 0)
    return;
  if (!bytes)
    uncompress();
  const int sr = src->nrows, sc = src->ncolumns;
  if (src->bytes) {
    int r0 = y < 0 ? -y : 0, r1 = sr < nrows - y ? sr : nrows - y;
    int c0 = x < 0 ? -x : 0, c1 = sc < ncolumns - x ? sc : ncolumns - x;
    if (c0 >= c1)
      return;
    const int n = c1 - c0;
    for (int r = r0; r < r1; r++) {
      const unsigned char *s = src->bytes + src->border + size_t(r) * src->bytes_per_row + c0;
      unsigned char *d = bytes + border + size_t(y + r) * bytes_per_row + (x + c0);
      for (int k = 0; k < n; k++)
        d[k] = (unsigned char)(d[k] + s[k]);
    }
  } else if (src->rle) {
    // Walk the runs in place; only black runs touch the destination.
    const unsigned char *p = src->rle;
    int r = sr - 1;
    walk_black_runs(
        p, r, -y, sc, x, ncolumns,
        [&](int row) {
          return y + row < nrows ? bytes + border + size_t(y + row) * bytes_per_row : nullptr;
        },
        [this](unsigned char *d, int a, int b) { add_run_counts(d, a, b, 1, ncolumns); });
  }
}

void GBitmap::blit(const GBitmap *src, int x, int y, int s) {
  if (s == 1) {
    blit(src, x, y);
    return;
  }
  if (!src || s < 1)
    return;
  const long long width = (long long)s * ncolumns, height = (long long)s * nrows;
  if (x >= width || y >= height || (long long)x + src->ncolumns < 0 ||
      (long long)y + src->nrows < 0)
    return;
  if (!bytes)
    uncompress();
  const int sr = src->nrows, sc = src->ncolumns;
  if (src->bytes) {
    for (int r = 0; r < sr; r++) {
      long long dr = floor_div((long long)y + r, s);
      if (dr < 0 || dr >= nrows)
        continue;
      const unsigned char *srow = src->bytes + src->border + size_t(r) * src->bytes_per_row;
      unsigned char *d = bytes + border + size_t(dr) * bytes_per_row;
      long long p = x < 0 ? 0 : x;
      long long end = (long long)x + sc < width ? (long long)x + sc : width;
      while (p < end) {
        long long cell = p / s;
        long long stop = (cell + 1) * s < end ? (cell + 1) * s : end;
        unsigned sum = 0;
        for (long long q = p; q < stop; q++)
          sum += srow[q - x];
        d[cell] = (unsigned char)(d[cell] + sum);
        p = stop;
      }
    }
  } else if (src->rle) {
    const unsigned char *p = src->rle;
    for (int r = sr - 1; r >= 0; r--) {
      long long dr = floor_div((long long)y + r, s);
      if (dr < 0)
        break;
      unsigned char *d = dr < nrows ? bytes + border + size_t(dr) * bytes_per_row : nullptr;
      int c = 0, black = 0;
      while (c < sc) {
        int len = read_run(p);
        if (c + len > sc)
          G_THROW_AT("RLE: synchronization lost", unit_file, 497);
        if (black && d)
          add_run_counts(d, (long long)x + c, (long long)x + c + len, s, width);
        c += len;
        black ^= 1;
      }
    }
  }
}

// Sets pixels a to b - 1 of a packed row, the first pixel in the high bit.
static inline void set_packed(unsigned char *row, int a, int b) {
  if (a >= b)
    return;
  const int first = a >> 3, last = (b - 1) >> 3;
  const unsigned char head = (unsigned char)(0xFF >> (a & 7));
  const unsigned char tail = (unsigned char)(0xFF << (7 - ((b - 1) & 7)));
  if (first == last) {
    row[first] |= head & tail;
    return;
  }
  row[first] |= head;
  if (last > first + 1)
    std::memset(row + first + 1, 0xFF, size_t(last - first - 1));
  row[last] |= tail;
}

void GBitmap::blit_packed(unsigned char *packed, int columns, int rows, int x, int y,
                          RunCursor *cursor) const {
  const int sr = nrows, sc = ncolumns;
  if (x >= columns || y >= rows || x + sc <= 0 || y + sr <= 0)
    return;
  const size_t row_bytes = size_t(columns + 7) / 8;
  auto row_of = [&](int r) -> unsigned char * {
    return y + r < rows ? packed + size_t(rows - 1 - (y + r)) * row_bytes : nullptr;
  };
  if (bytes) {
    const int c0 = x < 0 ? -x : 0, c1 = sc < columns - x ? sc : columns - x;
    for (int r = y < 0 ? -y : 0; r < sr && y + r < rows; r++) {
      const unsigned char *s = bytes + border + size_t(r) * bytes_per_row;
      unsigned char *d = row_of(r);
      for (int c = c0; c < c1; c++)
        if (s[c])
          d[(x + c) >> 3] |= (unsigned char)(0x80 >> ((x + c) & 7));
    }
  } else if (rle) {
    const unsigned char *p = rle;
    int r = sr - 1;
    if (cursor && cursor->runs) {
      p = cursor->runs;
      r = cursor->row;
    }
    walk_black_runs(p, r, -y, sc, x, columns, row_of, set_packed);
    if (cursor) {
      cursor->runs = p;
      cursor->row = r;
    }
  }
}

// ---- run-length storage

// Bit j is set where pixel x + j of the row is not 0, for the 16 pixels from
// x (fewer at the row's end, the rest reading as white); the bytes before end
// may be read. Rows of shapes are short and hold few runs, so their runs are
// found as the changes of colour in these masks rather than pixel by pixel.
static inline unsigned black_mask(const unsigned char *row, int x, int columns,
                                  const unsigned char *end) {
  const int n = columns - x;
#if defined(__SSE2__) && !defined(YALO_SCALAR)
  __m128i v;
  if (end - (row + x) >= 16) {
    v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(row + x));
  } else {
    unsigned char tail[16] = {0};
    std::memcpy(tail, row + x, size_t(n < 16 ? n : 16));
    v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(tail));
  }
  const unsigned m = ~unsigned(_mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_setzero_si128())));
  return n >= 16 ? m & 0xFFFFu : m & ((1u << n) - 1);
#else
  (void)end;
  unsigned m = 0;
  for (int j = 0; j < 16 && j < n; j++)
    m |= unsigned(row[x + j] != 0) << j;
  return m;
#endif
}

bool GBitmap::black_box(int &left, int &bottom, int &right, int &top) const {
  const int nc = ncolumns;
  left = nc;
  right = bottom = top = -1;
  (void)(*this)[0];  // a compressed bitmap is decoded first
  const unsigned char *const end = bytes_data + bytes_size;
  for (int r = 0; r < int(nrows); r++) {
    const unsigned char *row = (*this)[r];
    int first = -1, last = -1;
    for (int x = 0; x < nc; x += 16) {
      const unsigned m = black_mask(row, x, nc, end);
      if (!m)
        continue;
      if (first < 0)
        first = x + lowest_set_bit(m);
      last = x + highest_set_bit(m);
    }
    if (first < 0)
      continue;
    left = first < left ? first : left;
    right = last > right ? last : right;
    if (bottom < 0)
      bottom = r;
    top = r;
  }
  return top >= 0;
}

int GBitmap::run_bytes(int count) {
  if (count > max_run)
    G_THROW_AT("RLE: run length overflow", unit_file, 850);
  return count < 192 ? 1 : 2;
}

unsigned char *GBitmap::put_run(unsigned char *out, int count) {
  if (run_bytes(count) == 1) {
    *out++ = (unsigned char)count;
  } else {
    *out++ = (unsigned char)(0xC0 | (count >> 8));
    *out++ = (unsigned char)(count & 0xFF);
  }
  return out;
}

unsigned char *GBitmap::encode(size_t &length) const {
  std::vector<unsigned char> runs;
  encode_to(runs);
  length = runs.size();
  unsigned char *result = new unsigned char[runs.empty() ? 1 : runs.size()];
  if (!runs.empty())
    std::memcpy(result, runs.data(), runs.size());
  return result;
}

void GBitmap::encode_to(std::vector<unsigned char> &out) const {
  out.clear();
  if (!bytes && rle) {
    out.assign(rle, rle + rlelength);
    return;
  }
  if (nrows == 0 || ncolumns == 0)
    G_THROW_AT("Uninitialized bitmap", unit_file, 816);
  if (!bytes)
    return;
  // Room grows by doubling; one byte more than the capacity is kept free,
  // so that a two-byte run at capacity - 1 still fits.
  size_t n = 0;
  out.resize(std::max<size_t>(out.capacity(), 1025));
  auto put = [&](int count) {
    run_bytes(count);
    if (n + 1 >= out.size())
      out.resize(2 * out.size());
    n = size_t(put_run(out.data() + n, count) - out.data());
  };
  const int nc = ncolumns;
  const unsigned char *const end = bytes_data + bytes_size;
  for (int r = nrows - 1; r >= 0; r--) {
    const unsigned char *row = bytes + border + size_t(r) * bytes_per_row;
    // Runs alternate from white and end where the colour changes: at the
    // set bits of each mask against itself shifted by one pixel.
    int start = 0;
    unsigned before = 0;  // the colour of the pixel left of the mask
    for (int x = 0; x < nc; x += 16) {
      const unsigned m = black_mask(row, x, nc, end);
      unsigned change = (m ^ (m << 1 | before)) & 0xFFFFu;
      if (nc - x < 16)
        change &= (1u << (nc - x)) - 1;
      before = m >> 15;
      for (; change; change &= change - 1) {
        const int at = x + lowest_set_bit(change);
        put(at - start);
        start = at;
      }
    }
    put(nc - start);
  }
  out.resize(n);
}

void GBitmap::decode(const unsigned char *runs) {
  if (nrows == 0 || ncolumns == 0)
    G_THROW_AT("Uninitialized bitmap", unit_file, 875);
  bytes_per_row = uint16_t(ncolumns + border);
  if (!runs)
    G_THROW_AT("(GBitmap::decode) Called with null argument", unit_file, 878);
  size_t size = size_t(nrows) * bytes_per_row + border;
  if (!bytes_data)
    new_bytes(size, false);
  std::memset(bytes_data, 0, size);
  ensure_zero_buffer(size_t(bytes_per_row) + border);
  const unsigned char *p = runs;
  const int nc = ncolumns;
  for (int r = nrows - 1; r >= 0; r--) {
    unsigned char *row = bytes + border + size_t(r) * bytes_per_row;
    int c = 0, black = 0;
    while (c < nc) {
      int len = read_run(p);
      if (c + len > nc)
        G_THROW_AT("(GBitmap::decode) RLE synchronization lost", unit_file, 897);
      if (black)
        std::memset(row + c, 1, size_t(len));
      c += len;
      black ^= 1;
    }
  }
  delete[] rle;
  rle = nullptr;
  rlelength = 0;
}

unsigned int GBitmap::memory_usage() const {
  unsigned int usage = 34;
  if (bytes_data)
    usage += unsigned(nrows) * bytes_per_row + border;
  if (rle)
    usage += unsigned(rlelength);
  return usage;
}

// ---- PNM output

// Eight pixels into one PBM byte, the first pixel in the high bit: a byte
// counts as black when it is not zero.
static inline unsigned char pack8(const unsigned char *p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
#ifdef GBITMAP_WORD_SCAN
  const uint64_t lows = 0x7F7F7F7F7F7F7F7Full;
  // The high bit of each byte is set exactly when the byte is not zero.
  const uint64_t t = ((((v & lows) + lows) | v) >> 7) & 0x0101010101010101ull;
  // Each flag lands on its own bit of the top byte, byte 0 highest; no two
  // partial products share a bit, so nothing carries.
  return (unsigned char)((t * 0x8040201008040201ull) >> 56);
#else
  unsigned char b = 0;
  for (int k = 0; k < 8; k++)
    if (p[k])
      b = (unsigned char)(b | (0x80 >> k));
  return b;
#endif
}

namespace {
// Collects whole rows of output and hands them to the stream in blocks of
// about ByteStream::output_block bytes, or the whole image when it is smaller.
class RowBlock {
public:
  RowBlock(ByteStream &stream, size_t row_bytes, size_t rows)
      : stream(stream), row_bytes(row_bytes),
        capacity(ByteStream::output_block_rows(row_bytes, rows) * row_bytes), block(capacity),
        data(block.data()) {}
  RowBlock(const RowBlock &) = delete;
  RowBlock &operator=(const RowBlock &) = delete;
  unsigned char *next_row() {
    if (used + row_bytes > capacity)
      flush();
    unsigned char *row = data + used;
    used += row_bytes;
    return row;
  }
  void flush() {
    put_bytes(stream, data, used);
    used = 0;
  }

private:
  ByteStream &stream;
  const size_t row_bytes;
  const size_t capacity;
  GOS::Buffer block;
  unsigned char *const data;
  size_t used = 0;
};
}  // namespace

static void pack_row(const unsigned char *row, int nc, unsigned char *q) {
  int c = 0;
  for (; c + 8 <= nc; c += 8)
    *q++ = pack8(row + c);
  if (c < nc) {
    unsigned char b = 0;
    for (int k = 0; c + k < nc; k++)
      if (row[c + k])
        b = (unsigned char)(b | (0x80 >> k));
    *q = b;
  }
}

void GBitmap::pack_pixels(const unsigned char *pixels, int n, unsigned char *out) {
  pack_row(pixels, n, out);
}

void GBitmap::set_packed_run(unsigned char *row, int a, int b) { set_packed(row, a, b); }

void GBitmap::pbm_row(int r, unsigned char *out) const { pack_row((*this)[r], ncolumns, out); }

void GBitmap::pgm_row(int r, unsigned char *out) const {
  const unsigned char *row = (*this)[r];
  const int maxval = int(grays) - 1;
  for (int c = 0; c < int(ncolumns); c++)
    out[c] = (unsigned char)(maxval - row[c]);
}

void GBitmap::pack_rows(unsigned char *out) const {
  const int nc = ncolumns;
  const size_t row_bytes = size_t(nc + 7) / 8;
  for (int r = nrows - 1; r >= 0; r--, out += row_bytes)
    pack_row((*this)[r], nc, out);
}

void GBitmap::save_pbm_header(ByteStream &stream, int columns, int rows, int raw) {
  GString head;
  head.format("P%c\n%d %d\n", raw ? '4' : '1', columns, rows);
  stream.write_fully(head.c_str(), size_t(head.length()));
}

void GBitmap::save_packed_pbm(ByteStream &stream, int columns, int rows,
                              const unsigned char *packed) {
  save_pbm_header(stream, columns, rows, 1);
  if (columns > 0 && rows > 0)
    save_packed_rows(stream, packed, size_t(columns + 7) / 8 * size_t(rows));
}

void GBitmap::save_packed_rows(ByteStream &stream, const unsigned char *packed, size_t bytes) {
  put_bytes(stream, packed, bytes);
}

void GBitmap::save_pbm(ByteStream &stream, int raw) {
  if (grays > 2)
    G_THROW_AT("Cannot make PBM file with a gray level bitmap", unit_file, 692);
  if (!bytes)
    uncompress();
  save_pbm_header(stream, int(ncolumns), int(nrows), raw);
  const int nc = ncolumns;
  if (nrows == 0 || (raw && nc == 0))
    return;
  RowBlock out(stream, raw ? size_t(nc + 7) / 8 : size_t(nc) + 1, size_t(nrows));
  for (int r = nrows - 1; r >= 0; r--) {
    const unsigned char *row = (*this)[r];
    unsigned char *q = out.next_row();
    if (raw) {
      pack_row(row, nc, q);
    } else {
      for (int c = 0; c < nc; c++)
        q[c] = row[c] ? '1' : '0';
      q[nc] = '\n';
    }
  }
  out.flush();
}

void GBitmap::save_pgm(ByteStream &stream, int raw) {
  if (!bytes)
    uncompress();
  GString head;
  head.format("P%c\n%d %d\n%d\n", raw ? '5' : '2', int(ncolumns), int(nrows), int(grays) - 1);
  stream.write_fully(head.c_str(), size_t(head.length()));
  const int nc = ncolumns;
  const int maxval = int(grays) - 1;
  if (raw) {
    if (nc == 0 || nrows == 0)
      return;
    RowBlock out(stream, size_t(nc), size_t(nrows));
    for (int r = nrows - 1; r >= 0; r--) {
      pgm_row(r, out.next_row());
    }
    out.flush();
    return;
  }
  std::string line;
  char number[16];
  for (int r = nrows - 1; r >= 0; r--) {
    const unsigned char *row = (*this)[r];
    line.clear();
    for (int c = 0; c < nc; c++) {
      int k = std::snprintf(number, sizeof(number), "%d ", maxval - row[c]);
      line.append(number, size_t(k));
    }
    if (!line.empty())
      stream.write_fully(line.data(), line.size());
    const unsigned char nl = '\n';
    put_bytes(stream, &nl, 1);
  }
}
