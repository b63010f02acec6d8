// The rendering road: output rectangles, the choice of road, and sinks.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "ExpectError.h"
#include "GOS.h"
#include "PageFixtures.h"
#include "YaloImage.h"
#include "YaloRender.h"

namespace {

// Errors from output_rect must name this file; expect_thrown gets it together with the message and
// a line number.
const char driver_file[] = "..\\source\\yalotopnm.cpp";

// Both sides of a check are turned into text, so a mismatch prints all four edges.
std::string str(const GRect &r) {
  return std::to_string(r.xmin) + "," + std::to_string(r.ymin) + "," + std::to_string(r.xmax) +
         "," + std::to_string(r.ymax);
}

// The stream is a local that ends with this call, so the returned page must not need it any more.
GP<YaloImage> decode(const Bytes &file) {
  StaticByteStream in(file.data(), int(file.size()));
  GP<YaloImage> page = new YaloImage();
  page->decode(in);
  return page;
}

// What render() writes as a PNM file.
std::string render_pnm(const YaloImage &page, const YaloRequest &req) {
  MemoryByteStream out;
  PnmSink sink([&]() -> ByteStream & { return out; }, req.threads);
  // A false return means nothing was rendered. The word takes the place of the file, so a test can
  // compare against it like any other result.
  if (!YaloRender::render(page, req, sink))
    return "nothing";
  // The sink is still alive here, so render() must have passed on every byte by the time it
  // returns, with or without threads.
  std::string bytes(size_t(out.get_size()), '\0');
  out.seek(0);
  out.read_fully(&bytes[0], bytes.size());
  return bytes;
}

// Pages shared by the tests. The mask is a member initializer, so it exists before the constructor
// body puts it into the layers.
struct Pages {
  GP<GBitmap> mask = text_mask(600, 900);
  GP<YaloImage> compound, bilevel, photo, gray;
  Pages() {
    PageLayers p;
    p.width = 600;
    p.height = 900;
    p.mask = mask;
    // The background is a third of the page each way (600 / 3 by 900 / 3), which is why the cases
    // with reduction 3 and mode 'b' meet it at its own size.
    p.bg = iw_chunks(*picture(200, 300), {60, 40});
    p.fg = iw_chunks(*uniform(50, 75, GPixel{90, 40, 200}), {100})[0];
    compound = decode(page_file(p));
    // The same layers without background and foreground make a page of the mask alone.
    p.bg.clear();
    p.fg.clear();
    bilevel = decode(page_file(p));
    photo = decode(photo_file(iw_chunks(*picture(240, 160), {70, 30}), false));
    gray = decode(photo_file(iw_chunks(*picture(240, 160), {70}, true), true));
  }
};

// Built on the first call and kept, so the encoding and decoding are paid for once however many
// tests use the pages.
const Pages &pages() {
  static Pages p;
  return p;
}

// A reduction of -1 asks for none, which leaves the output at the default scale.
YaloRequest request(int mode, int reduction = -1) {
  YaloRequest r;
  r.mode = mode;
  r.reduction = reduction;
  return r;
}

// Works on a copy, so a request can be reused by several cases; the flag has to be set along with
// the rectangle.
YaloRequest segment(YaloRequest r, GRect seg) {
  r.segment_given = true;
  r.segment = seg;
  return r;
}

YaloRequest sized(int w, int h) {
  YaloRequest r;
  r.size_given = true;
  r.width = w;
  r.height = h;
  return r;
}

// The streamed roads give the bytes of the in-memory road, and each request
// takes the road it should.
struct RoadCase {
  const char *name;
  // A pointer to member lets the table name a page without holding it; the loop applies it to
  // pages().
  GP<YaloImage> Pages::*page;
  YaloRequest req;
  YaloRender::Road road;
};

TEST(YaloRender, StreamedRoadsGiveTheInMemoryImage) {
  typedef YaloRender R;
  const YaloRequest page0 = request(YaloRequest::PAGE), bg = request(YaloRequest::BACKGROUND);
  const RoadCase cases[] = {
      {"compound default", &Pages::compound, page0, R::STREAMED_BANDS},
      {"compound -1", &Pages::compound, request(0, 1), R::STREAMED_BANDS},
      {"compound -2, scaled up", &Pages::compound, request(0, 2), R::STREAMED_BANDS},
      {"compound -4, by 4/3", &Pages::compound, request(0, 4), R::STREAMED_BANDS},
      {"compound -4 background", &Pages::compound, request('b', 4), R::STREAMED_BANDS},
      {"compound -6, a reduced background", &Pages::compound, request(0, 6), R::PIXMAP},
      {"compound -1 part", &Pages::compound, segment(request(0, 1), GRect(30, 40, 500, 700)),
       R::PIXMAP},
      {"compound resampled", &Pages::compound, sized(333, 444), R::PIXMAP},
      {"compound -3 background", &Pages::compound, request('b', 3), R::STREAMED_BACKGROUND},
      {"compound -3 background part", &Pages::compound,
       segment(request('b', 3), GRect(0, 0, 200, 299)), R::PIXMAP},
      {"compound -1 mask", &Pages::compound, request('s', 1), R::STREAMED_MASK},
      {"compound -1 mask part", &Pages::compound,
       segment(request('s', 1), GRect(17, 33, 301, 455)), R::STREAMED_MASK},
      {"compound -2 mask", &Pages::compound, request('s', 2), R::BITMAP},
      {"compound foreground", &Pages::compound, request('f', 2), R::PIXMAP},
      {"compound -10 background, by 3/5", &Pages::compound, request('b', 10), R::STREAMED_SCALED},
      {"compound -10, with its mask", &Pages::compound, request(0, 10), R::PIXMAP},
      {"bilevel -1", &Pages::bilevel, request(0, 1), R::STREAMED_MASK},
      {"bilevel default", &Pages::bilevel, page0, R::BITMAP},
      {"bilevel size", &Pages::bilevel, sized(123, 77), R::BITMAP},
      {"photo default", &Pages::photo, page0, R::STREAMED_BACKGROUND},
      {"photo background", &Pages::photo, bg, R::STREAMED_BACKGROUND},
      {"photo -2", &Pages::photo, request(0, 2), R::PIXMAP},
      {"photo part", &Pages::photo, segment(page0, GRect(5, 7, 100, 50)), R::PIXMAP},
      {"photo -3", &Pages::photo, request(0, 3), R::STREAMED_SCALED},
      {"photo resampled, scaled twice", &Pages::photo, sized(79, 53), R::STREAMED_SCALED},
      {"photo resampled background", &Pages::photo, [] {
         // sized() leaves the mode at its default, so the background mode is set on its result
         // inside a lambda.
         YaloRequest r = sized(79, 53);
         r.mode = YaloRequest::BACKGROUND;
         return r;
       }(), R::STREAMED_SCALED},
      {"photo resampled part", &Pages::photo, segment(sized(79, 53), GRect(3, 4, 60, 40)),
       R::PIXMAP},
      {"photo thumbnail", &Pages::photo, sized(20, 14), R::PIXMAP},
      {"gray default", &Pages::gray, page0, R::STREAMED_BACKGROUND},
      {"gray resampled", &Pages::gray, sized(79, 53), R::STREAMED_SCALED},
  };
  for (const RoadCase &c : cases) {
    const YaloImage &page = *(pages().*c.page);
    const std::string streamed = render_pnm(page, c.req);
    // Read before the second render below, which would replace the road being checked.
    EXPECT_EQ(YaloRender::last_road(), c.road) << c.name;
    YaloRequest whole = c.req;
    // With streaming off the same request goes through memory, and the comparison covers the
    // header as well as the rows.
    whole.streaming = false;
    EXPECT_EQ(render_pnm(page, whole), streamed) << c.name;
  }
}

// The packed mask rows are get_bitmap's image, packed, under a PBM header.
TEST(YaloRender, MaskRowsArePackedBitmap) {
  const YaloImage &page = *pages().compound;
  const GRect all(0, 0, 600, 900);
  // The second rectangle starts at x = 17, one bit into a byte, and its 301 columns fill 37 bytes
  // and 5 bits of another, so both shifting and the padded last byte are tried. The third is the
  // page's last column, one bit a row.
  for (const GRect &r : {all, GRect(17, 33, 301, 455), GRect(599, 0, 1, 900)}) {
    const std::string pnm = render_pnm(page, segment(request('s', 1), r));
    EXPECT_EQ(pnm, pbm(*page.get_bitmap(r, all))) << r.xmin;
  }
  GRect z;
  // False is the answer when the output is not the page's own 600 by 900, whether reduced or
  // merely a different width. A part reaching outside the output, 601 columns of 600, throws
  // instead.
  EXPECT_FALSE(YaloRender::packed_mask(page, GRect(0, 0, 200, 300), GRect(0, 0, 200, 300), z));
  EXPECT_FALSE(YaloRender::packed_mask(page, GRect(0, 0, 10, 10), GRect(0, 0, 640, 900), z));
  expect_thrown([&] { YaloRender::packed_mask(page, GRect(0, 0, 601, 10), all, z); },
                "..\\source\\YaloImage.cpp", "(YaloImage::get_pixmap) Illegal target rectangles",
                616);
}

// The output rectangle of each scaling, and the errors of the requests that
// cannot be met.
TEST(YaloRender, OutputRectangles) {
  PageLayers p;
  p.width = 700;
  p.height = 900;
  p.mask = text_mask(700, 900);
  GP<YaloImage> page = decode(page_file(p));
  struct Case {
    YaloRequest req;
    int w, h;
  };
  YaloRequest scale30;
  scale30.scale = 30;
  YaloRequest tiny;
  tiny.scale = 0.1;
  // At 300 dpi, scale 30 gives 700 * 30 / 300 = 70 by 90, and scale 0.1 would give 0.23 by 0.3,
  // raised to 1 by 1. For reduction 7, 700 / 7 is exactly 100, so a scale held slightly low falls
  // just under it and is cut to 99.
  const Case cases[] = {
      {YaloRequest(), 233, 300},       // 100 dpi of a 300 dpi page
      {request(0, 3), 233, 300},
      {request(0, 7), 99, 128},        // 300 / 7 held a little low
      {scale30, 70, 90},
      {tiny, 1, 1},                    // never below one pixel
      {sized(50, 40), 50, 40},
      {segment(request(0, 2), GRect(3, 4, 10, 20)), 350, 450},
  };
  for (const Case &c : cases) {
    GRect all, seg;
    YaloRender::output_rect(*page, c.req, all, seg);
    EXPECT_EQ(str(all), str(GRect(0, 0, c.w, c.h)));
    // Without a segment the part is the whole output; with one, the request's rectangle comes back
    // and the whole output keeps its size.
    EXPECT_EQ(str(seg), str(c.req.segment_given ? c.req.segment : all));
  }
  GRect all, seg;
  YaloRequest huge;
  // About 2.3e12 pixels across, far more than a 32-bit int can hold.
  huge.scale = 1e12;
  expect_thrown([&] { YaloRender::output_rect(*page, huge, all, seg); }, driver_file,
                "Requested output size is too large", 180);
  YaloRequest capped;
  // The default output has 233 * 300 = 69900 pixels, well over this cap.
  capped.max_default_pixels = 1000;
  expect_thrown([&] { YaloRender::output_rect(*page, capped, all, seg); }, driver_file,
                "Output at the default scale is too large (choose -scale, -size or -N)", 181);
  capped.reduction = 1;  // asked for explicitly, it is made
  YaloRender::output_rect(*page, capped, all, seg);

  // Nothing but an annotation: no INFO record, so nothing to render.
  IFFWriter w;
  w.open_chunk("FORM:YALO");
  w.put_chunk("ANTa", Bytes{'x'});
  w.close_chunk();
  GP<YaloImage> bare = new YaloImage();
  // Decoding and measuring are both inside the lambda, so the error may come from either.
  expect_thrown(
      [&] {
        bare = decode(w.bytes());
        YaloRender::output_rect(*bare, YaloRequest(), all, seg);
      },
      "..\\source\\YaloImage.cpp", "YaloDecoder:: Corrupted file (Does not start with INFO chunk)",
      743);
  // A mode the page has no layer for.
  EXPECT_EQ(render_pnm(*pages().bilevel, request('b')), "nothing");
}

// Rows into a caller's buffer are the PNM file's rows, at the caller's stride.
TEST(YaloRender, BufferSinkRows) {
  const YaloImage &page = *pages().compound;
  // One request for each row layout: three bytes a pixel, packed bits, and one byte a pixel for a
  // reduced mask.
  for (const YaloRequest &req : {request(0, 3), request('s', 1), request('s', 3)}) {
    const std::string pnm = render_pnm(page, req);
    GRect all, seg;
    YaloRender::output_rect(page, req, all, seg);
    // For the 600 by 900 page this gives 3 * 200 = 600 bytes for the page at reduction 3, 607 / 8
    // = 75 for the packed mask and 200 for the reduced mask.
    const size_t row_bytes = req.mode == 's' && req.reduction == 1 ? size_t(seg.width() + 7) / 8
                             : req.mode == 's'                     ? size_t(seg.width())
                                                                   : 3 * size_t(seg.width());
    // The 5 spare bytes make the stride differ from the row length, so rows laid end to end would
    // fail the comparison.
    const size_t stride = row_bytes + 5, rows = size_t(seg.height());
    std::vector<unsigned char> buffer(stride * rows, 0xAA);
    BufferSink sink(buffer.data(), buffer.size(), stride);
    YaloRender::render(page, req, sink);
    // Counting back from the end skips the header without having to parse it.
    const std::string body = pnm.substr(pnm.size() - row_bytes * rows);
    for (size_t y = 0; y < rows; y++) {
      ASSERT_EQ(std::string(buffer.begin() + long(y * stride),
                            buffer.begin() + long(y * stride + row_bytes)),
                body.substr(y * row_bytes, row_bytes))
          << y;
      EXPECT_EQ(buffer[y * stride + row_bytes], 0xAA);  // the padding is left alone
    }
    // The last row needs no padding, so stride * (rows - 1) + row_bytes would hold the image, and
    // this is one byte less. Building the sink is outside the check: the error must come from
    // render().
    std::vector<unsigned char> small(stride * (rows - 1) + row_bytes - 1);
    BufferSink short_sink(small.data(), small.size(), stride);
    EXPECT_THROW(YaloRender::render(page, req, short_sink), GException);
  }
}

// Threads change nothing in the bytes, on either road a large image takes.
TEST(YaloRender, ThreadsGiveTheSameBytes) {
  // 1280 * 900 is 1152000, a little above the 1 << 20 at which use_threads() below starts to say
  // yes.
  GP<YaloImage> photo = decode(photo_file(iw_chunks(*picture(1280, 900), {60, 30}), false));
  GP<YaloImage> gray = decode(photo_file(iw_chunks(*picture(1280, 900), {60}, true), true));
  for (const GP<YaloImage> &page : {photo, gray}) {
    for (const YaloRequest &req : {request(0), request('b', 1), request(0, 2)}) {
      YaloRequest one = req, many = req;
      many.threads = 4;
      EXPECT_EQ(render_pnm(*page, one), render_pnm(*page, many));
    }
  }
  // Threads need both more than one thread and a size of at least 1 << 20: the limit itself is
  // enough, while one less is refused even with 8 threads.
  EXPECT_TRUE(YaloRender::use_threads(2, size_t(1) << 20));
  EXPECT_FALSE(YaloRender::use_threads(1, size_t(1) << 24));
  EXPECT_FALSE(YaloRender::use_threads(8, (size_t(1) << 20) - 1));
}

// The writer's thread takes no more memory: its two blocks together are as
// large as the one block written at once, and the rows still arrive whole.
TEST(YaloRender, ThreadedSinkHoldsOneBlock) {
  YaloRaster raster;
  raster.width = 2550;
  raster.height = 3300;
  // Index 0 is the pass without threads, index 1 the one with 4.
  size_t held[2] = {0, 0};
  std::string written[2];
  for (int threads : {0, 4}) {
    // Made before the stream and the sink so that it is in place when they allocate, and anew in
    // each pass so that the peaks stay apart.
    GOS::MemoryLimit limit(size_t(1) << 30);
    MemoryByteStream out;
    PnmSink sink([&]() -> ByteStream & { return out; }, threads);
    sink.start(raster);
    // Each row is filled with its own number modulo 256, so neighbouring rows that were swapped or
    // lost would show in the output.
    for (int y = 0; y < raster.height; y++)
      std::memset(sink.row(y), y & 255, raster.row_bytes());
    // Must come before the stream is read, since rows may still be waiting in a block.
    sink.finish();
    // Taken before the output is copied out, so the copy cannot add to the peak.
    held[threads > 0] = limit.peak();
    written[threads > 0].resize(size_t(out.get_size()));
    out.seek(0);
    out.read_fully(&written[threads > 0][0], written[threads > 0].size());
  }
  // Guards the next check, which would pass emptily if nothing had been counted.
  EXPECT_GT(held[0], size_t(0));
  EXPECT_LE(held[1], held[0]);
  EXPECT_EQ(written[0], written[1]);
}

}  // namespace
