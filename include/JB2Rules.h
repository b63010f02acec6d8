// The rules of a JB2 stream that the decoder and our encoder must apply
// alike: the record types and what each one carries, the trees that code
// numbers, the pixel contexts of shapes coded on their own and of
// refinements, how a refinement lies over its reference, and where the next
// shape is expected on the page. Each is written here once; JB2Codec reads
// with them and JB2RecordWriter writes with them.
#ifndef JB2RULES_H
#define JB2RULES_H

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "GBitmap.h"
#include "ZPCodec.h"

// ---- records

struct JB2Record {
  enum Type {
    START_RECORD = 0,
    NEW_SHAPE = 1,
    NEW_SHAPE_LIBRARY = 2,
    NEW_SHAPE_PAGE = 3,
    REFINED_SHAPE = 4,
    REFINED_SHAPE_LIBRARY = 5,
    REFINED_SHAPE_PAGE = 6,
    LIBRARY_COPY = 7,
    NON_SHAPE_DATA = 8,
    STOP_RECORD = 9,
    COMMENT_RECORD = 10,
    END_RECORD = 11
  };
  static const int last_type = END_RECORD;

  // A new shape is coded: pixels on their own or against a library shape.
  static bool has_shape(int type) { return (type >= NEW_SHAPE && type <= REFINED_SHAPE_PAGE) || type == NON_SHAPE_DATA; }
  static bool is_direct(int type) { return (type >= NEW_SHAPE && type <= NEW_SHAPE_PAGE) || type == NON_SHAPE_DATA; }
  static bool is_refinement(int type) { return type >= REFINED_SHAPE && type <= REFINED_SHAPE_PAGE; }
  // The record names a library shape by its number.
  static bool has_match_index(int type) { return type >= REFINED_SHAPE && type <= LIBRARY_COPY; }
  // The new shape joins the library.
  static bool joins_library(int type) {
    return type == NEW_SHAPE || type == NEW_SHAPE_LIBRARY || type == REFINED_SHAPE ||
           type == REFINED_SHAPE_LIBRARY;
  }
  // The record places a shape on the page: its own new one, or a library
  // shape for LIBRARY_COPY.
  static bool is_placed(int type) {
    return type == NEW_SHAPE || type == NEW_SHAPE_PAGE || type == REFINED_SHAPE ||
           type == REFINED_SHAPE_PAGE || type == LIBRARY_COPY || type == NON_SHAPE_DATA;
  }
  // Placed relative to the shapes before it; NON_SHAPE_DATA is placed at an
  // absolute position instead.
  static bool has_relative_location(int type) { return is_placed(type) && type != NON_SHAPE_DATA; }
  static bool ends_stream(int type) { return type == STOP_RECORD || type == END_RECORD; }
};

// ---- numbers

// Number fields: sizes and counts in 0..2^18-2, differences in
// -(2^18-1)..2^18-2.
const int jb2_big_positive = 262142;
const int jb2_big_negative = -262143;

// The nodes of the decision trees that code numbers: cell i holds an adaptive
// bit and the cells after a 0 and after a 1 decision. Cell 0 means "not
// assigned yet"; cell 1 is the shared node used once the pool runs out, and
// it leads back to itself.
struct JB2CellPool {
  static const int size = 20002;
  JB2CellPool()
      : context(new ZPContext[size]), zero(new int[size]), one(new int[size]) {
    context[0] = context[1] = 0;
    zero[0] = one[0] = 0;
    zero[1] = one[1] = 1;
  }
  // The cell of the node that ctx names, handed out now if it has none.
  int assign(int &ctx) {
    if (!ctx) {
      if (count < size) {
        const int cell = count++;
        context[cell] = 0;
        zero[cell] = one[cell] = 0;
        ctx = cell;
      } else {
        ctx = 1;
      }
    }
    return ctx;
  }
  void release() {
    context.reset();
    zero.reset();
    one.reset();
  }

  int count = 2;
  std::unique_ptr<ZPContext[]> context;
  std::unique_ptr<int[]> zero;
  std::unique_ptr<int[]> one;
};

