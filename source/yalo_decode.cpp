// The C interface's decoding half: a decoder handle over YaloImage, fed from
// memory, from a read callback or piece by piece, rendering through
// YaloRender into a caller's buffer.
#include "yalo/yalo.h"

#include <cstdint>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "ByteStream.h"
#include "GException.h"
#include "GOS.h"
#include "YaloImage.h"
#include "YaloRender.h"
#include "yalo_status.h"

static const char unit_file[] = "..\\source\\yalo_decode.cpp";

struct yalo_decoder {
  yalo_limits limits;
  YaloError error;
  GP<YaloImage> page;
  std::string description;
  // Incremental decoding: the bytes so far, how many of them are whole
  // chunks, and how many chunks those are.
  std::vector<unsigned char> bytes;
  size_t decoded_bytes = 0;
  int chunks = 0;
  bool feeding = false;
  bool complete = false;
};

// ---- Version, statuses, limits

int yalo_version(void) { return YALO_VERSION; }

const char *yalo_version_string(void) { return "0.2.0"; }

const char *yalo_status_name(yalo_status status) {
  switch (status) {
  case YALO_OK:
    return "success";
  case YALO_ERROR_ARGUMENT:
    return "invalid argument";
  case YALO_ERROR_FORMAT:
    return "format error";
  case YALO_ERROR_LIMIT:
    return "limit exceeded";
  case YALO_ERROR_MEMORY:
    return "out of memory";
  case YALO_ERROR_IO:
    return "read error";
  case YALO_ERROR_NEED_MORE_DATA:
    return "more data needed";
  case YALO_ERROR_NOTHING:
    return "nothing to render";
  case YALO_ERROR_STATE:
    return "call out of order";
  }
  return "unknown status";
}

void yalo_limits_init(yalo_limits *limits) {
  if (!limits)
    return;
  limits->max_pixels = 0;
  limits->max_memory = 0;
  limits->threads = 0;
}

void yalo_request_init(yalo_request *request) {
  if (!request)
    return;
  std::memset(request, 0, sizeof *request);
  request->mode = YALO_MODE_PAGE;
  request->format = YALO_FORMAT_AUTO;
}

void yalo_free(void *data) { std::free(data); }

// ---- Handles

yalo_status yalo_decoder_create(yalo_decoder **decoder) {
  if (!decoder)
    return YALO_ERROR_ARGUMENT;
  *decoder = new (std::nothrow) yalo_decoder();
  if (!*decoder)
    return YALO_ERROR_MEMORY;
  yalo_limits_init(&(*decoder)->limits);
  return YALO_OK;
}

void yalo_decoder_destroy(yalo_decoder *decoder) { delete decoder; }

yalo_status yalo_decoder_set_limits(yalo_decoder *decoder, const yalo_limits *limits) {
  if (!decoder)
    return YALO_ERROR_ARGUMENT;
  decoder->error.clear();
  if (!limits || !(limits->max_pixels >= 0) || limits->threads < 0)
    return decoder->error.set(YALO_ERROR_ARGUMENT, "Invalid limits", unit_file, __LINE__);
  decoder->limits = *limits;
  return YALO_OK;
}

const char *yalo_decoder_error_message(const yalo_decoder *decoder) {
  return decoder ? decoder->error.message.c_str() : "";
}

const char *yalo_decoder_error_location(const yalo_decoder *decoder) {
  return decoder ? decoder->error.location.c_str() : "";
}

// ---- Decoding

