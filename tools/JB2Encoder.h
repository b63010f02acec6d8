// JB2 encoding: a record writer that keeps the decoder's state step for step,
// and a page encoder that turns a bilevel page into shapes, copies and
// refinements.
#ifndef JB2ENCODER_H
#define JB2ENCODER_H

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "ByteStream.h"
#include "GBitmap.h"
#include "GSmartPointer.h"
#include "JB2Image.h"
#include "JB2Rules.h"
#include "ZPCodec.h"
#include "ZPEncoder.h"

// Writes any sequence of JB2 records, sound or not. Every number, pixel and
// location is coded with the same trees, contexts and location state that
// JB2Codec uses to read it back, so a sound sequence decodes to exactly the
// shapes and blits that were written.
//
// Positions are those the decoder stores: the page column and row (0-based,
// rows from the bottom) of the shape bitmap's lower-left pixel. They may lie
// outside the page; the decoder keeps them modulo 65536.
// The record types are JB2Record's: JB2RecordWriter::NEW_SHAPE and so on.
class JB2RecordWriter : public JB2Record {
public:
  JB2RecordWriter();
  ~JB2RecordWriter();
  JB2RecordWriter(const JB2RecordWriter &) = delete;
  JB2RecordWriter &operator=(const JB2RecordWriter &) = delete;

  void start(int width, int height, int flag = 0);
  // NEW_SHAPE, NEW_SHAPE_LIBRARY or NEW_SHAPE_PAGE; a non-zero pixel is black.
  // Returns the library number given to the shape, or -1.
  int new_shape(int type, const GBitmap &bits, int left = 0, int bottom = 0, bool new_line = true);
  // REFINED_SHAPE, REFINED_SHAPE_LIBRARY or REFINED_SHAPE_PAGE of library
  // shape libno. A libno outside the library writes the record up to its
  // match index only: the decoder cannot read further.
  int refined_shape(int type, int libno, const GBitmap &bits, int left = 0, int bottom = 0,
                    bool new_line = true);
  // Places library shape libno with its bitmap's lower-left pixel at (left, bottom).
  void library_copy(int libno, int left, int bottom, bool new_line = true);
  // NON_SHAPE_DATA at an absolute position (inside the page).
  void non_shape_data(const GBitmap &bits, int left, int bottom);
  // The same, unless the data reach `limit` bytes on the way: then false,
  // and the writer is not to be used any more.
  bool non_shape_data(const GBitmap &bits, int left, int bottom, size_t limit);
  // Any bytes, zeros included.
  void comment(const std::string &text);
  // END_RECORD or STOP_RECORD.
  void end(int type = END_RECORD);

  // Low level: a record type alone, coded for a decoder that reads 0..high.
  void record_type(int type, int high = last_type);
  // Low level: single fields with the contexts the decoder reads them with,
  // for streams that no sound record sequence produces.
  void absolute_size(int width, int height);
  void relative_size(int dw, int dh);
  void match_index(int libno);
  // The pixels of a shape of the size just written (NEW_SHAPE and the like).
  void direct_bitmap(const GBitmap &bits);
  // A relative location given by its coded differences, for a shape of
  // rows x columns; the location state moves on as the decoder's does.
  void relative_location(bool new_line, int dx, int dy, int rows, int columns);
  // One number in low..high under the tree rooted at root.
  void code_num(int value, int low, int high, int &root);

  // Records written so far of each type 0..11.
  int record_count(int type) const { return type >= 0 && type <= last_type ? counts[type] : 0; }

  int library_size() const { return int(library.size()); }
  int shape_count() const { return shapes; }
  // The library shape as the decoder holds it: pixels 0 and 1.
  const GBitmap &library_shape(int libno) const { return *library[size_t(libno)].bits; }

  // What coding a shape's pixels would cost now, in bits, on its own or as a
  // refinement of library shape libno: the coder's interval and a copy of the
  // contexts run through the pixels as encoding would, adapting as they go.
  // Nothing is written.
  // Pricing stops once the cost is sure to pass `above`, and returns a
  // figure above it.
  double direct_cost(const GBitmap &bits, double above = HUGE_VAL) const;
  double cross_cost(const GBitmap &bits, int libno, double above = HUGE_VAL) const;
  // The same for ink with white columns left and right of it and white rows
  // above, without that bitmap made: a shape is priced so in many places.
  double cross_cost(const GBitmap &ink, int left, int right, int top, int libno,
                    double above = HUGE_VAL) const;
  // The shape that cross_cost last priced, priced again against library
  // shape libno: a shape is priced against many references, and is made
  // once. Nothing may be priced or written in between.
  double cross_cost_again(int libno, double above = HUGE_VAL) const { return price_cross(libno, above); }

