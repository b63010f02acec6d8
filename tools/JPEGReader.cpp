// JPEG images through libjpeg. libjpeg reports errors by calling error_exit,
// which must not return: ours jumps back into the two small functions that
// call the library, which own no object with a destructor, so the jump skips
// nothing but libjpeg's own frames.
#include <cstdio>
// jpeglib.h needs size_t and FILE declared before it.
#include <jpeglib.h>

#include <csetjmp>
#include <cstring>
#include <vector>

#include "GException.h"
#include "ImageReader.h"

static const char unit_file[] = "..\\tools\\JPEGReader.cpp";

namespace {

struct JpegState {
  jpeg_decompress_struct cinfo;
  struct Errors {
    jpeg_error_mgr pub;
    std::jmp_buf jump;
    char message[JMSG_LENGTH_MAX];
  } errors;
  bool created = false;
  PNMImageBuilder *out = nullptr;
  JSAMPROW row = nullptr;
  int components = 0;

  JpegState() {
    std::memset(&cinfo, 0, sizeof cinfo);
    errors.message[0] = 0;
  }
  ~JpegState() {
    if (created)
      jpeg_destroy_decompress(&cinfo);
  }
};

void error_exit(j_common_ptr cinfo) {
  JpegState::Errors *e = reinterpret_cast<JpegState::Errors *>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, e->message);
  std::longjmp(e->jump, 1);
}

// A warning is damaged data (a premature end, a corrupt segment), which
// libjpeg would paper over with gray: ours is an error.
void emit_message(j_common_ptr cinfo, int level) {
  if (level < 0)
    error_exit(cinfo);
}

bool read_header(JpegState *st, const unsigned char *data, size_t size) {
  if (setjmp(st->errors.jump))
    return false;
  jpeg_create_decompress(&st->cinfo);
  st->created = true;
  jpeg_mem_src(&st->cinfo, data, (unsigned long)size);
  jpeg_read_header(&st->cinfo, TRUE);
  return true;
}

bool read_rows(JpegState *st) {
  if (setjmp(st->errors.jump))
    return false;
  jpeg_start_decompress(&st->cinfo);
  if (st->cinfo.output_width != st->cinfo.image_width || st->cinfo.output_components != st->components) {
    std::snprintf(st->errors.message, sizeof st->errors.message, "Unexpected output from the decoder");
    std::longjmp(st->errors.jump, 1);
  }
  while (st->cinfo.output_scanline < st->cinfo.output_height) {
    const int y = int(st->cinfo.output_scanline);
    if (jpeg_read_scanlines(&st->cinfo, &st->row, 1) != 1) {
      std::snprintf(st->errors.message, sizeof st->errors.message, "Truncated image data");
      std::longjmp(st->errors.jump, 1);
    }
    // 8-bit samples of maxval 255, which the builder takes without a check
    // that could throw.
    st->out->row(y, st->row);
  }
  jpeg_finish_decompress(&st->cinfo);
  return true;
}

[[noreturn]] void fail(const JpegState &st, int line) {
  g_throw_format(unit_file, line, "(JPEGReader) %s", st.errors.message[0] ? st.errors.message : "Corrupted JPEG image");
}

}  // namespace

PNMImage read_jpeg(const unsigned char *data, size_t size) {
  JpegState st;
  st.cinfo.err = jpeg_std_error(&st.errors.pub);
  st.errors.pub.error_exit = error_exit;
  st.errors.pub.emit_message = emit_message;
  if (!read_header(&st, data, size))
    fail(st, __LINE__);

  jpeg_decompress_struct &cinfo = st.cinfo;
  if (cinfo.jpeg_color_space == JCS_CMYK || cinfo.jpeg_color_space == JCS_YCCK)
    G_THROW_AT("(JPEGReader) CMYK JPEG images are not supported: convert the image to RGB first", unit_file,
               __LINE__);
  if (cinfo.image_width > JDIMENSION(pnm_max_side) || cinfo.image_height > JDIMENSION(pnm_max_side))
    g_throw_format(unit_file, __LINE__, "(JPEGReader) Image is too large (%lux%lu): at most %d pixels each way",
                   (unsigned long)cinfo.image_width, (unsigned long)cinfo.image_height, pnm_max_side);
  const bool gray = cinfo.num_components == 1;
  cinfo.out_color_space = gray ? JCS_GRAYSCALE : JCS_RGB;
  // At full scale the rows come out as wide as the image.
  const int w = int(cinfo.image_width), h = int(cinfo.image_height), n = gray ? 1 : 3;

  PNMImageBuilder out(PNMImage::JPEG, gray ? PNMImage::GRAY : PNMImage::COLOR, w, h, n, 255);
  std::vector<unsigned char> row(size_t(w) * size_t(n));
  st.out = &out;
  st.row = row.data();
  st.components = n;
  if (!read_rows(&st))
    fail(st, __LINE__);
  return out.image();
}
