// yalo._yalo: the Python binding of libyalo, written against its C interface
// alone. The Python package (src/yalo) shapes the arguments; this module
// holds the handles, runs the library's calls without the GIL and hands the
// pixels over as NumPy arrays without copying them again.

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <yalo/yalo.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

namespace py = pybind11;

namespace {

// A failure of the library's, raised as yalo.Error once the GIL is held again.
struct Failure {
  yalo_status status;
  std::string message, location;
};

[[noreturn]] void fail_decoder(yalo_status status, const yalo_decoder *d) {
  throw Failure{status, yalo_decoder_error_message(d), yalo_decoder_error_location(d)};
}

[[noreturn]] void fail_encoder(yalo_status status, const yalo_encoder *e) {
  throw Failure{status, yalo_encoder_error_message(e), yalo_encoder_error_location(e)};
}

// The bytes of any contiguous buffer (bytes, bytearray, memoryview, array),
// copied while the GIL is held so that no other thread can change or free
// them while the library reads them.
std::vector<unsigned char> copy_bytes(const py::buffer &data) {
  py::buffer_info b = data.request();
  if (b.ndim != 1 || b.strides[0] != b.itemsize)
    throw py::value_error("the data must be a contiguous buffer of bytes");
  const unsigned char *p = static_cast<const unsigned char *>(b.ptr);
  return std::vector<unsigned char>(p, p + size_t(b.size) * size_t(b.itemsize));
}

// Where the rows of a rendering go. The image is allocated when the library
// tells its size and format (start), without the GIL: the array is made over
// it afterwards. Packed bilevel rows are unpacked to one byte a pixel as each
// one is complete, 1 for white as Pillow's mode "1" has it (the library's 1
// is black); gray levels that AUTO gives below 255 are
// stretched to 0..255 at the end.
struct Rows {
  yalo_image image{};
  std::unique_ptr<unsigned char[]> pixels;
  size_t row_bytes = 0; // of pixels
  std::vector<unsigned char> packed;
  int pending = -1; // the packed row not yet unpacked
  bool out_of_memory = false;

  void unpack_pending() {
    if (pending < 0)
      return;
    unsigned char *out = pixels.get() + size_t(pending) * row_bytes;
    for (int x = 0; x < image.width; x++)
      out[x] = ((packed[size_t(x) >> 3] >> (7 - (x & 7))) & 1) ^ 1;
    pending = -1;
  }

  static int start(void *user, const yalo_image *im) {
    Rows &r = *static_cast<Rows *>(user);
    r.image = *im;
    const size_t w = size_t(im->width), h = size_t(im->height);
    switch (im->format) {
    case YALO_FORMAT_BILEVEL:
    case YALO_FORMAT_GRAY8:
      r.row_bytes = w;
      break;
    case YALO_FORMAT_RGB8:
      r.row_bytes = 3 * w;
      break;
    case YALO_FORMAT_RGBA8:
      r.row_bytes = 4 * w;
      break;
    default:
      return 1;
    }
    const size_t bytes = r.row_bytes * h;
    r.pixels.reset(new (std::nothrow) unsigned char[bytes > 0 ? bytes : 1]);
    if (!r.pixels) {
      r.out_of_memory = true;
      return 1;
    }
    if (im->format == YALO_FORMAT_BILEVEL) {
      try {
        r.packed.resize(im->min_stride);
      } catch (const std::bad_alloc &) {
        r.out_of_memory = true;
        return 1;
      }
    }
    return 0;
  }

  static void *row(void *user, int y) {
    Rows &r = *static_cast<Rows *>(user);
    if (r.image.format == YALO_FORMAT_BILEVEL) {
      r.unpack_pending();
      r.pending = y;
      return r.packed.data();
    }
    return r.pixels.get() + size_t(y) * r.row_bytes;
  }

