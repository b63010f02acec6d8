// Bilevel and gray images: one byte per pixel, zero margins, optional run-length storage.
#ifndef GBITMAP_H
#define GBITMAP_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "ByteStream.h"
#include "GSmartPointer.h"

class GBitmap : public GPEnabled {
public:
  GBitmap();
  GBitmap(int nrows, int ncolumns, int border = 0);
  GBitmap(const GBitmap &ref);
  GBitmap(const GBitmap &ref, int border);
  ~GBitmap() override;
  GBitmap &operator=(const GBitmap &) = delete;

  void init(int nrows, int ncolumns, int border = 0);
  void init(const GBitmap &ref, int border = 0);
  void minborder(int n);
  void set_grays(int ngrays);

  unsigned int rows() const { return nrows; }
  unsigned int columns() const { return ncolumns; }
  unsigned int get_grays() const { return grays; }
  unsigned int get_border() const { return border; }
  unsigned int rowsize() const { return bytes_per_row; }

  // Row r from column -border to columns + border - 1; any row outside the
  // image reads as the shared zero row. Decodes a compressed bitmap first.
  unsigned char *operator[](int row) {
    if (!bytes)
      uncompress();
    if (row < 0 || row >= int(nrows) || !bytes)
      return zero_buffer + border;
    return bytes + border + size_t(row) * bytes_per_row;
  }
  const unsigned char *operator[](int row) const { return (*const_cast<GBitmap *>(this))[row]; }

  // Run-length storage (bilevel only).
  void compress();
  void uncompress();
  bool is_compressed() const { return rle != nullptr; }
  // The run-length bytes of a compressed bitmap and their count, else null.
  const unsigned char *get_runs(size_t &length) const {
    length = rle ? size_t(rlelength) : 0;
    return rle;
  }
  // Newly allocated RLE bytes of the image (caller frees with delete[]), and their count.
  unsigned char *encode(size_t &length) const;
  // The same bytes into out, which keeps its capacity from call to call.
  void encode_to(std::vector<unsigned char> &out) const;
  void decode(const unsigned char *runs);
  // The smallest box that holds every pixel that is not 0: columns left to
  // right, rows bottom to top, inclusive. False, and nothing useful in the
  // four, when the image is all white.
  bool black_box(int &left, int &bottom, int &right, int &top) const;

  // Adds source into this bitmap at (x, y), full-resolution coordinates,
  // reducing by subsample; compressed sources are walked run by run.
  void blit(const GBitmap *source, int x, int y);
  void blit(const GBitmap *source, int x, int y, int subsample);

  unsigned int memory_usage() const;

  void save_pbm(ByteStream &stream, int raw = 1);
  void save_pgm(ByteStream &stream, int raw = 1);

  // The rows as a raw PBM file holds them: top row first, (columns + 7) / 8
  // bytes a row, eight pixels a byte with the leftmost in the high bit; a
  // pixel that is not 0 is black.
  void pack_rows(unsigned char *out) const;
  // Row r (0 is the bottom row) as a raw PBM holds it, (columns + 7) / 8
  // bytes; and as a raw PGM of grays - 1 levels holds it, columns bytes,
  // ink counted down from white.
  void pbm_row(int r, unsigned char *out) const;
  void pgm_row(int r, unsigned char *out) const;
  // Sets the pixels that are black in this bitmap, its lower-left pixel at
  // (x, y), in packed rows (as pack_rows packs them) of an image of columns
  // by rows pixels; whatever falls outside that image is left out. Unlike
  // blit, pixels are set rather than counted.
  // With a cursor, the runs of a compressed bitmap are walked on from where
  // the previous call left them: painting one tall shape strip by strip,
  // from the top strip down, then reads its runs once instead of once a strip.
  struct RunCursor {
    const unsigned char *runs = nullptr;
    int row = 0;
  };
  void blit_packed(unsigned char *packed, int columns, int rows, int x, int y,
                   RunCursor *cursor = nullptr) const;
  // A raw PBM file of packed rows, as save_pbm writes it.
  static void save_packed_pbm(ByteStream &stream, int columns, int rows,
                              const unsigned char *packed);
  // The header of a PBM file of columns by rows pixels ("P4" if raw).
  static void save_pbm_header(ByteStream &stream, int columns, int rows, int raw = 1);
  // Packed rows written after that header, as save_packed_pbm writes them.
  static void save_packed_rows(ByteStream &stream, const unsigned char *packed, size_t bytes);

  // The shared zero row is at least n bytes long afterwards.
  static void ensure_zero_buffer(size_t n);

  // The bytes that one run of count pixels takes in run-length storage;
  // refuses a run longer than the storage holds, as encode does.
  static int run_bytes(int count);
  // Reads one run of run-length storage and moves p past it.
  static int read_run(const unsigned char *&p) {
    int x = *p++;
    if (x >= 0xC0)
      x = ((x << 8) | *p++) - 0xC000;
    return x;
  }
  // Writes that run at out (run_bytes(count) bytes) and returns the end.
  static unsigned char *put_run(unsigned char *out, int count);
  // Sets pixels a .. b - 1 of a packed row (nothing when a >= b).
  static void set_packed_run(unsigned char *row, int a, int b);
  // Adds the black pixels a .. b - 1 of a full-resolution row, clipped to
  // 0 .. width - 1, to the counts of a row of cells s pixels wide: each cell
  // gains, at once, the pixels of the run that it holds. This is how blit
  // adds a run of a compressed source.
  static void add_run_counts(unsigned char *row, long long a, long long b, int s,
                             long long width) {
    if (a < 0)
      a = 0;
    if (b > width)
      b = width;
    if (s == 1) {
      for (long long q = a; q < b; q++)
        row[q] = (unsigned char)(row[q] + 1);
      return;
    }
    while (a < b) {
      const long long cell = a / s;
      const long long stop = (cell + 1) * s < b ? (cell + 1) * s : b;
      row[cell] = (unsigned char)(row[cell] + (stop - a));
      a = stop;
    }
  }
  // n pixels of a byte each (not 0 is black) as (n + 7) / 8 packed bytes.
  static void pack_pixels(const unsigned char *pixels, int n, unsigned char *out);

private:
  uint16_t nrows = 0;
  uint16_t ncolumns = 0;
  uint16_t border = 0;
  uint16_t bytes_per_row = 0;
  uint16_t grays = 0;
  unsigned char *bytes = nullptr;
  unsigned char *bytes_data = nullptr;
  size_t bytes_size = 0;  // of bytes_data, which is a GOS buffer
  unsigned char *rle = nullptr;
  int rlelength = 0;

  // The pixel buffer: n new bytes (cleared when asked), or none.
  void new_bytes(size_t n, bool clear);
  void free_bytes();

  static unsigned char *zero_buffer;
  static size_t zero_buffer_size;
};

#endif