namespace {

// Pulls bytes from a caller's read function; a failed read is remembered so
// that it is reported as one and not as a file cut short.
class CallbackByteStream : public ByteStream {
public:
  CallbackByteStream(yalo_read_function fn, void *user) : fn(fn), user(user) {}
  size_t read(void *buffer, size_t n) override {
    if (failed || ended || !n)
      return 0;
    const long got = fn(user, buffer, n);
    if (got < 0) {
      failed = true;
      G_THROW_AT("The read function failed", unit_file, __LINE__);
    }
    if (got == 0)
      ended = true;
    const size_t bytes = size_t(got) > n ? n : size_t(got);
    position += bytes;
    return bytes;
  }
  size_t write(const void *, size_t) override { return 0; }
  int tell() override { return int(position); }
  bool failed = false;

private:
  yalo_read_function fn;
  void *user;
  bool ended = false;
  size_t position = 0;
};

// Decodes stream into a new page under the caller's memory limit, if any:
// decoding holds what the file codes, which the converter does not limit.
yalo_status decode_into(yalo_decoder &d, ByteStream &stream, const bool *read_failed) {
  d.error.clear();
  d.page = nullptr;
  d.description.clear();
  try {
    GP<YaloImage> page = new YaloImage();
    if (d.limits.max_memory) {
      GOS::MemoryLimit limit(d.limits.max_memory);
      page->decode(stream);
    } else {
      page->decode(stream);
    }
    d.page = page;
    return YALO_OK;
  } catch (const GException &exc) {
    if (read_failed && *read_failed)
      return d.error.set(YALO_ERROR_IO, exc);
    return d.error.set(yalo_classify(exc, YALO_ERROR_FORMAT), exc);
  } catch (const std::bad_alloc &) {
    return d.error.set(YALO_ERROR_MEMORY, GException::outofmemory, nullptr, 0);
  } catch (...) {
    return d.error.set(YALO_ERROR_FORMAT, "Unexpected failure while decoding", unit_file, __LINE__);
  }
}

uint32_t be32(const unsigned char *p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

// Counts the whole chunks of a file's form in bytes[0, n): how many, and
// where the last one ends (0 when there is none).
void whole_chunks(const unsigned char *bytes, size_t n, int &count, size_t &end) {
  count = 0;
  end = 0;
  // Magic, "FORM", its length and its type.
  if (n < 16)
    return;
  const size_t form_end = 12 + size_t(be32(bytes + 8));
  size_t at = 16;
  while (at + 8 <= n && at + 8 <= form_end) {
    const size_t length = be32(bytes + at + 4);
    const size_t next = at + 8 + length + (length & 1);
    if (at + 8 + length > n)
      break;
    count++;
    end = next < n ? next : n;
    if (end > form_end)
      end = form_end;
    at = next;
  }
}

} // namespace

yalo_status yalo_decode_memory(yalo_decoder *decoder, const void *data, size_t size) {
  if (!decoder)
    return YALO_ERROR_ARGUMENT;
  if (!data && size)
    return decoder->error.set(YALO_ERROR_ARGUMENT, "No data", unit_file, __LINE__);
  if (size > size_t(INT32_MAX))
    return decoder->error.set(YALO_ERROR_LIMIT, "The file is larger than 2 GiB", unit_file, __LINE__);
  decoder->feeding = false;
  decoder->bytes.clear();
  decoder->decoded_bytes = 0;
  StaticByteStream in(data, int(size));
  const yalo_status status = decode_into(*decoder, in, nullptr);
  size_t end;
  whole_chunks(static_cast<const unsigned char *>(data), size, decoder->chunks, end);
  decoder->complete = status == YALO_OK;
  return status;
}

yalo_status yalo_decode_callback(yalo_decoder *decoder, yalo_read_function read, void *user) {
  if (!decoder)
    return YALO_ERROR_ARGUMENT;
  if (!read)
    return decoder->error.set(YALO_ERROR_ARGUMENT, "No read function", unit_file, __LINE__);
  decoder->feeding = false;
  decoder->bytes.clear();
  decoder->decoded_bytes = 0;
  decoder->chunks = 0;
  CallbackByteStream in(read, user);
  const yalo_status status = decode_into(*decoder, in, &in.failed);
  decoder->complete = status == YALO_OK;
  return status;
}

// Decodes the whole chunks fed so far as a file of their own: the form's
// length is cut to them, so that the decoder sees a complete file.
static yalo_status decode_prefix(yalo_decoder &d) {
  int count;
  size_t end;
  whole_chunks(d.bytes.data(), d.bytes.size(), count, end);
  if (!count || end <= d.decoded_bytes)
    return d.page ? YALO_OK : YALO_ERROR_NEED_MORE_DATA;
  std::vector<unsigned char> prefix(d.bytes.begin(), d.bytes.begin() + long(end));
  const uint32_t form = uint32_t(end - 12);
  prefix[8] = uint8_t(form >> 24), prefix[9] = uint8_t(form >> 16);
  prefix[10] = uint8_t(form >> 8), prefix[11] = uint8_t(form);
  StaticByteStream in(prefix.data(), int(prefix.size()));
  const yalo_status status = decode_into(d, in, nullptr);
  d.decoded_bytes = end;
  d.chunks = count;
  return status;
}

yalo_status yalo_decoder_feed(yalo_decoder *decoder, const void *data, size_t size) {
  if (!decoder)
    return YALO_ERROR_ARGUMENT;
  decoder->error.clear();
  if (!data && size)
    return decoder->error.set(YALO_ERROR_ARGUMENT, "No data", unit_file, __LINE__);
  if (decoder->complete && decoder->feeding)
    return decoder->error.set(YALO_ERROR_STATE, "The file has been finished", unit_file, __LINE__);
  if (!decoder->feeding) {
    decoder->feeding = true;
    decoder->complete = false;
    decoder->bytes.clear();
    decoder->decoded_bytes = 0;
    decoder->chunks = 0;
    decoder->page = nullptr;
    decoder->description.clear();
  }
  if (size > size_t(INT32_MAX) - decoder->bytes.size())
    return decoder->error.set(YALO_ERROR_LIMIT, "The file is larger than 2 GiB", unit_file, __LINE__);
  try {
    const unsigned char *p = static_cast<const unsigned char *>(data);
    decoder->bytes.insert(decoder->bytes.end(), p, p + size);
  } catch (...) {
    return decoder->error.set(YALO_ERROR_MEMORY, GException::outofmemory, nullptr, 0);
  }
  // The magic and the form's header are checked as soon as they are here,
  // so that a stream that is no page is refused before it is all read.
  static const unsigned char magic[8] = {'Z', 'O', 'K', 'R', 'F', 'O', 'R', 'M'};
  const size_t have = decoder->bytes.size() < 8 ? decoder->bytes.size() : 8;
  if (std::memcmp(decoder->bytes.data(), magic, have) != 0) {
    StaticByteStream in(decoder->bytes.data(), int(decoder->bytes.size()));
    const yalo_status status = decode_into(*decoder, in, nullptr);
    if (status != YALO_OK)
      return status;
  }
  return decode_prefix(*decoder);
}

yalo_status yalo_decoder_finish(yalo_decoder *decoder) {
  if (!decoder)
    return YALO_ERROR_ARGUMENT;
  if (!decoder->feeding)
    return decoder->error.set(YALO_ERROR_STATE, "Nothing was fed", unit_file, __LINE__);
  if (decoder->complete)
    return YALO_OK;
  StaticByteStream in(decoder->bytes.data(), int(decoder->bytes.size()));
  const yalo_status status = decode_into(*decoder, in, nullptr);
  size_t end;
  whole_chunks(decoder->bytes.data(), decoder->bytes.size(), decoder->chunks, end);
  decoder->decoded_bytes = decoder->bytes.size();
  decoder->complete = true;
  return status;
}

// ---- Page information

static yalo_status need_page(yalo_decoder *decoder) {
  if (!decoder)
    return YALO_ERROR_ARGUMENT;
  if (decoder->page)
    return YALO_OK;
  if (decoder->feeding && !decoder->complete && decoder->error.status == YALO_OK)
    return decoder->error.set(YALO_ERROR_NEED_MORE_DATA, "No complete chunk has arrived yet",
                              unit_file, __LINE__);
  if (decoder->error.status != YALO_OK)
    return decoder->error.status;
  return decoder->error.set(YALO_ERROR_STATE, "Nothing has been decoded", unit_file, __LINE__);
}

yalo_status yalo_decoder_info(yalo_decoder *decoder, yalo_info *info) {
  const yalo_status status = need_page(decoder);
  if (status != YALO_OK)
    return status;
  if (!info)
    return decoder->error.set(YALO_ERROR_ARGUMENT, "No info record", unit_file, __LINE__);
  const YaloImage &page = *decoder->page;
  std::memset(info, 0, sizeof *info);
  info->kind = page.is_legal_compound() ? YALO_KIND_COMPOUND
               : page.is_legal_photo()  ? YALO_KIND_PHOTO
               : page.is_legal_bilevel() ? YALO_KIND_BILEVEL
                                         : YALO_KIND_MALFORMED;
  if (GP<YaloInfo> in = page.get_info()) {
    info->width = in->width;
    info->height = in->height;
    info->dpi = in->dpi;
    info->gamma = in->gamma;
    info->version = in->version;
  }
  info->layers = (page.get_fgjb() ? YALO_LAYER_MASK : 0u) |
                 (page.get_fg44() ? YALO_LAYER_FOREGROUND : 0u) |
                 (page.get_bg44() ? YALO_LAYER_BACKGROUND : 0u);
  info->chunks = decoder->chunks;
  info->complete = decoder->complete;
  return YALO_OK;
}

const char *yalo_decoder_description(yalo_decoder *decoder) {
  if (need_page(decoder) != YALO_OK)
    return "";
  try {
    decoder->description = decoder->page->get_long_description().c_str();
  } catch (...) {
    decoder->description.clear();
  }
  return decoder->description.c_str();
}

// ---- Rendering

namespace {

size_t bytes_per_row(yalo_format format, int width) {
  const size_t w = size_t(width);
  switch (format) {
  case YALO_FORMAT_BILEVEL:
    return (w + 7) / 8;
  case YALO_FORMAT_GRAY8:
    return w;
  case YALO_FORMAT_RGBA8:
    return 4 * w;
  default:
    return 3 * w;
  }
}

yalo_format native_format(const YaloRaster &raster) {
  return raster.kind == YaloRaster::BILEVEL ? YALO_FORMAT_BILEVEL
         : raster.kind == YaloRaster::GRAY  ? YALO_FORMAT_GRAY8
                                            : YALO_FORMAT_RGB8;
}

// The converter's request for a caller's: the segment is counted from the
// top here and from the bottom there.
YaloRequest make_request(const yalo_decoder &d, const yalo_request &r, GRect &all, GRect &segment) {
  YaloRequest req;
  static const int modes[] = {YaloRequest::PAGE, YaloRequest::MASK, YaloRequest::FOREGROUND,
                              YaloRequest::BACKGROUND};
  if (int(r.mode) < 0 || int(r.mode) > 3)
    G_THROW_AT("Unknown rendering mode", unit_file, __LINE__);
  req.mode = modes[r.mode];
  const int scalings = (r.scale > 0) + (r.reduction > 0) + (r.width > 0 && r.height > 0);
  if (scalings > 1)
    G_THROW_AT("Duplicate scaling specification", unit_file, __LINE__);
  if (r.scale > 0)
    req.scale = r.scale;
  if (r.reduction > 0)
    req.reduction = r.reduction;
  if (r.width > 0 && r.height > 0) {
    req.size_given = true;
    req.width = r.width;
    req.height = r.height;
  }
  req.threads = d.limits.threads;
  req.max_pixels = d.limits.max_pixels;
  req.max_memory = d.limits.max_memory;
  YaloRender::output_rect(*d.page, req, all, segment);
  if (r.segment_width > 0 && r.segment_height > 0) {
    if (r.segment_x < 0 || r.segment_y < 0 || r.segment_x > all.width() - r.segment_width ||
        r.segment_y > all.height() - r.segment_height)
      G_THROW_AT("The segment is not inside the image", unit_file, __LINE__);
    req.segment_given = true;
    const int ymin = all.height() - r.segment_y - r.segment_height;
    req.segment = GRect(r.segment_x, ymin, r.segment_width, r.segment_height);
    YaloRender::output_rect(*d.page, req, all, segment);
  }
  return req;
}

// What a rendering hands the caller, and what it becomes in its format.
struct Shape {
  YaloRaster raster;
  yalo_image image;
};

// Widens or narrows one row from the converter's form to the caller's, in
// place when the caller's row is the wider one (made from the right).
void convert_row(const YaloRaster &raster, const unsigned char *in, unsigned char *out,
                 yalo_format format) {
  const int w = raster.width;
  if (raster.kind == YaloRaster::BILEVEL) {
    // 1 is black.
    for (int x = w - 1; x >= 0; x--) {
      const unsigned char v = (in[x >> 3] >> (7 - (x & 7))) & 1 ? 0 : 255;
      if (format == YALO_FORMAT_GRAY8) {
        out[x] = v;
      } else {
        const int n = format == YALO_FORMAT_RGBA8 ? 4 : 3;
        unsigned char *p = out + size_t(x) * n;
        p[0] = p[1] = p[2] = v;
        if (n == 4)
          p[3] = 255;
      }
    }
  } else if (raster.kind == YaloRaster::GRAY) {
    const int m = raster.grays - 1;
    for (int x = w - 1; x >= 0; x--) {
      const unsigned char v = m == 255 ? in[x] : (unsigned char)((in[x] * 255 + m / 2) / m);
      if (format == YALO_FORMAT_GRAY8) {
        out[x] = v;
      } else {
        const int n = format == YALO_FORMAT_RGBA8 ? 4 : 3;
        unsigned char *p = out + size_t(x) * n;
        p[0] = p[1] = p[2] = v;
        if (n == 4)
          p[3] = 255;
      }
    }
  } else if (format == YALO_FORMAT_RGBA8) {
    for (int x = w - 1; x >= 0; x--) {
      const unsigned char r = in[3 * x], g = in[3 * x + 1], b = in[3 * x + 2];
      unsigned char *p = out + size_t(x) * 4;
      p[0] = r, p[1] = g, p[2] = b, p[3] = 255;
    }
  } else {
    // GRAY8 of colour: the usual luma weights, rounded.
    for (int x = 0; x < w; x++) {
      const unsigned char *p = in + size_t(x) * 3;
      out[x] = (unsigned char)((77 * p[0] + 150 * p[1] + 29 * p[2] + 128) >> 8);
    }
  }
}

// The converter's rows go into the caller's buffer at the caller's stride;
// rows in another format are converted as each next row is asked for, so
// that every row is complete when it is converted.
class CallerSink : public YaloSink {
public:
  CallerSink(unsigned char *buffer, size_t size, size_t stride, yalo_format format)
      : buffer(buffer), size(size), stride(stride), format(format) {}
  void start(const YaloRaster &r) override {
    raster = r;
    const yalo_format native = native_format(r);
    if (format == YALO_FORMAT_AUTO)
      format = native;
    if (format == YALO_FORMAT_BILEVEL && native != YALO_FORMAT_BILEVEL)
      G_THROW_AT("Only a bilevel image can be given as packed bits", unit_file, __LINE__);
    converting = format != native || (native == YALO_FORMAT_GRAY8 && r.grays != 256 && asked_gray8);
    const size_t need = bytes_per_row(format, r.width);
    const size_t rows = size_t(r.height > 0 ? r.height : 0);
    if (stride < need || size < need || (rows && (size - need) / stride < rows - 1))
      G_THROW_AT("The output buffer is too small for the image", unit_file, __LINE__);
    // The converter's row is made in place when it is no wider than the
    // caller's; colour to gray is made beside it.
    in_place = r.row_bytes() <= need;
    if (converting && !in_place)
      scratch.resize(r.row_bytes());
  }
  unsigned char *row(int y) override {
    flush();
    pending = y;
    if (converting && !in_place)
      return scratch.data();
    return buffer + size_t(y) * stride;
  }
  void finish() override { flush(); }
  bool asked_gray8 = false;

private:
  void flush() {
    if (pending < 0 || !converting)
      return;
    unsigned char *out = buffer + size_t(pending) * stride;
    convert_row(raster, in_place ? out : scratch.data(), out, format);
    pending = -1;
  }