  static int finish(void *user) {
    Rows &r = *static_cast<Rows *>(user);
    r.unpack_pending();
    if (r.image.format == YALO_FORMAT_GRAY8 && r.image.maxval > 0 && r.image.maxval < 255) {
      // The rounding that the library's own GRAY8 uses for these levels.
      const unsigned m = unsigned(r.image.maxval);
      unsigned char *p = r.pixels.get();
      const size_t n = r.row_bytes * size_t(r.image.height);
      for (size_t i = 0; i < n; i++)
        p[i] = (unsigned char)((p[i] * 255u + m / 2) / m);
    }
    return 0;
  }
};

const char *format_name(yalo_format f) {
  switch (f) {
  case YALO_FORMAT_BILEVEL:
    return "bilevel";
  case YALO_FORMAT_GRAY8:
    return "gray";
  case YALO_FORMAT_RGB8:
    return "rgb";
  case YALO_FORMAT_RGBA8:
    return "rgba";
  default:
    return "auto";
  }
}

// One decoded file. Calls on it are serialised: the library allows one
// thread at a time on a handle, and Python may share the object.
class Decoder {
public:
  Decoder(const py::buffer &data, double max_pixels, size_t max_memory, int threads,
          int view_width, int view_height) {
    std::vector<unsigned char> bytes = copy_bytes(data);
    yalo_status s = yalo_decoder_create(&d_);
    if (s != YALO_OK)
      throw Failure{s, "Cannot make a decoder", ""};
    yalo_limits limits;
    yalo_limits_init(&limits);
    limits.max_pixels = max_pixels;
    limits.max_memory = max_memory;
    limits.threads = threads;
    {
      py::gil_scoped_release release;
      s = yalo_decoder_set_limits(d_, &limits);
      if (s == YALO_OK)
        s = yalo_decoder_set_view(d_, view_width, view_height);
      if (s == YALO_OK)
        s = yalo_decode_memory(d_, bytes.data(), bytes.size());
    }
    if (s != YALO_OK) {
      Failure f{s, yalo_decoder_error_message(d_), yalo_decoder_error_location(d_)};
      yalo_decoder_destroy(d_);
      d_ = nullptr;
      throw f;
    }
  }
  Decoder(const Decoder &) = delete;
  Decoder &operator=(const Decoder &) = delete;
  ~Decoder() { yalo_decoder_destroy(d_); }

  py::dict info() {
    yalo_info info;
    std::string description;
    {
      py::gil_scoped_release release;
      std::lock_guard<std::mutex> lock(mutex_);
      yalo_status s = yalo_decoder_info(d_, &info);
      if (s != YALO_OK)
        fail_decoder(s, d_);
      description = yalo_decoder_description(d_);
    }
    py::dict out;
    out["kind"] = int(info.kind);
    out["width"] = info.width;
    out["height"] = info.height;
    out["dpi"] = info.dpi;
    out["gamma"] = info.gamma;
    out["version"] = info.version;
    out["layers"] = info.layers;
    out["chunks"] = info.chunks;
    out["complete"] = bool(info.complete);
    out["memory"] = info.memory;
    out["description"] = description;
    return out;
  }

  static yalo_request request_of(const py::dict &r) {
    yalo_request q;
    yalo_request_init(&q);
    q.mode = yalo_mode(r["mode"].cast<int>());
    q.scaling = yalo_scaling(r["scaling"].cast<int>());
    q.scale = r["scale"].cast<double>();
    q.reduction = r["reduction"].cast<int>();
    q.width = r["width"].cast<int>();
    q.height = r["height"].cast<int>();
    q.segment_x = r["segment_x"].cast<int>();
    q.segment_y = r["segment_y"].cast<int>();
    q.segment_width = r["segment_width"].cast<int>();
    q.segment_height = r["segment_height"].cast<int>();
    q.format = yalo_format(r["format"].cast<int>());
    return q;
  }

  // The width, height and format name of a request, without rendering when
  // the request names its format.
  py::tuple render_info(const py::dict &request) {
    const yalo_request q = request_of(request);
    yalo_image image;
    {
      py::gil_scoped_release release;
      std::lock_guard<std::mutex> lock(mutex_);
      yalo_status s = yalo_render_info(d_, &q, &image);
      if (s != YALO_OK)
        fail_decoder(s, d_);
    }
    return py::make_tuple(image.width, image.height, format_name(image.format), image.maxval);
  }

