// The work each fuzz target does with one input. The hostile-input test runs
// the same functions, so every input kept in fuzz/regressions replays in the
// ordinary test suite exactly as the fuzzer saw it.
//
// Every function lets a GException through to its caller and nothing else is
// expected: any other exception, a crash, a leak or a sanitizer report is a
// finding. The work runs under the decoder's own limits, set low enough that
// the fuzzer spends its time on parsing rather than on the legitimate cost of
// enormous images; memory beyond them (the fuzzer's -rss_limit_mb) is a
// finding too.
#ifndef FUZZHARNESS_H
#define FUZZHARNESS_H

#include <cstddef>
#include <algorithm>
#include <cstdint>
#include <vector>

#include "ByteStream.h"
#include "GBitmap.h"
#include "GException.h"
#include "GOS.h"
#include "GPixmap.h"
#include "GRect.h"
#include "GSmartPointer.h"
#include "GString.h"
#include "IFFByteStream.h"
#include "IWImage.h"
#include "JB2Image.h"
#include "YaloImage.h"
#include "YaloRender.h"
#include "yalo/yalo.h"
#include "yalo_request.h"

namespace fuzz {

// The limits: what a decoded image may hold, what one rendering of a bare
// layer may hold, and the largest image rendered. A page renders under the
// converter's own memory limit, so that it fails where the converter does.
const size_t max_decode_memory = size_t(256) << 20;
const size_t max_render_memory = size_t(64) << 20;
const double max_render_pixels = double(1 << 16);

// ---- IFF: open every chunk at every depth, read part of the simple ones.

inline void walk_iff_level(IFFByteStream &iff, int depth, int &budget) {
  GString id;
  while (budget-- > 0 && iff.get_chunk(id)) {
    if (id.length() > 4 && depth < 32) {
      walk_iff_level(iff, depth + 1, budget);
    } else {
      unsigned char buffer[64];
      iff.read(buffer, sizeof(buffer));
      iff.read(buffer, 1);
    }
    (void)iff.tell();
    iff.close_chunk();
  }
}

inline void walk_iff(const uint8_t *data, size_t size) {
  StaticByteStream in(data, int(size));
  IFFByteStream iff(in);
  int budget = 100000;
  walk_iff_level(iff, 0, budget);
}

// ---- JB2: decode a bare stream, then render the page at a few reductions.

inline void check_jb2_model(const JB2Image &jb2) {
  for (int i = 0; i < jb2.get_blit_count(); i++) {
    int s = jb2.get_blit(i).shape_index;
    if (s < 0 || s >= jb2.get_shape_count())
      __builtin_trap(); // a decoded image never names a shape it lacks
  }
  for (int i = 0; i < jb2.get_shape_count(); i++)
    if (!jb2.get_shapes().has_bits(i))
      __builtin_trap();
}

inline void render_jb2(const JB2Image &jb2) {
  long long w = jb2.get_width(), h = jb2.get_height();
  if (w <= 0 || h <= 0)
    return;
  static const int reductions[] = {1, 2, 3, 15};
  for (int s : reductions) {
    GRect all(0, 0, int((w + s - 1) / s), int((h + s - 1) / s));
    if (double(all.width()) * all.height() > max_render_pixels)
      continue;
    GOS::MemoryLimit limit(max_render_memory);
    GP<GBitmap> bm = jb2.get_bitmap(all, s, s == 2 ? 4 : 1);
    if (!bm || bm->rows() != unsigned(all.height()) || bm->columns() != unsigned(all.width()))
      __builtin_trap();
  }
  // A window across the middle, where clipping of every shape is exercised.
  GRect mid(int(w / 4), int(h / 4), int(w / 2) + 1, int(h / 2) + 1);
  if (mid.xmax <= w && mid.ymax <= h && double(mid.width()) * mid.height() <= max_render_pixels) {
    GOS::MemoryLimit limit(max_render_memory);
    jb2.get_bitmap(mid, 1, 8);
  }
}

inline void decode_jb2(const uint8_t *data, size_t size) {
  StaticByteStream in(data, int(size));
  GP<JB2Image> jb2 = new JB2Image();
  try {
    GOS::MemoryLimit limit(max_decode_memory);
    jb2->decode(in);
  } catch (const GException &) {
    // What was decoded before the error stays and must still be sound.
    check_jb2_model(*jb2);
    throw;
  }
  check_jb2_model(*jb2);
  (void)jb2->memory_usage();
  render_jb2(*jb2);
}

// ---- IW44: a sequence of chunks, each written as a two-byte big-endian
// length and that many bytes (the last one may be cut short).

inline std::vector<std::vector<uint8_t>> split_chunks(const uint8_t *data, size_t size) {
  std::vector<std::vector<uint8_t>> chunks;
  size_t at = 0;
  while (at + 2 <= size && chunks.size() < 64) {
    size_t n = size_t(data[at]) << 8 | data[at + 1];
    at += 2;
    if (n > size - at)
      n = size - at;
    chunks.emplace_back(data + at, data + at + n);
    at += n;
  }
  return chunks;
}

// Each input renders at two of the six reductions, chosen by its last byte,
// which the fuzzer can change like any other: every reduction of every
// image still gets tried, at a third of the cost an input had when it
// rendered them all.
inline void render_iw44(IWPixmap &iw, unsigned choice) {
  long long w = iw.get_width(), h = iw.get_height();
  if (w <= 0 || h <= 0)
    return;
  GOS::MemoryLimit limit(max_render_memory);
  if (choice & 0x80 && double(w) * h <= max_render_pixels)
    iw.get_pixmap();
  static const int factors[] = {1, 2, 4, 8, 16, 32};
  for (int k = 0; k < 6; k++) {
    if (k != int(choice % 6) && k != int(choice / 6 % 6))
      continue;
    const int s = factors[k];
    GRect all(0, 0, int((w + s - 1) / s), int((h + s - 1) / s));
    if (double(all.width()) * all.height() > max_render_pixels)
      continue;
    GP<GPixmap> pm = iw.get_pixmap(s, all);
    if (!pm || pm->rows() != unsigned(all.height()) || pm->columns() != unsigned(all.width()))
      __builtin_trap();
    // A small window off the origin: the partial reconstruction's edges.
    GRect part(all.width() / 3, all.height() / 3, all.width() / 3 + 1, all.height() / 3 + 1);
    iw.get_pixmap(s, part);
  }
}

inline void decode_iw44(const uint8_t *data, size_t size) {
  std::vector<std::vector<uint8_t>> chunks = split_chunks(data, size);
  if (chunks.empty())
    return;
  GP<IWPixmap> iw = new IWPixmap();
  try {
    GOS::MemoryLimit limit(max_decode_memory);
    for (const std::vector<uint8_t> &c : chunks) {
      StaticByteStream in(c.data(), int(c.size()));
      iw->decode_chunk(in);
    }
  } catch (const GException &) {
    // A failed chunk keeps what came before it; that must still render.
    iw->close_codec();
    render_iw44(*iw, data[size - 1]);
    throw;
  }
  (void)iw->memory_usage();
  render_iw44(*iw, data[size - 1]);
  iw->close_codec();
  long long w = iw->get_width(), h = iw->get_height();
  if (w > 0 && double(w) * h <= 4 * max_render_pixels) {
    GOS::MemoryLimit limit(max_render_memory);
    iw->get_pixmap(2, GRect(0, 0, int(w + 1) / 2, int(h + 1) / 2));
  }
}

// ---- Pages: the converter's whole road, output into memory.

// What the command line asks for.
typedef YaloRequest Request;

// The result of one conversion: the PNM bytes, or nothing when the request
// was left out for its size (an error is thrown on instead).
struct Result {
  std::vector<unsigned char> pnm;
  long long rendered_area = 0;
};

inline std::vector<unsigned char> stream_bytes(MemoryByteStream &out) {
  std::vector<unsigned char> bytes(size_t(out.get_size()));
  out.seek(0);
  out.read_fully(bytes.data(), bytes.size());
  return bytes;
}

// Decoding, and what the driver asks of the page with -v.
inline GP<YaloImage> decode_page(ByteStream &in) {
  GP<YaloImage> page = new YaloImage();
  GOS::MemoryLimit limit(max_decode_memory);
  page->decode(in);
  (void)page->get_long_description();
  (void)page->memory_usage();
  return page;
}

inline GP<YaloImage> decode_page(const uint8_t *data, size_t size) {
  StaticByteStream in(data, int(size));
  return decode_page(in);
}

inline std::vector<unsigned char> render_bytes(const YaloImage &page, Request req) {
  MemoryByteStream out;
  PnmSink sink([&]() -> ByteStream & { return out; });
  req.max_pixels = max_render_pixels;
  if (!YaloRender::render(page, req, sink))
    G_THROW_AT("Cannot render the requested image", "..\\source\\yalotopnm.cpp", 211);
  return stream_bytes(out);
}

// Rendering and output for one request; throws what the driver would report.
inline Result render_page(const YaloImage &page, const Request &req) {
  Result result;
  GRect all, segment;
  YaloRender::output_rect(page, req, all, segment);
  result.pnm = render_bytes(page, req);
  result.rendered_area = (long long)segment.width() * segment.height();
  // What the streamed roads make must be the renderers' image, byte for byte.
  if (YaloRender::last_road() != YaloRender::PIXMAP &&
      YaloRender::last_road() != YaloRender::BITMAP) {
    Request whole = req;
    whole.streaming = false;
    std::vector<unsigned char> made;
    try {
      made = render_bytes(page, whole);
    } catch (const GException &) {
      // The image whole may need more memory than the limit allows.
      return result;
    }
    if (made != result.pnm)
      __builtin_trap();
  }
  return result;
}

// One conversion from bytes to PNM bytes, as the converter does it.
inline Result convert(const uint8_t *data, size_t size, const Request &req) {
  GP<YaloImage> page = decode_page(data, size);
  return render_page(*page, req);
}

// The requests a page is rendered with in the fuzzer: the default, full
// resolution, a size that needs resampling, a reduction with a segment, and
// the three single-layer modes.
inline std::vector<Request> standard_requests(const YaloImage &page) {
  std::vector<Request> reqs;
  GP<YaloInfo> info = page.get_info();
  int w = info ? info->width : 1, h = info ? info->height : 1;
  Request r;
  reqs.push_back(r);
  r.reduction = 1;
  r.segment_given = true;
  r.segment = GRect(w / 3, h / 3, w / 4 + 1, h / 4 + 1);
  reqs.push_back(r);
  r = Request();
  r.size_given = true;
  r.width = w / 5 + 3;
  r.height = h / 7 + 2;
  reqs.push_back(r);
  r = Request();
  r.reduction = 3;
  r.segment_given = true;
  r.segment = GRect(1, 1, (w + 2) / 3 - 1, (h + 2) / 3 - 1);
  reqs.push_back(r);
  for (int mode : {'b', 'f', 's'}) {
    r = Request();
    r.mode = mode;
    reqs.push_back(r);
  }
  return reqs;
}

// ---- The library's road: the same file through the C interface, whole and
// fed in pieces, must give the converter's rows for every request.

struct LibraryDecoder {
  yalo_decoder *d = nullptr;
  LibraryDecoder() {
    if (yalo_decoder_create(&d) != YALO_OK)
      __builtin_trap();
    yalo_limits limits;
    yalo_limits_init(&limits);
    limits.max_pixels = max_render_pixels;
    yalo_decoder_set_limits(d, &limits);
  }
  ~LibraryDecoder() { yalo_decoder_destroy(d); }
};

// The rows the library makes for req, or false with its status checked.
inline bool library_rows(yalo_decoder *d, const Request &req, std::vector<unsigned char> &rows) {
  const yalo_request r = yalo_request_of(req);
  struct Rows {
    std::vector<unsigned char> &bytes;
    size_t row = 0;
  } out{rows};
  rows.clear();
  yalo_row_sink sink = {};
  sink.user = &out;
  sink.start = [](void *user, const yalo_image *image) -> int {
    Rows &o = *static_cast<Rows *>(user);
    o.row = image->min_stride;
    o.bytes.resize(image->min_stride * size_t(image->height));
    return 0;
  };
  sink.row = [](void *user, int y) -> void * {
    Rows &o = *static_cast<Rows *>(user);
    return o.bytes.data() + size_t(y) * o.row;
  };
  const yalo_status status = yalo_render_rows(d, &r, &sink);
  if (status == YALO_OK)
    return true;
  // A failure is one of the documented kinds, with its message.
  if (status != YALO_ERROR_FORMAT && status != YALO_ERROR_LIMIT && status != YALO_ERROR_ARGUMENT &&
      status != YALO_ERROR_NOTHING && status != YALO_ERROR_MEMORY)
    __builtin_trap();
  if (!*yalo_decoder_error_message(d))
    __builtin_trap();
  return false;
}

inline void run_library(const uint8_t *data, size_t size, const YaloImage &page,
                        const std::vector<Request> &requests,
                        const std::vector<std::vector<unsigned char>> &pnms) {
  LibraryDecoder whole;
  if (yalo_decode_memory(whole.d, data, size) != YALO_OK)
    __builtin_trap(); // the converter decoded it
  yalo_info info;
  if (yalo_decoder_info(whole.d, &info) != YALO_OK || info.chunks != page.get_chunk_count())
    __builtin_trap();
  std::vector<unsigned char> rows;
  for (size_t i = 0; i < requests.size(); i++) {
    GOS::MemoryLimit limit(max_decode_memory);
    const bool made = library_rows(whole.d, requests[i], rows);
    const std::vector<unsigned char> &pnm = pnms[i];
    if (made != !pnm.empty())
      __builtin_trap();
    // The rows are the end of the converter's PNM file, after its header.
    if (made && (rows.size() > pnm.size() ||
                 !std::equal(rows.begin(), rows.end(), pnm.end() - long(rows.size()))))
      __builtin_trap();
  }
  // Fed in three pieces, each complete chunk renders as it arrives, and the
  // end is the whole file's page.
  LibraryDecoder fed;
  const size_t cuts[] = {size / 3, 2 * size / 3, size};
  size_t at = 0;
  for (size_t cut : cuts) {
    GOS::MemoryLimit limit(max_decode_memory);
    const yalo_status status = yalo_decoder_feed(fed.d, data + at, cut - at);
    at = cut;
    if (status == YALO_OK)
      library_rows(fed.d, requests[0], rows);
  }
  GOS::MemoryLimit limit(max_decode_memory);
  if (yalo_decoder_finish(fed.d) != YALO_OK)
    __builtin_trap();
  if (library_rows(fed.d, requests[0], rows) != !pnms[0].empty())
    __builtin_trap();
}

inline void run_page(const uint8_t *data, size_t size) {
  GP<YaloImage> page = decode_page(data, size);
  const std::vector<Request> requests = standard_requests(*page);
  std::vector<std::vector<unsigned char>> pnms;
  for (const Request &req : requests) {
    try {
      pnms.push_back(render_page(*page, req).pnm);
    } catch (const GException &) {
      // A request that cannot be met says so; the next one still runs.
      pnms.emplace_back();
    }
  }
  run_library(data, size, *page, requests, pnms);
}

} // namespace fuzz

#endif