// Walks the tree rooted at root for one number in low..high and returns it.
// decide(context, cutoff, negative) gives the decision "magnitude >= cutoff"
// where the bounds leave a choice (negative: the sign decision has already
// turned the number into its complement -v - 1). A node is assigned on every
// step, also where the bounds decide, so that the trees grow the same way for
// every number.
template <class Decide> int jb2_code_number(JB2CellPool &cells, int low, int high, int &root, Decide decide) {
  int *ctx = &root;
  bool negative = false;
  auto step = [&](int cutoff) {
    const int cell = cells.assign(*ctx);
    int decision;
    if (low >= cutoff)
      decision = 1;
    else if (high >= cutoff)
      decision = decide(cells.context[cell], cutoff, negative);
    else
      decision = 0;
    ctx = decision ? &cells.one[cell] : &cells.zero[cell];
    return decision;
  };
  // The sign; a negative number is coded as its complement -v - 1.
  negative = !step(0);
  if (negative) {
    const int t = -high - 1;
    high = -low - 1;
    low = t;
  }
  // Doubling cutoffs 1, 3, 7, ... until the magnitude is below one,
  int cutoff = 1;
  while (step(cutoff))
    cutoff = 2 * cutoff + 1;
  int range = (cutoff + 1) / 2;
  cutoff = range == 1 ? 0 : cutoff - range / 2;
  // then halving inside that range.
  while (range != 1) {
    const int decision = step(cutoff);
    range /= 2;
    if (range != 1)
      cutoff += decision ? range / 2 : -(range / 2);
    else if (!decision)
      cutoff -= 1;
  }
  return negative ? -cutoff - 1 : cutoff;
}

// ---- pixel contexts
//
// Shapes are coded from the top row down, each row left to right. Rows count
// from the bottom (row r + 1 is above row r). pixel(r, c) answers 0 or 1,
// and 0 for every pixel outside the shape.

// The context of a pixel of a shape coded on its own: ten of its neighbours
// coded before it.
template <class Pixel> int jb2_direct_context(const Pixel &pixel, int r, int c) {
  return pixel(r + 2, c - 1) << 9 | pixel(r + 2, c) << 8 | pixel(r + 2, c + 1) << 7 |
         pixel(r + 1, c - 2) << 6 | pixel(r + 1, c - 1) << 5 | pixel(r + 1, c) << 4 |
         pixel(r + 1, c + 1) << 3 | pixel(r + 1, c + 2) << 2 | pixel(r, c - 2) << 1 |
         pixel(r, c - 1);
}

// Where a refinement lies over its reference: pixel (r, c) of the new shape
// sits on pixel (r + dy, c + dx) of the reference.
struct JB2CrossOffset {
  int dx, dy;
};

// The middle of the new shape (columns x rows) is laid over the middle of
// the reference's ink box (any type with left, bottom, right, top).
template <class Box> JB2CrossOffset jb2_cross_offset(int columns, int rows, const Box &box) {
  return JB2CrossOffset{(columns / 2 - columns + 1) - ((box.right - box.left + 1) / 2 - box.right),
                        (rows / 2 - rows + 1) - ((box.top - box.bottom + 1) / 2 - box.top)};
}

// The context of a pixel of a refinement: four neighbours coded before it,
// and seven reference pixels: the one it sits on with its left and right
// neighbours, the three below them and the one above.
template <class Shape, class Ref>
int jb2_cross_context(const Shape &pixel, const Ref &ref, JB2CrossOffset at, int r, int c) {
  const int x = c + at.dx, y = r + at.dy;
  return pixel(r + 1, c - 1) << 10 | pixel(r + 1, c) << 9 | pixel(r + 1, c + 1) << 8 |
         pixel(r, c - 1) << 7 | ref(y + 1, x) << 6 | ref(y, x - 1) << 5 | ref(y, x) << 4 |
         ref(y, x + 1) << 3 | ref(y - 1, x - 1) << 2 | ref(y - 1, x) << 1 | ref(y - 1, x + 1);
}

// The walks below are those rules in the form the inner loops want: each
// context comes from the previous one with a shift, a mask and the pixels
// that enter the template, and zero margins stand in for every pixel outside
// the shape so that no pixel needs a bounds test. code(context, pixel) codes
// one pixel of bm (a reference to its byte) under its context and returns
// it: a decoder stores what it decodes there, an encoder reads it.

// The rows are those that row(y) gives, each readable from column -3 to
// columns + 2 and 0 outside the shape, rows past the top too; done(y) is
// told when row y is coded, so that a walk can keep only three rows.
template <class Rows, class Done, class Code>
void jb2_walk_direct_rows(int rows, int columns, Rows row, Done done, ZPContext *contexts,
                          Code code) {
  if (columns == 0)
    return;
  for (int y = rows - 1; y >= 0; y--) {
    const unsigned char *up2 = row(y + 2);
    const unsigned char *up1 = row(y + 1);
    unsigned char *cur = row(y);
    int ctx = (up2[-1] << 9) | (up2[0] << 8) | (up2[1] << 7) | (up1[-2] << 6) | (up1[-1] << 5) |
              (up1[0] << 4) | (up1[1] << 3) | (up1[2] << 2) | (cur[-2] << 1) | cur[-1];
    for (int c = 0; c < columns; c++) {
      const int n = code(contexts[ctx], cur[c]);
      ctx = ((ctx << 1) & 0x37A) | (up1[c + 3] << 2) | (up2[c + 2] << 7) | n;
    }
    done(y);
  }
}