  // The rendering as an array: H x W bool (True is white) of bilevel rows,
  // H x W uint8 of gray, H x W x 3 (or 4) uint8 of colour.
  py::array render(const py::dict &request) {
    const yalo_request q = request_of(request);
    auto rows = std::make_unique<Rows>();
    yalo_row_sink sink = {};
    sink.user = rows.get();
    sink.start = &Rows::start;
    sink.row = &Rows::row;
    sink.finish = &Rows::finish;
    yalo_status s;
    {
      py::gil_scoped_release release;
      std::lock_guard<std::mutex> lock(mutex_);
      s = yalo_render_rows(d_, &q, &sink);
      if (s != YALO_OK && !rows->out_of_memory)
        fail_decoder(s, d_);
    }
    if (s != YALO_OK)
      throw std::bad_alloc();

    const yalo_image &im = rows->image;
    const py::ssize_t h = im.height, w = im.width;
    unsigned char *pixels = rows->pixels.release();
    py::capsule owner(pixels, [](void *p) { delete[] static_cast<unsigned char *>(p); });
    switch (im.format) {
    case YALO_FORMAT_BILEVEL:
      return py::array(py::dtype("bool"), {h, w}, {w, py::ssize_t(1)}, pixels, owner);
    case YALO_FORMAT_GRAY8:
      return py::array_t<unsigned char>({h, w}, {w, py::ssize_t(1)}, pixels, owner);
    case YALO_FORMAT_RGBA8:
      return py::array_t<unsigned char>({h, w, py::ssize_t(4)}, {4 * w, py::ssize_t(4), py::ssize_t(1)},
                                        pixels, owner);
    default:
      return py::array_t<unsigned char>({h, w, py::ssize_t(3)}, {3 * w, py::ssize_t(3), py::ssize_t(1)},
                                        pixels, owner);
    }
  }

private:
  yalo_decoder *d_ = nullptr;
  std::mutex mutex_;
};

// Pixels the encoder reads: a copy of a C-contiguous uint8 array (rows of
// packed bits for a bilevel image), taken while the GIL is held.
struct Pixels {
  std::vector<unsigned char> bytes;
  yalo_pixels pixels{};
};

Pixels pixels_of(const py::array_t<unsigned char, py::array::c_style | py::array::forcecast> &a,
                 int width, int format) {
  Pixels p;
  if (a.ndim() < 2)
    throw py::value_error("the pixels must have rows and columns");
  const size_t rows = size_t(a.shape(0));
  p.bytes.assign(a.data(), a.data() + a.size());
  p.pixels.width = width;
  p.pixels.height = int(rows);
  p.pixels.format = yalo_format(format);
  p.pixels.stride = rows ? p.bytes.size() / rows : 0;
  p.pixels.data = p.bytes.data();
  return p;
}

py::bytes encode(int kind, const py::array_t<unsigned char, py::array::c_style | py::array::forcecast> &image,
                 int width, int format, const py::object &mask, int dpi, size_t budget,
                 const std::vector<int> &slices) {
  Pixels img = pixels_of(image, width, format);
  Pixels msk;
  const bool has_mask = !mask.is_none();
  if (has_mask)
    msk = pixels_of(mask.cast<py::array_t<unsigned char, py::array::c_style | py::array::forcecast>>(),
                    width, YALO_FORMAT_BILEVEL);

  yalo_encode_options options;
  yalo_encode_options_init(&options, yalo_encode_kind(kind));
  options.dpi = dpi;
  options.budget = budget;
  options.slices = slices.empty() ? nullptr : slices.data();
  options.slice_chunks = int(slices.size());

  void *data = nullptr;
  size_t size = 0;
  yalo_encoder *e = nullptr;
  yalo_status s = yalo_encoder_create(&e);
  if (s != YALO_OK)
    throw Failure{s, "Cannot make an encoder", ""};
  std::unique_ptr<yalo_encoder, void (*)(yalo_encoder *)> owner(e, yalo_encoder_destroy);
  {
    py::gil_scoped_release release;
    s = yalo_encode(e, &options, &img.pixels, has_mask ? &msk.pixels : nullptr, &data, &size);
  }
  if (s != YALO_OK)
    fail_encoder(s, e);
  std::unique_ptr<void, void (*)(void *)> file(data, yalo_free);
  return py::bytes(static_cast<const char *>(data), size);
}

} // namespace

PYBIND11_MODULE(_yalo, m) {
  m.doc() = "libyalo's C interface, as the yalo package uses it";

  // A library failure becomes yalo.Error(message, location, status, name).
  py::register_exception_translator([](std::exception_ptr p) {
    try {
      if (p)
        std::rethrow_exception(p);
    } catch (const Failure &f) {
      py::object error = py::module_::import("yalo._error").attr("Error");
      py::object exc = error(f.message, f.location, int(f.status), yalo_status_name(f.status));
      PyErr_SetObject(error.ptr(), exc.ptr());
    }
  });

  m.def("version", []() { return std::string(yalo_version_string()); });
  m.def("status_name", [](int status) { return std::string(yalo_status_name(yalo_status(status))); });

  py::class_<Decoder>(m, "Decoder")
      .def(py::init<const py::buffer &, double, size_t, int, int, int>(), py::arg("data"),
           py::arg("max_pixels") = 0.0, py::arg("max_memory") = 0, py::arg("threads") = 0,
           py::arg("view_width") = 0, py::arg("view_height") = 0)
      .def("info", &Decoder::info)
      .def("render_info", &Decoder::render_info)
      .def("render", &Decoder::render);

  m.def("encode", &encode, py::arg("kind"), py::arg("image"), py::arg("width"), py::arg("format"),
        py::arg("mask"), py::arg("dpi"), py::arg("budget"), py::arg("slices"));
}
