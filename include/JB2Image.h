// JB2 bilevel images: a dictionary of shapes and the blits that place them.
#ifndef JB2IMAGE_H
#define JB2IMAGE_H

#include <cstdint>

#include "ByteStream.h"
#include "GBitmap.h"
#include "GContainer.h"
#include "GRect.h"
#include "GSmartPointer.h"
#include "GString.h"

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

  unsigned int memory_usage() const;

  int get_width() const { return width; }
  int get_height() const { return height; }
  void set_dimension(int w, int h) { width = w; height = h; }
  const GString &get_comment() const { return comment; }
  void set_comment(const GString &s) { comment = s; }

  int get_shape_count() const { return shapes.size(); }
  int get_blit_count() const { return blits.size(); }
  const JB2Shape &get_shape(int i) const { return shapes[i]; }
  const JB2Blit &get_blit(int i) const { return blits[i]; }
  JB2Shape &get_shape(int i) { return shapes[i]; }
  JB2Blit &get_blit(int i) { return blits[i]; }
  // Both return the index of the new entry.
  int add_shape(const JB2Shape &shape);
  int add_blit(const JB2Blit &blit);
  // Drops every shape and blit, keeps size and comment.
  void reset_shapes();

private:
  GString comment;
  int width = 0;
  int height = 0;
  GArray<JB2Shape> shapes;
  GArray<JB2Blit> blits;
};

#endif
