/*
 * Keeps bilevel shapes compactly, one entry per shape, with the pixels in the entry itself, as
 * run-length codes in a shared pool, or as packed rows in that pool. Adding a shape weighs the two
 * sizes, takes room in the pool and pushes the entry, so a shape's index is its place in the order
 * of adding. Reading goes from the entry's form and location back to the pixels; pool blocks are
 * released together, not shape by shape.
 */
#include "JB2ShapeStore.h"

#include <cstring>
#include <memory>

#include "GOS.h"

// Pool blocks of 1 MiB; anything over a quarter of that gets a block of its own.
static const size_t block_bytes = size_t(1) << 20;
// Packed rows are followed by this many spare bytes, for readers that take
// eight bytes at a time.
static const size_t packed_spare = 8;

// Runs are quicker to paint a pixel at a time, packed rows a row at a time;
// a shape is kept packed only where that saves half its runs.
static bool packing_pays(uint64_t run_bytes, uint64_t packed_bytes) {
  // A shape of 10 rows and 20 columns takes 30 bytes packed, so it is packed only from 77 bytes of
  // runs upwards.
  return run_bytes > 2 * packed_bytes + 16;
}

JB2ShapeStore::~JB2ShapeStore() { clear(); }

void JB2ShapeStore::clear() {
  entries.clear();
  for (const Block &b : blocks)
    GOS::release_buffer(b.data, b.size);
  blocks.clear();
  filling = -1;
  pool_bytes = 0;
}

void JB2ShapeStore::push(int parent, Form f, int rows, int columns, uint64_t where) {
  // The low three bits hold the form and the rest parent + 2, so parents -2 and -1 become 0 and 1
  // and need no sign.
  entries.push_back(
      Entry{uint32_t(parent + 2) << 3 | uint32_t(f), uint16_t(rows), uint16_t(columns), where});
}

unsigned char *JB2ShapeStore::room(size_t n, uint64_t &where) {
  // A block of its own leaves filling alone, so small shapes go on using the block that was open.
  const bool own = n > block_bytes / 4;
  if (own || filling < 0 || blocks[size_t(filling)].size - blocks[size_t(filling)].used < n) {
    const size_t size = own ? n : block_bytes;
    blocks.push_back(Block{static_cast<unsigned char *>(GOS::get_buffer(size)), size, 0});
    if (!own)
      filling = int(blocks.size()) - 1;
  }
  const size_t index = own ? blocks.size() - 1 : size_t(filling);
  // A place is a block index in the high 32 bits and an offset in the low ones. The returned
  // pointer outlives growth of the vector, since only the Block records move, not their buffers.
  Block &b = blocks[index];
  where = uint64_t(index) << 32 | b.used;
  unsigned char *p = b.data + b.used;
  b.used += n;
  pool_bytes += n;
  return p;
}

void JB2ShapeStore::keep_runs(int parent, int rows, int columns, const unsigned char *runs,
                              size_t n) {
  // Up to eight bytes of runs are stored where the pool location would be. Their count is not
  // kept; it has to be found by walking the runs.
  if (n <= sizeof(uint64_t)) {
    uint64_t where = 0;
    std::memcpy(&where, runs, n);
    push(parent, RUNS_INLINE, rows, columns, where);
    return;
  }
  uint64_t where;
  unsigned char *p = room(4 + n, where);
  const uint32_t length = uint32_t(n);
  std::memcpy(p, &length, 4);
  std::memcpy(p + 4, runs, n);
  push(parent, RUNS, rows, columns, where);
}

// The runs of one packed row as run-length storage holds them: from white,
// alternating, the last one ending at the row's end.
template <class Put> static void row_runs(const unsigned char *row, int columns, Put put) {
  // In a row of 10 columns with black from 3 up to 5 this puts 3, 2 and 5. A row that starts black
  // puts a white run of 0 first.
  int pos = 0;
  JB2ShapeStore::packed_runs(row, columns, [&](int a, int b) {
    put(a - pos);
    put(b - a);
    pos = b;
  });
  if (pos < columns)
    put(columns - pos);
}