// bm must have a border of at least 3; rows above the top read as the
// shared zero row.
template <class Code> void jb2_walk_direct(GBitmap &bm, ZPContext *contexts, Code code) {
  jb2_walk_direct_rows(
      int(bm.rows()), int(bm.columns()), [&bm](int y) { return bm[y]; }, [](int) {}, contexts,
      code);
}

// The reference pixels that a refinement reads, columns dx - 1 .. dx +
// columns + 1 of three reference rows, as rows of their own: the part that
// overlaps the reference is copied, the rest is 0. A refinement then costs
// memory and time in proportion to its own size, however far off or however
// large its reference is. The rows roll down with the shape's rows.
class JB2ReferenceRows {
public:
  JB2ReferenceRows(const GBitmap &ref, int dx, int columns)
      : ref(ref), dx(dx), width(columns + 3), rows(3 * size_t(columns + 3)) {
    // Reference columns [dx - 1, dx + columns + 1] against [0, ref columns).
    lo = dx - 1 < 0 ? 0 : dx - 1;
    hi = dx + columns + 2 < int(ref.columns()) ? dx + columns + 2 : int(ref.columns());
  }
  // Pointer p such that p[c] is reference column c + dx of row r, for c in
  // -1 .. columns + 1; slot 0..2 says which of the three buffers to fill.
  const unsigned char *fill(int slot, int r) {
    unsigned char *row = rows.data() + size_t(slot) * width;
    std::memset(row, 0, width);
    if (r >= 0 && r < int(ref.rows()) && lo < hi)
      std::memcpy(row + (lo - (dx - 1)), ref[r] + lo, size_t(hi - lo));
    return row + 1;
  }

private:
  const GBitmap &ref;
  int dx;
  size_t width;
  std::vector<unsigned char> rows;
  int lo = 0, hi = 0;
};

// The rows y = rows - 1 down to 0 of a refinement `columns` wide, with the
// three reference rows around each (rows y + dy + 1, y + dy, y + dy - 1 at
// column dx): row(y, xup1, xup0, xdn1) is called for each until it returns
// false. The reference is read in place when its own border covers columns
// dx - 1 .. dx + columns + 1, else through JB2ReferenceRows; either way its
// border is left as it is.
template <class Row>
void jb2_reference_rows(const GBitmap &ref, int dx, int dy, int columns, int rows, Row row) {
  const int border = int(ref.get_border());
  if (dx - 1 >= -border && dx + columns + 1 < int(ref.columns()) + border) {
    for (int y = rows - 1; y >= 0; y--)
      if (!row(y, ref[y + dy + 1] + dx, ref[y + dy] + dx, ref[y + dy - 1] + dx))
        return;
    return;
  }
  JB2ReferenceRows window(ref, dx, columns);
  const unsigned char *xup1 = window.fill(0, rows - 1 + dy + 1);
  const unsigned char *xup0 = window.fill(1, rows - 1 + dy);
  int slot = 2;
  for (int y = rows - 1; y >= 0; y--) {
    const unsigned char *xdn1 = window.fill(slot, y + dy - 1);
    if (!row(y, xup1, xup0, xdn1))
      return;
    // The row below becomes the middle one, the middle one the top one,
    // and the top one's buffer is filled next.
    slot = (slot + 1) % 3;
    xup1 = xup0;
    xup0 = xdn1;
  }
}

// bm must have a border of at least 2.
template <class Code>
void jb2_walk_cross(GBitmap &bm, const GBitmap &ref, JB2CrossOffset at, ZPContext *contexts, Code code) {
  const int dw = int(bm.columns()), dh = int(bm.rows());
  if (dw == 0)
    return;
  // One row of the shape, from the rows above it and the three reference
  // rows around it.
  jb2_reference_rows(ref, at.dx, at.dy, dw, dh,
                     [&](int y, const unsigned char *xup1, const unsigned char *xup0,
                         const unsigned char *xdn1) {
                       const unsigned char *up1 = bm[y + 1];
                       unsigned char *cur = bm[y];
                       int ctx = (up1[-1] << 10) | (up1[0] << 9) | (up1[1] << 8) | (cur[-1] << 7) |
                                 (xup1[0] << 6) | (xup0[-1] << 5) | (xup0[0] << 4) | (xup0[1] << 3) |
                                 (xdn1[-1] << 2) | (xdn1[0] << 1) | xdn1[1];
                       for (int c = 0; c < dw; c++) {
                         const int n = code(contexts[ctx], cur[c]);
                         ctx = ((ctx << 1) & 0x636) | (up1[c + 2] << 8) | (xup1[c + 1] << 6) |
                               (xup0[c + 2] << 3) | xdn1[c + 2] | (n << 7);
                       }
                       return true;
                     });
}

