// The shapes of a JB2 dictionary in compact form.
#ifndef JB2SHAPESTORE_H
#define JB2SHAPESTORE_H

#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

#include "GBitmap.h"
#include "GException.h"
#include "GSmartPointer.h"

// A few bytes of a stream can code millions of shapes of a pixel or two, so
// a shape costs a 16-byte entry, and runs of up to eight bytes live in the
// entry itself; longer ones go to a pool of large blocks. A large shape is
// kept as packed rows (a bit a pixel) when its runs would take more room.
// Entries sit in a deque, so that adding one never copies the others.
class JB2ShapeStore {
public:
  JB2ShapeStore() = default;
  ~JB2ShapeStore();
  JB2ShapeStore(const JB2ShapeStore &) = delete;
  JB2ShapeStore &operator=(const JB2ShapeStore &) = delete;

  int size() const { return int(entries.size()); }
  void clear();
  // The bytes the store holds: its entries and what its pool holds (the
  // block being filled has at most 1 MiB more).
  uint64_t memory_bytes() const { return uint64_t(entries.size()) * sizeof(Entry) + pool_bytes; }

  // Adds a shape whose parent is parent (see JB2Shape), its pixels those of
  // bits (left as they are), or an entry without pixels if bits is null.
  void add(int parent, const GBitmap *bits);
  // Adds a shape given as rows x columns packed rows, top row first,
  // (columns + 7) / 8 bytes a row, the leftmost pixel in the high bit and
  // the bits past the last column clear.
  void add_packed(int parent, int rows, int columns, const unsigned char *packed);
  // Adds a shape given by the n bytes of its run-length storage.
  void add_runs(int parent, int rows, int columns, const unsigned char *runs, size_t n);

  int parent(int i) const { return int(entries[size_t(i)].meta >> 3) - 2; }
  bool has_bits(int i) const { return form(i) != NONE; }
  int rows(int i) const { return entries[size_t(i)].nrows; }
  int columns(int i) const { return entries[size_t(i)].ncolumns; }

  // Shape i as a compressed bitmap of its own, null if it has no pixels.
  GP<GBitmap> bitmap(int i) const;
  // Shape i with a byte a pixel and the given border.
  GP<GBitmap> expanded(int i, int border) const;
  // What memory_usage() reports for shape i as a compressed bitmap.
  unsigned int memory_usage(int i) const;
  // The packed rows of a shape kept packed (eight spare bytes after the
  // last), else null.
  const unsigned char *packed_rows(int i) const;

  // Where a walk stopped, to go on from there.
  struct Cursor {
    const unsigned char *p = nullptr;
    int row = 0;
  };
  // Hands paint(row, a, b) every black run (pixels a .. b - 1 of row; row 0
  // is the bottom one) of shape i from the top row down to last_row, or from
  // where the cursor stopped. Runs of a row come left to right.
  template <class Paint> void walk(int i, int last_row, Cursor &cursor, Paint paint) const;
  template <class Paint> void walk(int i, int last_row, Paint paint) const {
    Cursor fresh;
    walk(i, last_row, fresh, paint);
  }

  // The black runs [a, b) of one packed row of columns pixels, left to right.
  template <class Run> static void packed_runs(const unsigned char *row, int columns, Run run);

private:
  enum Form { NONE, EMPTY, RUNS_INLINE, RUNS, PACKED };
  struct Entry {
    uint32_t meta;  // (parent + 2) << 3 | form
    uint16_t nrows, ncolumns;
    uint64_t where;  // the runs themselves (RUNS_INLINE), or block << 32 | offset
  };
  struct Block {
    unsigned char *data;
    size_t size, used;
  };
  std::deque<Entry> entries;
  std::vector<Block> blocks;
  int filling = -1;  // the small block being filled
  uint64_t pool_bytes = 0;

  Form form(int i) const { return Form(entries[size_t(i)].meta & 7); }
  void push(int parent, Form f, int rows, int columns, uint64_t where);
  // Room for n bytes in the pool: a pointer to them and their place.
  unsigned char *room(size_t n, uint64_t &where);
  const unsigned char *at(uint64_t where) const {
    return blocks[size_t(where >> 32)].data + (where & 0xFFFFFFFFu);
  }
  // The runs of a shape kept as runs.
  const unsigned char *runs_of(const Entry &e) const {
    return (e.meta & 7) == RUNS_INLINE ? reinterpret_cast<const unsigned char *>(&e.where)
                                       : at(e.where) + 4;
  }
  void keep_runs(int parent, int rows, int columns, const unsigned char *runs, size_t n);
  // A new shape kept packed, `figure` the bytes its runs would take: the
  // cleared room for its rows, which the caller fills.
  unsigned char *keep_packed(int parent, int rows, int columns, uint64_t figure);
};

template <class Run>
void JB2ShapeStore::packed_runs(const unsigned char *row, int columns, Run run) {
  const int nbytes = (columns + 7) / 8;
  int start = -1;
  for (int k = 0; k < nbytes; k++) {
    const unsigned b = row[k];
    // Whole bytes of the colour being walked change nothing.
    if (b == (start < 0 ? 0u : 0xFFu))
      continue;
    for (int j = 0; j < 8; j++) {
      const int c = 8 * k + j;
      if (c >= columns)
        break;
      const bool black = (b >> (7 - j)) & 1;
      if (black && start < 0) {
        start = c;
      } else if (!black && start >= 0) {
        run(start, c);
        start = -1;
      }
    }
  }
  if (start >= 0)
    run(start, columns);
}

template <class Paint>
void JB2ShapeStore::walk(int i, int last_row, Cursor &cursor, Paint paint) const {
  const Entry &e = entries[size_t(i)];
  const int f = int(e.meta & 7);
  if (f != RUNS_INLINE && f != RUNS && f != PACKED)
    return;
  const int width = e.ncolumns;
  int row = cursor.p ? cursor.row : int(e.nrows) - 1;
  if (last_row < 0)
    last_row = 0;
  if (f == PACKED) {
    const unsigned char *base = at(e.where) + 4;
    const size_t row_bytes = size_t(width + 7) / 8;
    for (; row >= last_row; row--)
      packed_runs(base + size_t(int(e.nrows) - 1 - row) * row_bytes, width,
                  [&](int a, int b) { paint(row, a, b); });
    cursor.p = base;
    cursor.row = row;
    return;
  }
  const unsigned char *p = cursor.p ? cursor.p : runs_of(e);
  for (; row >= last_row; row--) {
    int c = 0, black = 0;
    while (c < width) {
      const int len = GBitmap::read_run(p);
      if (c + len > width)
        G_THROW_AT("RLE: synchronization lost", "..\\source\\GBitmap.cpp", 394);
      if (black)
        paint(row, c, c + len);
      c += len;
      black ^= 1;
    }
  }
  cursor.p = p;
  cursor.row = row;
}

#endif
