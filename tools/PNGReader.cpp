// PNG images through libpng. libpng reports errors by longjmp: only the two
// small functions that call into it set the jump, and they own no object
// with a destructor, so the jump skips nothing but libpng's own frames.
#include <png.h>

#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <vector>

#include "GException.h"
#include "ImageReader.h"

static const char unit_file[] = "..\\tools\\PNGReader.cpp";

namespace {

struct PngState {
  png_structp png = nullptr;
  png_infop info = nullptr;
  const unsigned char *data = nullptr;
  size_t size = 0, pos = 0;
  char message[256] = "";
  // What the header says, and the rows as libpng hands them over.
  png_uint_32 width = 0, height = 0;
  int bit_depth = 0, colour_type = 0, channels = 0, file_pixel_bits = 0;
  bool bilevel = false;
  size_t row_bytes = 0;

  ~PngState() {
    if (png)
      png_destroy_read_struct(&png, info ? &info : nullptr, nullptr);
  }
};

void on_error(png_structp png, png_const_charp message) {
  PngState *st = static_cast<PngState *>(png_get_error_ptr(png));
  std::snprintf(st->message, sizeof st->message, "%s", message);
  png_longjmp(png, 1);
}

// Benign trouble (a bad CRC in an ancillary chunk, say) is left unsaid.
void on_warning(png_structp, png_const_charp) {}

void on_read(png_structp png, png_bytep out, size_t n) {
  PngState *st = static_cast<PngState *>(png_get_io_ptr(png));
  if (st->size - st->pos < n)
    png_error(png, "Truncated PNG data");
  std::memcpy(out, st->data + st->pos, n);
  st->pos += n;
}

// The header, and the transforms that give rows of whole samples: palettes
// expanded, transparency as an alpha channel, gray of 2 or 4 bits scaled to
// 8, and a 1-bit gray image as one byte of 0 or 1 per pixel.
bool read_header(PngState *st) {
  if (setjmp(png_jmpbuf(st->png)))
    return false;
  png_read_info(st->png, st->info);
  int interlace = 0;
  png_get_IHDR(st->png, st->info, &st->width, &st->height, &st->bit_depth, &st->colour_type, &interlace,
               nullptr, nullptr);
  st->file_pixel_bits = st->bit_depth * png_get_channels(st->png, st->info);
  if (st->width > png_uint_32(pnm_max_side) || st->height > png_uint_32(pnm_max_side))
    return true;
  const bool transparency = png_get_valid(st->png, st->info, PNG_INFO_tRNS) != 0;
  st->bilevel = st->bit_depth == 1 && st->colour_type == PNG_COLOR_TYPE_GRAY && !transparency;
  if (st->colour_type == PNG_COLOR_TYPE_PALETTE)
    png_set_palette_to_rgb(st->png);
  if (transparency)
    png_set_tRNS_to_alpha(st->png);
  if (st->bilevel)
    png_set_packing(st->png);
  else if (st->colour_type == PNG_COLOR_TYPE_GRAY && st->bit_depth < 8)
    png_set_expand_gray_1_2_4_to_8(st->png);
  png_set_interlace_handling(st->png);
  png_read_update_info(st->png, st->info);
  st->channels = png_get_channels(st->png, st->info);
  st->bit_depth = png_get_bit_depth(st->png, st->info);
  st->row_bytes = png_get_rowbytes(st->png, st->info);
  return true;
}

bool read_rows(PngState *st, png_bytepp rows) {
  if (setjmp(png_jmpbuf(st->png)))
    return false;
  png_read_image(st->png, rows);
  png_read_end(st->png, nullptr);
  return true;
}

[[noreturn]] void fail(const PngState &st, int line) {
  g_throw_format(unit_file, line, "(PNGReader) %s", st.message[0] ? st.message : "Corrupted PNG image");
}

// The bytes of image data the file holds. Deflate makes at most 1032 bytes
// of each byte it is given, so a header cannot claim more pixels than the
// file can fill before we allocate for them.
unsigned long long compressed_bytes(const unsigned char *data, size_t size) {
  unsigned long long total = 0;
  for (size_t p = 8; size - p >= 8;) {
    const unsigned long long n = (unsigned long long)data[p] << 24 | data[p + 1] << 16 | data[p + 2] << 8 | data[p + 3];
    if (std::memcmp(data + p + 4, "IDAT", 4) == 0)
      total += n;
    if (std::memcmp(data + p + 4, "IEND", 4) == 0 || n + 12 > size - p)
      break;
    p += size_t(n) + 12;
  }
  return total;
}

}  // namespace

PNMImage read_png(const unsigned char *data, size_t size) {
  PngState st;
  st.data = data;
  st.size = size;
  st.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &st, on_error, on_warning);
  if (!st.png)
    G_THROW_AT(GException::outofmemory, unit_file, __LINE__);
  st.info = png_create_info_struct(st.png);
  if (!st.info)
    G_THROW_AT(GException::outofmemory, unit_file, __LINE__);
  png_set_read_fn(st.png, &st, on_read);
  if (!read_header(&st))
    fail(st, __LINE__);
  if (st.width > png_uint_32(pnm_max_side) || st.height > png_uint_32(pnm_max_side))
    g_throw_format(unit_file, __LINE__, "(PNGReader) Image is too large (%lux%lu): at most %d pixels each way",
                   (unsigned long)st.width, (unsigned long)st.height, pnm_max_side);
  if ((unsigned long long)st.width * st.height * (unsigned long long)st.file_pixel_bits / 8 > 1032 * (compressed_bytes(data, size) + 64))
    G_THROW_AT("(PNGReader) Truncated image data", unit_file, __LINE__);

  std::vector<unsigned char> pixels(st.row_bytes * st.height);
  std::vector<png_bytep> rows(st.height);
  for (png_uint_32 y = 0; y < st.height; y++)
    rows[y] = pixels.data() + size_t(y) * st.row_bytes;
  if (!read_rows(&st, rows.data()))
    fail(st, __LINE__);

  const int w = int(st.width), h = int(st.height), n = st.channels;
  const PNMImage::Kind kind = st.bilevel ? PNMImage::BILEVEL : n >= 3 ? PNMImage::COLOR : PNMImage::GRAY;
  PNMImageBuilder out(PNMImage::PNG, kind, w, h, n, st.bilevel ? 1 : (1 << st.bit_depth) - 1,
                      n % 2 ? -1 : n - 1);
  std::vector<uint16_t> wide(st.bit_depth == 16 ? size_t(w) * size_t(n) : 0);
  for (int y = 0; y < h; y++) {
    const unsigned char *row = rows[size_t(y)];
    if (st.bit_depth == 16) {
      // Big-endian in the file.
      for (size_t k = 0; k < wide.size(); k++)
        wide[k] = uint16_t(row[2 * k] << 8 | row[2 * k + 1]);
      out.row(y, wide.data());
    } else {
      out.row(y, row);
    }
  }
  return out.image();
}