  // Adapts the contexts as coding bits on its own would, and writes
  // nothing: a writer kept only for pricing learns a page's shapes so,
  // faster than by coding them. It is not to write any more after that.
  void learn_direct(const GBitmap &bits);

  // Ends the ZP data and returns every byte written.
  std::vector<unsigned char> finish();
  // The bytes coded so far, less the few the coder still holds back.
  size_t bytes_so_far() const { return size_t(stream.get_size()); }
  // What finish() will return at least, however many more records come:
  // the bytes coded so far, held back ones included.
  size_t least_size() const { return std::max(bytes_so_far(), zp.least_size()); }

private:
  struct LibEntry {
    GP<GBitmap> bits;
    JB2LibBox box;
  };

  // Codes bm on its own; false if the data reached `limit` bytes first.
  bool encode_direct(GBitmap &bm, size_t limit = SIZE_MAX);
  void encode_cross(GBitmap &bm, const LibEntry &entry);
  // cross_cost of `priced`.
  double price_cross(int libno, double above) const;
  void code_relative_location(int left, int bottom, int rows, int columns, bool new_line);
  void code_absolute_location(int left, int bottom, int rows);
  int add_to_library(const GP<GBitmap> &bm);

  MemoryByteStream stream;
  ZPEncoder zp;
  bool finished = false;

  JB2CellPool cells;

  int comment_byte_ctx = 0, comment_length_ctx = 0, record_type_ctx = 0, match_index_ctx = 0;
  ZPContext start_flag_ctx = 0;
  int abs_x_ctx = 0, abs_y_ctx = 0, abs_width_ctx = 0, abs_height_ctx = 0, image_size_ctx = 0;
  ZPContext new_line_ctx = 0;
  int same_dx_ctx = 0, line_dx_ctx = 0, same_dy_ctx = 0, line_dy_ctx = 0;
  int rel_width_ctx = 0, rel_height_ctx = 0;
  bool started = false;
  JB2Locator locator;
  int page_width = 0, page_height = 0;
  ZPContext direct_contexts[1024];
  ZPContext cross_contexts[2048];
  // The copy a pricing reads, kept from one pricing to the next: a page's
  // shapes are priced tens of thousands of times, and its buffer then
  // comes from no allocation.
  mutable GBitmap priced;
  // The coder's interval once learn_direct has run in place of coding.
  bool learned = false;
  uint32_t learned_interval = 0;
  uint32_t interval() const { return learned ? learned_interval : zp.get_interval(); }

  std::vector<LibEntry> library;
  int shapes = 0;
  int counts[last_type + 1] = {};
};

struct JB2EncodeOptions {
  // Written as a comment record after the start record when not empty.
  std::string comment;
  // Code repeated shapes as copies of the library shape.
  bool copies = true;
  // Code a shape as a refinement of a library shape (size within 3 pixels
  // each way) when that costs fewer bits than coding it on its own.
  bool refinements = true;
  // Library shapes differing from a shape in more than this percentage of its
  // area are not tried as references.
  int refine_percent = 40;
  // Dots and accents go with the letter under them: one shape, one location.
  bool merge_marks = true;
  // Components wider or taller than this are placed as page-only shapes
  // (not kept in the library).
  int page_shape_size = 128;
  // Components wider or taller than this are cut into tiles of at most
  // tile_size pixels and placed by absolute position as non-shape data.
  int picture_size = 512;
  int tile_size = 1024;
  // Dots of dither and halftone fills, where they crowd together, are coded
  // as pictures of their regions instead of as shapes.
  bool dot_regions = true;
  // Code the whole page without matching its shapes when that is smaller,
  // as pages of dither or noise are: as one shape on its own, or as stripes
  // across it, each refined from the one above (periodic dither).
  bool direct_fallback = true;
};

// A whole page (a non-zero pixel is black) as the data of a JB2 chunk.
std::vector<unsigned char> jb2_encode_page(const GBitmap &page);
// record_counts, when given, receives the number of records of each type 0..11.
std::vector<unsigned char> jb2_encode_page(const GBitmap &page, const JB2EncodeOptions &options,
                                           int *record_counts = nullptr);

// A page's rows packed as a raw PBM image holds them: the top row first,
// `stride` bytes apart, the first column in a byte's high bit, 1 is black;
// the bits past the last column are no pixels.
struct JB2PackedRows {
  int width = 0, height = 0;
  const unsigned char *data = nullptr;
  size_t stride = 0;
};
// The same coding of such a page (the same bytes as of its bitmap), with
// no byte a pixel made unless the whole page is tried as a picture.
std::vector<unsigned char> jb2_encode_page(const JB2PackedRows &page,
                                           const JB2EncodeOptions &options = JB2EncodeOptions(),
                                           int *record_counts = nullptr);

#endif