// ---- the library and the page

// The ink box of a library shape in its own bitmap (rows from the bottom),
// in the 16-bit fields the format keeps it in; 0, 0, 0, 0 for a shape
// without ink.
struct JB2LibBox {
  int16_t top, left, right, bottom;

  static JB2LibBox of(const GBitmap &bm) {
    int left, bottom, right, top;
    if (!bm.black_box(left, bottom, right, top))
      left = right = bottom = top = 0;
    return JB2LibBox{int16_t(top), int16_t(left), int16_t(right), int16_t(bottom)};
  }
  int width() const { return right - left + 1; }
  int height() const { return top - bottom + 1; }
};

// Where the next shape is expected. Positions are 1-based page coordinates
// of a shape's lower-left pixel. A shape that starts a line is placed from
// the first shape of the line before (its left edge, and its bottom edge to
// the new shape's top edge); one on the same line from the previous shape's
// right edge and from the median of the last three bottom edges of the line.
// The state adds coded differences without bound; it wraps like the 16-bit
// fields positions end up in instead of overflowing.
class JB2Locator {
public:
  // A start record. Only a stream whose first location is a same-line one
  // reads prev_bottom before a new line sets it, and then it starts from the
  // height of the first start record: a later start leaves it alone.
  void start(int page_height, bool first) {
    line_left = 0;
    prev_right = 0;
    line_bottom = page_height;
    if (first)
      prev_bottom = page_height;
    recent_bottoms[0] = recent_bottoms[1] = recent_bottoms[2] = page_height;
    recent_pos = 0;
  }

  // The differences that code a shape of rows x columns at (left, bottom).
  void differences(bool new_line, int left, int bottom, int rows, int &dx, int &dy) const {
    if (new_line) {
      dx = wrap_sub(left, line_left);
      dy = wrap_sub(wrap_add(bottom, rows - 1), line_bottom);
    } else {
      dx = wrap_sub(left, prev_right);
      dy = wrap_sub(bottom, prev_bottom);
    }
  }

  // Places a shape of rows x columns by its coded differences: sets left and
  // bottom and moves the state on.
  void place(bool new_line, int dx, int dy, int rows, int columns, int &left, int &bottom) {
    if (new_line) {
      left = wrap_add(line_left, dx);
      const int top = wrap_add(line_bottom, dy);
      bottom = wrap_add(wrap_sub(top, rows), 1);
      line_left = left;
      prev_right = wrap_add(left, columns - 1);
      line_bottom = bottom;
      prev_bottom = bottom;
      recent_bottoms[0] = recent_bottoms[1] = recent_bottoms[2] = bottom;
      recent_pos = 0;
    } else {
      left = wrap_add(prev_right, dx);
      bottom = wrap_add(prev_bottom, dy);
      prev_right = wrap_add(left, columns - 1);
      recent_pos = (recent_pos + 1) % 3;
      recent_bottoms[recent_pos] = bottom;
      prev_bottom = median3(recent_bottoms[0], recent_bottoms[1], recent_bottoms[2]);
    }
  }

  // A 1-based coordinate as the 16-bit 0-based field of a blit.
  static uint16_t blit_coordinate(int position) { return uint16_t(unsigned(position) - 1u); }

  // An absolute location (NON_SHAPE_DATA) is coded as the 1-based left
  // column and top row of the shape.
  static int absolute_left(int coded_left) { return coded_left - 1; }
  static int absolute_bottom(int coded_top, int rows) { return coded_top - rows; }

private:
  static int wrap_add(int a, int b) { return int(unsigned(a) + unsigned(b)); }
  static int wrap_sub(int a, int b) { return int(unsigned(a) - unsigned(b)); }
  static int median3(int a, int b, int c) {
    const int lo = a < b ? a : b, hi = a < b ? b : a;
    return c < lo ? lo : (c > hi ? hi : c);
  }

  int prev_bottom = 0, prev_right = 0, line_bottom = 0, line_left = 0;
  int recent_bottoms[3] = {0, 0, 0};
  int recent_pos = 0;
};

#endif
