/*
 * Chooses a decoder by comparing an image's first bytes with known signatures and hands it the
 * whole buffer; a stream is read into memory first.
 */
#include "ImageReader.h"

#include <cstring>

#include "GException.h"

// Named only by the formats a build lacks.
[[maybe_unused]] static const char unit_file[] = "..\\tools\\ImageReader.cpp";

namespace {

// n is explicit because the TIFF signatures hold a zero byte: strlen would count 2 in "MM\0*", not
// 4. Testing size first keeps memcmp inside short or empty input.
bool starts_with(const unsigned char *data, size_t size, const char *magic, size_t n) {
  return size >= n && std::memcmp(data, magic, n) == 0;
}

}  // namespace

PNMImage read_image(const unsigned char *data, size_t size, bool packed_rows) {
  if (starts_with(data, size, "\x89PNG\r\n\x1a\n", 8)) {
#ifdef YALO_HAVE_PNG
    return read_png(data, size);
#else
    G_THROW_AT("This pnmtoyalo was built without PNG support (libpng)", unit_file, __LINE__);
#endif
  }
  // Classic and big TIFF, either byte order.
  if (starts_with(data, size, "II*\0", 4) || starts_with(data, size, "MM\0*", 4) ||
      starts_with(data, size, "II+\0", 4) || starts_with(data, size, "MM\0+", 4)) {
#ifdef YALO_HAVE_TIFF
    return read_tiff(data, size);
#else
    G_THROW_AT("This pnmtoyalo was built without TIFF support (libtiff)", unit_file, __LINE__);
#endif
  }
  if (starts_with(data, size, "\xff\xd8\xff", 3)) {
#ifdef YALO_HAVE_JPEG
    return read_jpeg(data, size);
#else
    G_THROW_AT("This pnmtoyalo was built without JPEG support (libjpeg)", unit_file, __LINE__);
#endif
  }
  // Whatever matched no signature lands here, empty input included, so rejecting it is left to
  // read_pnm.
  return read_pnm(data, size, packed_rows);
}

PNMImage read_image(ByteStream &stream, bool packed_rows) {
  // This buffer is freed on return, so the image must not point into it.
  std::vector<unsigned char> data = read_all(stream);
  return read_image(data.data(), data.size(), packed_rows);
}