void JB2ShapeStore::add_packed(int parent, int rows, int columns, const unsigned char *packed) {
  const size_t row_bytes = size_t(columns + 7) / 8;
  const size_t packed_bytes = size_t(rows) * row_bytes;
  // This pass only counts, to choose the form and size the buffer; the runs are written in a
  // second pass.
  uint64_t figure = 0;
  for (int r = 0; r < rows; r++)
    row_runs(packed + size_t(r) * row_bytes, columns,
             [&](int n) { figure += uint64_t(GBitmap::run_bytes(n)); });
  if (!packing_pays(figure, packed_bytes)) {
    std::unique_ptr<unsigned char[]> runs(new unsigned char[figure + 1]);
    unsigned char *out = runs.get();
    for (int r = 0; r < rows; r++)
      row_runs(packed + size_t(r) * row_bytes, columns,
               [&](int n) { out = GBitmap::put_run(out, n); });
    keep_runs(parent, rows, columns, runs.get(), size_t(figure));
    return;
  }
  std::memcpy(keep_packed(parent, rows, columns, figure), packed, packed_bytes);
}

// figure is the size the shape has as runs, stored ahead of the rows for memory_usage. The rows
// are returned cleared, for the caller to fill.
unsigned char *JB2ShapeStore::keep_packed(int parent, int rows, int columns, uint64_t figure) {
  const size_t packed_bytes = size_t(rows) * (size_t(columns + 7) / 8);
  uint64_t where;
  unsigned char *p = room(4 + packed_bytes + packed_spare, where);
  const uint32_t length = uint32_t(figure);
  std::memcpy(p, &length, 4);
  std::memset(p + 4, 0, packed_bytes + packed_spare);
  push(parent, PACKED, rows, columns, where);
  return p + 4;
}

void JB2ShapeStore::add(int parent, const GBitmap *bits) {
  if (!bits) {
    push(parent, NONE, 0, 0, 0);
    return;
  }
  const int rows = int(bits->rows()), columns = int(bits->columns());
  if (rows == 0 || columns == 0) {
    push(parent, EMPTY, rows, columns, 0);
    return;
  }
  size_t n = 0;
  const unsigned char *runs = bits->get_runs(n);
  if (runs) {
    add_runs(parent, rows, columns, runs, n);
    return;
  }
  std::vector<unsigned char> encoded;
  bits->encode_to(encoded);
  add_runs(parent, rows, columns, encoded.data(), encoded.size());
}

void JB2ShapeStore::add_runs(int parent, int rows, int columns, const unsigned char *runs,
                             size_t n) {
  if (n == 0 || rows == 0 || columns == 0) {
    push(parent, EMPTY, rows, columns, 0);
    return;
  }
  const size_t row_bytes = size_t(columns + 7) / 8;
  if (!packing_pays(n, size_t(rows) * row_bytes)) {
    keep_runs(parent, rows, columns, runs, n);
    return;
  }
  // Noisy shapes take fewer bytes packed; their runs are n bytes already.
  unsigned char *const packed = keep_packed(parent, rows, columns, n);
  const unsigned char *p = runs;
  for (int r = 0; r < rows; r++) {
    unsigned char *row = packed + size_t(r) * row_bytes;
    // Runs carry no row marks: each row starts white again and ends when its lengths reach
    // columns. Only black is written, which relies on the rows having been cleared.
    for (int c = 0, black = 0; c < columns; black ^= 1) {
      const int len = GBitmap::read_run(p);
      if (black)
        GBitmap::set_packed_run(row, c, c + len);
      c += len;
    }
  }
}

const unsigned char *JB2ShapeStore::packed_rows(int i) const {
  const Entry &e = entries[size_t(i)];
  return form(i) == PACKED ? at(e.where) + 4 : nullptr;
}

GP<GBitmap> JB2ShapeStore::expanded(int i, int border) const {
  GP<GBitmap> bm = new GBitmap(rows(i), columns(i), border);
  if (rows(i) > 0 && columns(i) > 0)
    walk(i, 0, [&](int row, int a, int b) {
      std::memset((*bm)[row] + a, 1, size_t(b - a));
    });
  return bm;
}

GP<GBitmap> JB2ShapeStore::bitmap(int i) const {
  if (form(i) == NONE)
    return GP<GBitmap>();
  if (form(i) == EMPTY)
    return new GBitmap(rows(i), columns(i));
  GP<GBitmap> bm = expanded(i, 0);
  bm->compress();
  return bm;
}

// The figure is that of the runs whichever form is kept: a packed shape gives the size stored with
// it, not the bytes it occupies.
unsigned int JB2ShapeStore::memory_usage(int i) const {
  const Entry &e = entries[size_t(i)];
  switch (form(i)) {
  case NONE:
    return 0;
  case RUNS_INLINE: {
    Cursor end;
    walk(i, 0, end, [](int, int, int) {});
    return 34 + unsigned(end.p - runs_of(e));
  }
  case RUNS:
  case PACKED: {
    uint32_t length;
    std::memcpy(&length, at(e.where), 4);
    return 34 + length;
  }
  default:
    return 34;
  }
}