  unsigned char *buffer;
  size_t size, stride;
  yalo_format format;
  YaloRaster raster;
  bool converting = false, in_place = true;
  int pending = -1;
  std::vector<unsigned char> scratch;
};

// What the rendering would make, found without making it: the converter's
// raster kind follows the page and the mode.
class ShapeSink : public YaloSink {
public:
  void start(const YaloRaster &r) override {
    raster = r;
    throw Found();
  }
  unsigned char *row(int) override { return nullptr; }
  void finish() override {}
  struct Found {};
  YaloRaster raster;
};

yalo_status describe(yalo_decoder &d, const yalo_request &r, const YaloRaster &raster,
                     yalo_image *image) {
  yalo_format format = r.format == YALO_FORMAT_AUTO ? native_format(raster) : r.format;
  if (int(format) < 0 || int(format) > 4)
    return d.error.set(YALO_ERROR_ARGUMENT, "Unknown pixel format", unit_file, __LINE__);
  if (format == YALO_FORMAT_BILEVEL && raster.kind != YaloRaster::BILEVEL)
    return d.error.set(YALO_ERROR_ARGUMENT, "Only a bilevel image can be given as packed bits",
                       unit_file, __LINE__);
  if (image) {
    image->width = raster.width;
    image->height = raster.height;
    image->format = format;
    image->maxval = r.format == YALO_FORMAT_AUTO && raster.kind == YaloRaster::GRAY
                        ? raster.grays - 1
                        : 255;
    image->min_stride = bytes_per_row(format, raster.width);
  }
  return YALO_OK;
}

} // namespace

// Runs a rendering and turns what it throws into a status.
template <class Work> static yalo_status guarded(yalo_decoder &d, Work work) {
  try {
    return work();
  } catch (const GException &exc) {
    return d.error.set(yalo_classify(exc, YALO_ERROR_FORMAT), exc);
  } catch (const std::bad_alloc &) {
    return d.error.set(YALO_ERROR_MEMORY, GException::outofmemory, nullptr, 0);
  } catch (...) {
    return d.error.set(YALO_ERROR_ARGUMENT, "Unexpected failure while rendering", unit_file,
                       __LINE__);
  }
}

yalo_status yalo_render_info(yalo_decoder *decoder, const yalo_request *request,
                             yalo_image *image) {
  yalo_status status = need_page(decoder);
  if (status != YALO_OK)
    return status;
  decoder->error.clear();
  if (!request)
    return decoder->error.set(YALO_ERROR_ARGUMENT, "No request", unit_file, __LINE__);
  return guarded(*decoder, [&]() {
    GRect all, segment;
    YaloRequest req = make_request(*decoder, *request, all, segment);
    ShapeSink sink;
    try {
      if (!YaloRender::render(*decoder->page, req, sink))
        return decoder->error.set(YALO_ERROR_NOTHING, "Cannot render the requested image",
                                  "..\\source\\yalotopnm.cpp", 211);
    } catch (const ShapeSink::Found &) {
    }
    return describe(*decoder, *request, sink.raster, image);
  });
}

yalo_status yalo_render(yalo_decoder *decoder, const yalo_request *request, void *buffer,
                        size_t size, size_t stride, yalo_image *image) {
  yalo_status status = need_page(decoder);
  if (status != YALO_OK)
    return status;
  decoder->error.clear();
  if (!request)
    return decoder->error.set(YALO_ERROR_ARGUMENT, "No request", unit_file, __LINE__);
  if (!buffer)
    return decoder->error.set(YALO_ERROR_ARGUMENT, "No buffer", unit_file, __LINE__);
  if (int(request->format) < 0 || int(request->format) > 4)
    return decoder->error.set(YALO_ERROR_ARGUMENT, "Unknown pixel format", unit_file, __LINE__);
  return guarded(*decoder, [&]() {
    GRect all, segment;
    YaloRequest req = make_request(*decoder, *request, all, segment);
    CallerSink sink(static_cast<unsigned char *>(buffer), size, stride, request->format);
    sink.asked_gray8 = request->format == YALO_FORMAT_GRAY8;
    YaloRaster made;
    struct Recorder : YaloSink {
      CallerSink &to;
      YaloRaster &made;
      Recorder(CallerSink &to, YaloRaster &made) : to(to), made(made) {}
      void start(const YaloRaster &r) override {
        made = r;
        to.start(r);
      }
      unsigned char *row(int y) override { return to.row(y); }
      void finish() override { to.finish(); }
    } recorder(sink, made);
    if (!YaloRender::render(*decoder->page, req, recorder))
      return decoder->error.set(YALO_ERROR_NOTHING, "Cannot render the requested image",
                                "..\\source\\yalotopnm.cpp", 211);
    return describe(*decoder, *request, made, image);
  });
}
