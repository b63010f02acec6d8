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
#include "yalo_request.h"
#include "yalo_status.h"

static const char unit_file[] = "..\\source\\yalo_decode.cpp";

struct yalo_decoder {
  yalo_limits limits;
  YaloError error;
  GP<YaloImage> page;
  std::string description;
  // Incremental decoding: the bytes so far, and how many of them the page
  // was decoded from.
  std::vector<unsigned char> bytes;
  size_t decoded_bytes = 0;
  bool feeding = false;
  bool complete = false;
  // The box of a view the page is decoded for (yalo_decoder_set_view).
  int view_width = 0, view_height = 0;
  // The last decoding failed and left no page, for this reason.
  bool decode_failed = false;
  YaloError decode_error;
};

// ---- Version, statuses, limits

int yalo_version(void) { return YALO_VERSION; }

#define YALO_TEXT_OF(x) #x
#define YALO_TEXT(x) YALO_TEXT_OF(x)
const char *yalo_version_string(void) {
  return YALO_TEXT(YALO_VERSION_MAJOR) "." YALO_TEXT(YALO_VERSION_MINOR) "." YALO_TEXT(
      YALO_VERSION_PATCH);
}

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
  case YALO_ERROR_CALLBACK:
    return "stopped by a callback";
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

yalo_status yalo_decoder_set_view(yalo_decoder *decoder, int width, int height) {
  if (!decoder)
    return YALO_ERROR_ARGUMENT;
  decoder->error.clear();
  if (width < 0 || height < 0 || (width == 0) != (height == 0))
    return decoder->error.set(YALO_ERROR_ARGUMENT, "Invalid view size", unit_file, __LINE__);
  decoder->view_width = width;
  decoder->view_height = height;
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
  CallbackByteStream(yalo_read_function fn, void *user, int (*seek_fn)(void *, long) = nullptr)
      : fn(fn), user(user), seek_fn(seek_fn) {}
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
  // Without the caller's seek, skipping reads forward as any stream does.
  void seek(int offset, int whence) override {
    if (!seek_fn || whence != SEEK_SET) {
      ByteStream::seek(offset, whence);
      return;
    }
    if (failed || seek_fn(user, long(offset)) < 0) {
      failed = true;
      G_THROW_AT("The seek function failed", unit_file, __LINE__);
    }
    position = size_t(offset < 0 ? 0 : offset);
    ended = false;
  }
  bool failed = false;

private:
  yalo_read_function fn;
  void *user;
  int (*seek_fn)(void *, long);
  bool ended = false;
  size_t position = 0;
};

