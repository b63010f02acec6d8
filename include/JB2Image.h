// JB2 bilevel images: a dictionary of shapes and the blits that place them.
#ifndef JB2IMAGE_H
#define JB2IMAGE_H

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>

#include "ByteStream.h"
#include "GBitmap.h"
#include "GContainer.h"
#include "GRect.h"
#include "GSmartPointer.h"
#include "GString.h"
#include "JB2Rules.h"
#include "JB2ShapeStore.h"
#include "ZPCodec.h"

// One dictionary entry. parent is -1 for a shape coded on its own, -2 for a
// block of non-shape data, otherwise the shape it was refined from.
struct JB2Shape {
  int parent;
  GP<GBitmap> bits;
};

// One placement: the page position of the shape's lower-left pixel. The
// positions are 16-bit on purpose: a shape that starts before the page edge
// wraps to a large value and lands outside the page.
struct JB2Blit {
  uint16_t left;
  uint16_t bottom;
  int shape_index;
};

class JB2Codec;

class JB2Image : public GPEnabled {
public:
  JB2Image();
  ~JB2Image() override;

  // Replaces shapes, blits and size by those of a JB2 stream; the comment is
  // replaced only if the stream carries one.
  void decode(ByteStream &stream);

  // The part of the page inside rect (reduced coordinates), reduced by
  // subsample (1..15): each pixel counts the black pixels of its cell.
  // bytes_per_row of the result is a multiple of align (a power of two).
  GP<GBitmap> get_bitmap(const GRect &rect, int subsample = 1, int align = 1, int dy = 0) const;
  // get_bitmap(rect) at full resolution, packed as GBitmap::pack_rows packs
  // it, into rect.height() * ((rect.width() + 7) / 8) bytes. It is rendered
  // a strip of rows at a time, so that a page-sized bitmap is never made;
  // rect must be 1 to 65535 pixels each way.
  void get_packed_bitmap(const GRect &rect, unsigned char *out) const;
  // The same rows handed to emit(rows, count) a strip at a time, from the
  // top row down; each strip is valid during the call.
  void get_packed_rows(const GRect &rect,
                       const std::function<void(const unsigned char *, int)> &emit) const;

  unsigned int memory_usage() const;

  int get_width() const { return width; }
  int get_height() const { return height; }
  void set_dimension(int w, int h) { width = w; height = h; }
  const GString &get_comment() const { return comment; }
  void set_comment(const GString &s) { comment = s; }

  int get_shape_count() const { return shapes.size(); }
  int get_blit_count() const { return blits.size(); }
  // Shape i with a bitmap of its own, made from the compact form the image
  // keeps its shapes in (see JB2ShapeStore); shapes() reads that form itself.
  JB2Shape get_shape(int i) const { return JB2Shape{shapes.parent(i), shapes.bitmap(i)}; }
  const JB2ShapeStore &get_shapes() const { return shapes; }
  const JB2Blit &get_blit(int i) const { return blits[i]; }
  JB2Blit &get_blit(int i) { return blits[i]; }
  // Both return the index of the new entry; a shape's bitmap is copied.
  int add_shape(const JB2Shape &shape);
  int add_blit(const JB2Blit &blit);
  // Drops every shape and blit, keeps size and comment.
  void reset_shapes();

private:
  friend class JB2Codec;
  GString comment;
  int width = 0;
  int height = 0;
  JB2ShapeStore shapes;
  GArray<JB2Blit> blits;

  // Adds the black pixels of shape, its lower-left pixel at (x, y) of the
  // full page, to the counts of bm's cells of subsample x subsample pixels.
  void add_counts(GBitmap &bm, int shape, int x, int y, int subsample) const;
};

// Decodes one JB2 stream into a JB2Image; made for one stream only.
class JB2Codec {
public:
  typedef int NumContext;  // root cell of one number tree, 0 until first used

  explicit JB2Codec(ByteStream &stream);
  virtual ~JB2Codec();
  JB2Codec(const JB2Codec &) = delete;
  JB2Codec &operator=(const JB2Codec &) = delete;

  void decode_image(JB2Image &image);
  // Decodes a number in low..high by walking the tree rooted at ctx.
  void code_num(int &value, int low, int high, NumContext &ctx);

protected:
  // The record types that the stream may name. Streams only ever use 0..11;
  // a subclass may widen the range to exercise the check behind it.
  int record_type_high = JB2Record::last_type;
  // The shapes and the library may hold this many bytes, and 64 more for
  // each byte of the stream: a real page spends far more than a byte of its
  // stream on a shape, but a few bytes can code millions of identical ones.
  // 48 MiB leaves the rest of 64 MiB to the process and its other layers.
  // A subclass may lower it to exercise the check.
  uint64_t dictionary_base = uint64_t(48) << 20;

private:
  int decode_record(JB2Image &image);
  void decode_image_size(JB2Image &image);
  void decode_direct(GBitmap &bm);
  // A large shape coded on its own, decoded three rows at a time into
  // packed rows, which are stored as the image's shape.
  void decode_direct_packed(JB2Image &image, int parent, int rows, int columns, JB2LibBox *box);
  void decode_cross(GBitmap &bm, const GBitmap &ref, const JB2LibBox &ref_box);
  void decode_relative_location(JB2Blit &blit, int rows, int columns);
  void decode_absolute_location(JB2Blit &blit, int rows);
  void add_to_library(int shapeno, const JB2LibBox &box);

  ZPCodec zp;
  JB2CellPool cells;
  bool got_start = false;
  NumContext comment_byte_ctx = 0, comment_length_ctx = 0, record_type_ctx = 0, match_index_ctx = 0;
  ZPContext start_flag_ctx = 0;
  // The library: for each entry its shape and the shape's ink box.
  struct LibraryEntry {
    JB2LibBox box;
    int shape;
  };
  std::deque<LibraryEntry> library;
  const LibraryEntry &library_entry(int libno) const;
  // Fails once the shapes, the library and `more` bytes would pass the
  // dictionary's limit (see dictionary_base).
  void check_dictionary(const JB2Image &image, uint64_t more) const;
  NumContext abs_x_ctx = 0, abs_y_ctx = 0, abs_width_ctx = 0, abs_height_ctx = 0, image_size_ctx = 0;
  ZPContext new_line_ctx = 0;
  NumContext same_dx_ctx = 0, line_dx_ctx = 0, same_dy_ctx = 0, line_dy_ctx = 0;
  NumContext rel_width_ctx = 0, rel_height_ctx = 0;
  JB2Locator locator;
  int page_width = 0, page_height = 0;
  // The bytes of the stream, or -1 where the stream does not know.
  long stream_bytes = -1;
  // Pixels of all the shapes placed so far, bounded against the page size.
  uint64_t placed_area = 0;
  // The one library shape left expanded by the last refinement, a pixel a
  // byte, and its index.
  GP<GBitmap> expanded_ref;
  int expanded_index = -1;
  // Pixels of every shape coded so far, and of every reference expanded for
  // a refinement: the second is bounded by the first.
  uint64_t coded_area = 0;
  uint64_t expanded_area = 0;
  ZPContext direct_contexts[1024];
  ZPContext cross_contexts[2048];
  // The blit that every record decodes into, the bitmap of every shape
  // record, and its runs: made once, sized again for each record.
  JB2Blit work_blit;
  GP<GBitmap> work_bits;
  std::vector<unsigned char> work_runs;
};

#endif
