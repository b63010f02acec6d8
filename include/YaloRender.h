// YaloRender: the one road from a decoded page and a request to rows of an
// image. It computes the output rectangle, chooses how the image is made
// (streamed from the layers or rendered whole) and hands the rows, top row
// first, to a sink: a PNM stream or a caller's buffer.
#ifndef YALORENDER_H
#define YALORENDER_H

#include <cstddef>
#include <functional>
#include <memory>

#include "ByteStream.h"
#include "GRect.h"
#include "YaloImage.h"

class BlockWriter;

// What is rendered, and how large.
struct YaloRequest {
  enum Mode { PAGE = 0, MASK = 's', FOREGROUND = 'f', BACKGROUND = 'b' };
  int mode = PAGE;
  // At most one of the three scalings; with none, the page is shown at a
  // display scale of 100 (a 100 dpi view).
  double scale = -1.0;  // display scale, when >= 0
  int reduction = -1;   // one N-th of full resolution, when > 0
  bool size_given = false;
  int width = 0, height = 0;  // the whole output, when size_given
  // The part of the whole output to make, counted from its lower-left
  // corner; the whole output when not given.
  bool segment_given = false;
  GRect segment;
  // Threads the rendering may use; 0 or 1 means this one only.
  int threads = 0;
  // Without an explicit scaling, an image larger than this is not made: a
  // few bytes can declare a page of billions of pixels.
  double max_default_pixels = 134217728.0;
  // The largest image made, in pixels, however it is asked for; 0 for no
  // limit but max_default_pixels.
  double max_pixels = 0;
  // The most memory the buffers of one rendering may hold at once; 0 for
  // the default, default_memory_limit().
  size_t max_memory = 0;
  // Whether rows may be made straight from the layers without an image of
  // the whole output; off, every request takes the in-memory road (tests
  // compare the two).
  bool streaming = true;
};

// The image a request gives.
struct YaloRaster {
  enum Kind { BILEVEL, GRAY, RGB };
  Kind kind = RGB;
  int width = 0, height = 0;
  // Levels of a gray image (2 for a bilevel one, 256 for colour).
  int grays = 256;
  // Bytes of one row as a raw PNM holds it: packed bits (1 is black) for
  // a bilevel image, one level per byte (maxval grays - 1, white highest)
  // for a gray one, red, green and blue bytes for colour.
  size_t row_bytes() const;
};

// Where the rows of a rendering go. start() comes first, then row() for
// each row from the top down, then finish(); a failed rendering may stop
// at any point before finish().
class YaloSink {
public:
  virtual ~YaloSink() = default;
  virtual void start(const YaloRaster &raster) = 0;
  // Where row y (0 is the top row) is made: raster.row_bytes() bytes.
  virtual unsigned char *row(int y) = 0;
  virtual void finish() = 0;
};

// Rows to a raw PBM, PGM or PPM stream. The stream is opened by open()
// when the first row is ready, so that a rendering that fails early leaves
// no output; rows go out in blocks of ByteStream::output_block bytes,
// written on a thread of their own when threaded.
class PnmSink : public YaloSink {
public:
  // With threads > 1, a large image's blocks are written on a thread.
  PnmSink(std::function<ByteStream &()> open, int threads = 0);
  ~PnmSink() override;
  void start(const YaloRaster &raster) override;
  unsigned char *row(int y) override;
  void finish() override;
  // Whether the stream was opened.
  bool opened() const { return out != nullptr; }

private:
  void open_output();

private:
  std::function<ByteStream &()> open;
  const int threads;
  YaloRaster raster;
  size_t row_bytes = 0, block_bytes = 0, used = 0;
  std::unique_ptr<BlockWriter> writer;
  ByteStream *out = nullptr;
};

// Rows into a caller's buffer, stride bytes apart.
class BufferSink : public YaloSink {
public:
  BufferSink(unsigned char *buffer, size_t size, size_t stride)
      : buffer(buffer), size(size), stride(stride) {}
  // Whether rows rows of row_bytes each fit size bytes at stride apart; the
  // last row needs only its own bytes, not a whole stride.
  static bool fits(size_t size, size_t stride, size_t row_bytes, size_t rows) {
    return stride >= row_bytes && size >= row_bytes && (!rows || (size - row_bytes) / stride >= rows - 1);
  }
  void start(const YaloRaster &raster) override;
  unsigned char *row(int y) override { return buffer + size_t(y) * stride; }
  void finish() override {}

private:
  unsigned char *buffer;
  size_t size, stride;
};

class YaloRender {
public:
  // Whether work on an image of this many pixels takes extra threads when
  // the caller allows threads.
  static bool use_threads(int threads, size_t pixels);
  // The whole output for request on page, before any segment is cut from
  // it, or the converter's error for a size it cannot make.
  static GRect whole_output(const YaloImage &page, const YaloRequest &request);
  // The whole output and the part of it to make, for request on page, or
  // the converter's error for a request that cannot be met.
  static void output_rect(const YaloImage &page, const YaloRequest &request, GRect &all,
                          GRect &segment);
  // The default memory limit of a rendering: 64 MiB, plus four times the
  // bytes of a colour image of the output (up to 256 MiB of them), plus
  // sixteen times the file's size. Memory then follows what is read and
  // what is rendered, never what a file merely declares, and a larger
  // image must take a road that holds a strip of it, not all of it.
  static size_t default_memory_limit(const YaloImage &page, const GRect &segment);
  // Renders request on page into sink; false, with nothing given to the
  // sink, when the page has nothing to show for the request, and throws
  // for a request that cannot be met. rendered(), when given, is called
  // once the image is made: before the sink is given any row on the roads
  // that make the whole image first, after the sink's finish() on the
  // streamed ones, and before a false return.
  static bool render(const YaloImage &page, const YaloRequest &request, YaloSink &sink,
                     const std::function<void()> &rendered = {});

  // The roads an image is made by.
  enum Road {
    STREAMED_BACKGROUND,
    STREAMED_MASK,
    STREAMED_BANDS,
    STREAMED_SCALED,
    PIXMAP,
    BITMAP
  };
  // The road the last render() on this thread took (tests ask for it).
  static Road last_road();

  // Whether rect of the whole output all is the page's mask at full
  // resolution, which the mask road makes in packed rows without a
  // page-sized bitmap; zrect is then rect within the page.
  static bool packed_mask(const YaloImage &page, const GRect &rect, const GRect &all,
                          GRect &zrect);
  // Whether rect of all is the background as decoded, whole, with nothing
  // painted on it (background_only, or nothing to paint) and nothing scaled.
  static bool plain_background(const YaloImage &page, const GRect &rect, const GRect &all,
                               bool background_only);
};

#endif