// Decodes stream into a new page under the caller's memory limit, if any:
// decoding holds what the file codes, which the converter does not limit.
yalo_status decode_page_of(yalo_decoder &d, ByteStream &stream, const bool *read_failed) {
  d.error.clear();
  d.page = nullptr;
  d.description.clear();
  d.decode_failed = true;
  try {
    GP<YaloImage> page = new YaloImage();
    if (d.limits.max_memory) {
      GOS::MemoryLimit limit(d.limits.max_memory);
      page->decode(stream, d.view_width, d.view_height);
    } else {
      page->decode(stream, d.view_width, d.view_height);
    }
    d.page = page;
    d.decode_failed = false;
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

// The same, with the outcome kept for the calls that need the page.
yalo_status decode_into(yalo_decoder &d, ByteStream &stream, const bool *read_failed) {
  const yalo_status status = decode_page_of(d, stream, read_failed);
  d.decode_error = d.error;
  return status;
}

uint32_t be32(const unsigned char *p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

// Past the magic at bytes + at, within bytes[0, end): the reader skips it
// wherever a chunk's name would be.
size_t past_magic(const unsigned char *bytes, size_t at, size_t end) {
  while (at + 4 <= end && !std::memcmp(bytes + at, "ZOKR", 4))
    at += 4;
  return at;
}

// Where the last whole chunk of a file's form in bytes[0, n) ends, or 0 when
// no chunk is whole yet.
size_t whole_chunks_end(const unsigned char *bytes, size_t n) {
  size_t end = 0;
  size_t at = past_magic(bytes, 0, n);
  // "FORM", its length and its type.
  if (at + 12 > n)
    return 0;
  const size_t form_end = at + 8 + size_t(be32(bytes + at + 4));
  at += 12;
  for (;;) {
    at = past_magic(bytes, at, n < form_end ? n : form_end);
    if (at + 8 > n || at + 8 > form_end)
      break;
    const size_t length = be32(bytes + at + 4);
    if (at + 8 + length > n)
      break;
    const size_t next = at + 8 + length + (length & 1);
    end = next < n ? next : n;
    if (end > form_end)
      end = form_end;
    at = next;
  }
  return end;
}

// Where the form's length is, or n when it has not arrived.
size_t form_length_at(const unsigned char *bytes, size_t n) {
  const size_t at = past_magic(bytes, 0, n);
  return at + 8 <= n ? at + 4 : n;
}

// Whether bytes[0, n) may still begin a file: magic, then "FORM".
bool may_begin_a_file(const unsigned char *bytes, size_t n) {
  const size_t at = past_magic(bytes, 0, n);
  const size_t left = n - at < 4 ? n - at : 4;
  return !std::memcmp(bytes + at, "FORM", left) || !std::memcmp(bytes + at, "ZOKR", left);
}

} // namespace

// A whole file decoded at once: whatever was being fed is dropped.
static yalo_status decode_whole(yalo_decoder &d, ByteStream &in, const bool *read_failed) {
  d.feeding = false;
  d.bytes.clear();
  d.decoded_bytes = 0;
  const yalo_status status = decode_into(d, in, read_failed);
  d.complete = status == YALO_OK;
  return status;
}

yalo_status yalo_decode_memory(yalo_decoder *decoder, const void *data, size_t size) {
  if (!decoder)
    return YALO_ERROR_ARGUMENT;
  if (!data && size)
    return decoder->error.set(YALO_ERROR_ARGUMENT, "No data", unit_file, __LINE__);
  if (size > size_t(INT32_MAX))
    return decoder->error.set(YALO_ERROR_LIMIT, "The file is larger than 2 GiB", unit_file, __LINE__);
  StaticByteStream in(data, int(size));
  return decode_whole(*decoder, in, nullptr);
}

yalo_status yalo_decode_callback(yalo_decoder *decoder, yalo_read_function read, void *user) {
  yalo_stream stream = {};
  stream.user = user;
  stream.read = read;
  return yalo_decode_stream(decoder, &stream);
}

yalo_status yalo_decode_stream(yalo_decoder *decoder, const yalo_stream *stream) {
  if (!decoder)
    return YALO_ERROR_ARGUMENT;
  if (!stream || !stream->read)
    return decoder->error.set(YALO_ERROR_ARGUMENT, "No read function", unit_file, __LINE__);
  CallbackByteStream in(stream->read, stream->user, stream->seek);
  return decode_whole(*decoder, in, &in.failed);
}

// Decodes the whole chunks fed so far as a file of their own: the form's
// length is cut to them, so that the decoder sees a complete file.
static yalo_status decode_prefix(yalo_decoder &d) {
  const size_t end = whole_chunks_end(d.bytes.data(), d.bytes.size());
  if (end <= d.decoded_bytes)
    return d.page ? YALO_OK : YALO_ERROR_NEED_MORE_DATA;
  std::vector<unsigned char> prefix(d.bytes.begin(), d.bytes.begin() + long(end));
  const size_t at = form_length_at(prefix.data(), prefix.size());
  const uint32_t form = uint32_t(end - (at + 4));
  prefix[at] = uint8_t(form >> 24), prefix[at + 1] = uint8_t(form >> 16);
  prefix[at + 2] = uint8_t(form >> 8), prefix[at + 3] = uint8_t(form);
  StaticByteStream in(prefix.data(), int(prefix.size()));
  const yalo_status status = decode_into(d, in, nullptr);
  d.decoded_bytes = end;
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
  if (!may_begin_a_file(decoder->bytes.data(), decoder->bytes.size())) {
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
  decoder->error.clear();
  if (!decoder->feeding)
    return decoder->error.set(YALO_ERROR_STATE, "Nothing was fed", unit_file, __LINE__);
  if (decoder->complete)
    return YALO_OK;
  StaticByteStream in(decoder->bytes.data(), int(decoder->bytes.size()));
  const yalo_status status = decode_into(*decoder, in, nullptr);
  decoder->complete = true;
  return status;
}

// ---- Page information

// Every call starts with no failure; a page that cannot be had is one.
static yalo_status need_page(yalo_decoder *decoder) {
  if (!decoder)
    return YALO_ERROR_ARGUMENT;
  decoder->error.clear();
  if (decoder->page)
    return YALO_OK;
  // A decoding that failed is told again, whether the file was fed or not.
  if (decoder->decode_failed) {
    decoder->error = decoder->decode_error;
    return decoder->error.status;
  }
  if (decoder->feeding && !decoder->complete)
    return decoder->error.set(YALO_ERROR_NEED_MORE_DATA, "No complete chunk has arrived yet",
                              unit_file, __LINE__);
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
  info->chunks = page.get_chunk_count();
  info->complete = decoder->complete && !page.is_view_cut();
  info->memory = page.memory_usage();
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

// The converter's request for a caller's. A segment counted from the top
// is turned over in the whole output, which the scaling alone decides.
YaloRequest make_request(const yalo_decoder &d, const yalo_request &r) {
  YaloRequest req;
  // The caller's request was read by read_request: its enums are known.
  req.mode = yalo_request_modes[r.mode];
  yalo_scaling scaling = r.scaling;
  if (scaling == YALO_SCALING_AUTO) {
    const int given = (r.scale > 0) + (r.reduction > 0) + (r.width > 0 && r.height > 0);
    if (given > 1)
      G_THROW_AT("Duplicate scaling specification", unit_file, __LINE__);
    scaling = r.scale > 0 ? YALO_SCALING_SCALE
              : r.reduction > 0 ? YALO_SCALING_REDUCTION
              : r.width > 0 && r.height > 0 ? YALO_SCALING_SIZE
                                             : YALO_SCALING_DEFAULT;
  }
  switch (scaling) {
  case YALO_SCALING_DEFAULT:
    break;
  case YALO_SCALING_SCALE:
    req.scale = r.scale;
    break;
  case YALO_SCALING_REDUCTION:
    if (r.reduction < 1)
      G_THROW_AT("Unknown reduction: it must be 1 or more", unit_file, __LINE__);
    req.reduction = r.reduction;
    break;
  case YALO_SCALING_SIZE:
    if (r.width < 1 || r.height < 1)
      G_THROW_AT("Unknown size: both sides must be 1 or more", unit_file, __LINE__);
    req.size_given = true;
    req.width = r.width;
    req.height = r.height;
    break;
  default:
    G_THROW_AT("Unknown scaling", unit_file, __LINE__);
  }
  req.threads = d.limits.threads;
  req.max_pixels = d.limits.max_pixels;
  req.max_memory = d.limits.max_memory;
  if (r.segment_width < 0 || r.segment_height < 0)
    G_THROW_AT("Requested segment has a negative size", unit_file, __LINE__);
  if (r.segment_width > 0 && r.segment_height > 0) {
    const int64_t x = r.segment_x, w = r.segment_width, h = r.segment_height;
    int64_t y = r.segment_y;
    if (!r.segment_from_bottom)
      y = int64_t(YaloRender::whole_output(*d.page, req).height()) - y - h;
    // Sides past the int range cannot be inside any image: kept outside.
    if (x + w > INT32_MAX || y + h > INT32_MAX || y < INT32_MIN)
      G_THROW_AT("Requested output size is too large", unit_file, __LINE__);
    req.segment_given = true;
    req.segment.xmin = int(x);
    req.segment.ymin = int(y);
    req.segment.xmax = int(x + w);
    req.segment.ymax = int(y + h);
  }
  return req;
}

// Widens or narrows one row from the converter's form to the caller's, in
// place when the caller's row is the wider one (made from the right).
void convert_row(const YaloRaster &raster, const unsigned char *in, unsigned char *out,
                 yalo_format format) {
  const int w = raster.width;
  const int n = format == YALO_FORMAT_RGBA8 ? 4 : 3;
  auto put_gray = [&](int x, unsigned char v) {
    if (format == YALO_FORMAT_GRAY8) {
      out[x] = v;
      return;
    }
    unsigned char *p = out + size_t(x) * n;
    p[0] = p[1] = p[2] = v;
    if (n == 4)
      p[3] = 255;
  };
  if (raster.kind == YaloRaster::BILEVEL) {
    // 1 is black.
    for (int x = w - 1; x >= 0; x--)
      put_gray(x, (in[x >> 3] >> (7 - (x & 7))) & 1 ? 0 : 255);
  } else if (raster.kind == YaloRaster::GRAY) {
    const int m = raster.grays - 1;
    for (int x = w - 1; x >= 0; x--)
      put_gray(x, m == 255 ? in[x] : (unsigned char)((in[x] * 255 + m / 2) / m));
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

// What the caller is given for the converter's raster.
yalo_image image_of(const YaloRaster &raster, yalo_format asked) {
  yalo_image image;
  image.width = raster.width;
  image.height = raster.height;
  image.format = asked == YALO_FORMAT_AUTO ? native_format(raster) : asked;
  image.maxval = asked == YALO_FORMAT_AUTO && raster.kind == YaloRaster::GRAY ? raster.grays - 1 : 255;
  image.min_stride = bytes_per_row(image.format, raster.width);
  return image;
}

// Thrown through the rendering when a caller's callback stops it.
struct Stopped {};

// The converter's rows go where the caller says, in the caller's format:
// made in the caller's row when they fit there and converted in place, or
// made beside it, each converted when the next row is asked for (it is then
// complete).
class CallerSink : public YaloSink {
public:
  CallerSink(yalo_format asked, const yalo_row_sink &to) : asked(asked), to(to) {}
  void start(const YaloRaster &r) override {
    raster = r;
    if (asked == YALO_FORMAT_BILEVEL && r.kind != YaloRaster::BILEVEL)
      G_THROW_AT("Only a bilevel image can be given as packed bits", unit_file, __LINE__);
    image = image_of(r, asked);
    converting = image.format != native_format(r) ||
                 (asked == YALO_FORMAT_GRAY8 && r.kind == YaloRaster::GRAY && r.grays != 256);
    in_place = r.row_bytes() <= image.min_stride;
    if (converting && !in_place)
      scratch.resize(r.row_bytes());
    if (to.start && to.start(to.user, &image))
      throw Stopped();
  }
  unsigned char *row(int y) override {
    flush();
    unsigned char *out = static_cast<unsigned char *>(to.row(to.user, y));
    if (!out)
      throw Stopped();
    pending = out;
    return converting && !in_place ? scratch.data() : out;
  }
  void finish() override {
    flush();
    if (to.finish && to.finish(to.user))
      throw Stopped();
  }
  yalo_image image;

private:
  void flush() {
    if (pending && converting)
      convert_row(raster, in_place ? pending : scratch.data(), pending, image.format);
    pending = nullptr;
  }

  const yalo_format asked;
  const yalo_row_sink &to;
  YaloRaster raster;
  bool converting = false, in_place = true;
  unsigned char *pending = nullptr;
  std::vector<unsigned char> scratch;
};

} // namespace

// Runs a rendering and turns what it throws into a status.
template <class Work> static yalo_status guarded(yalo_decoder &d, Work work) {
  try {
    return work();
  } catch (const Stopped &) {
    return d.error.set(YALO_ERROR_CALLBACK, "Stopped by the caller", unit_file, __LINE__);
  } catch (const GException &exc) {
    return d.error.set(yalo_classify(exc, YALO_ERROR_FORMAT), exc);
  } catch (const std::bad_alloc &) {
    return d.error.set(YALO_ERROR_MEMORY, GException::outofmemory, nullptr, 0);
  } catch (...) {
    return d.error.set(YALO_ERROR_FORMAT, "Unexpected failure while rendering", unit_file,
                       __LINE__);
  }
}

// The caller's request, its enum fields read as the ints they may be.
static yalo_status read_request(yalo_decoder *decoder, const yalo_request *request,
                                yalo_request &r) {
  yalo_status status = need_page(decoder);
  if (status != YALO_OK)
    return status;
  if (!request)
    return decoder->error.set(YALO_ERROR_ARGUMENT, "No request", unit_file, __LINE__);
  const int mode = yalo_raw(request->mode), format = yalo_raw(request->format),
            scaling = yalo_raw(request->scaling);
  if (mode < 0 || mode > 3)
    return decoder->error.set(YALO_ERROR_ARGUMENT, "Unknown rendering mode", unit_file, __LINE__);
  if (format < 0 || format > 4)
    return decoder->error.set(YALO_ERROR_ARGUMENT, "Unknown pixel format", unit_file, __LINE__);
  if (scaling < 0 || scaling > 4)
    return decoder->error.set(YALO_ERROR_ARGUMENT, "Unknown scaling", unit_file, __LINE__);
  std::memcpy(&r, request, sizeof r);
  return YALO_OK;
}

// The page has nothing to show for the request: the converter's own report.
static yalo_status nothing_to_render(yalo_decoder &d) {
  return d.error.set(YALO_ERROR_NOTHING, "Cannot render the requested image",
                     "..\\source\\yalotopnm.cpp", 211);
}

static yalo_status render_rows(yalo_decoder &d, const yalo_request &request,
                               const yalo_row_sink &to, yalo_image *made) {
  YaloRequest req = make_request(d, request);
  CallerSink sink(request.format, to);
  const bool drawn = YaloRender::render(*d.page, req, sink, [&]() {
    if (to.rendered)
      to.rendered(to.user);
  });
  if (!drawn)
    return nothing_to_render(d);
  if (made)
    *made = sink.image;
  return YALO_OK;
}

yalo_status yalo_render_rows(yalo_decoder *decoder, const yalo_request *request,
                             const yalo_row_sink *sink) {
  yalo_request r;
  yalo_status status = read_request(decoder, request, r);
  if (status != YALO_OK)
    return status;
  if (!sink || !sink->row)
    return decoder->error.set(YALO_ERROR_ARGUMENT, "No row function", unit_file, __LINE__);
  return guarded(*decoder, [&]() { return render_rows(*decoder, r, *sink, nullptr); });
}

yalo_status yalo_render_info(yalo_decoder *decoder, const yalo_request *request,
                             yalo_image *image) {
  yalo_request r;
  yalo_status status = read_request(decoder, request, r);
  if (status != YALO_OK)
    return status;
  if (!image)
    return decoder->error.set(YALO_ERROR_ARGUMENT, "No image record", unit_file, __LINE__);
  return guarded(*decoder, [&]() {
    const YaloRequest req = make_request(*decoder, r);
    if (r.format != YALO_FORMAT_AUTO && r.format != YALO_FORMAT_BILEVEL) {
      GRect all, segment;
      YaloRender::output_rect(*decoder->page, req, all, segment);
      YaloRaster raster;
      raster.width = segment.width();
      raster.height = segment.height();
      *image = image_of(raster, r.format);
      return YALO_OK;
    }
    // The format is the rendering's: stop it when it is known.
    struct Found {};
    yalo_row_sink probe = {};
    probe.start = [](void *, const yalo_image *) -> int { throw Found(); };
    probe.row = [](void *, int) -> void * { return nullptr; };
    CallerSink sink(r.format, probe);
    try {
      if (!YaloRender::render(*decoder->page, req, sink))
        return nothing_to_render(*decoder);
    } catch (const Found &) {
    }
    *image = sink.image;
    return YALO_OK;
  });
}

namespace {
struct BufferRows {
  unsigned char *buffer;
  size_t size, stride;
};
} // namespace

yalo_status yalo_render(yalo_decoder *decoder, const yalo_request *request, void *buffer,
                        size_t size, size_t stride, yalo_image *image) {
  yalo_request r;
  yalo_status status = read_request(decoder, request, r);
  if (status != YALO_OK)
    return status;
  if (!buffer)
    return decoder->error.set(YALO_ERROR_ARGUMENT, "No buffer", unit_file, __LINE__);
  BufferRows rows = {static_cast<unsigned char *>(buffer), size, stride};
  yalo_row_sink sink = {};
  sink.user = &rows;
  // The buffer is checked against the image before the first row is made.
  sink.start = [](void *user, const yalo_image *im) -> int {
    const BufferRows &b = *static_cast<BufferRows *>(user);
    if (!BufferSink::fits(b.size, b.stride, im->min_stride, size_t(im->height > 0 ? im->height : 0)))
      G_THROW_AT("The output buffer is too small for the image", unit_file, __LINE__);
    return 0;
  };
  sink.row = [](void *user, int y) -> void * {
    BufferRows &b = *static_cast<BufferRows *>(user);
    return b.buffer + size_t(y) * b.stride;
  };
  return guarded(*decoder, [&]() { return render_rows(*decoder, r, sink, image); });
}
