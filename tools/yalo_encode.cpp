// The C interface's encoding half: a caller's pixels become our bitmaps and
// pixmaps, and PageMaker makes the page or photo of them in memory.
#include "yalo/yalo.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "GBitmap.h"
#include "GException.h"
#include "GPixmap.h"
#include "JB2Encoder.h"
#include "PageMaker.h"
#include "yalo_status.h"

// Checks a caller's options and pixels, has the matching page maker build the file, and hands it
// back as one allocated block. yalo_encode is the outer shell: it resets the handle, vets the
// pointers and enum values, and turns exceptions into a status and a stored error. Inside it,
// encode checks the ranges, fills PageOptions and picks the maker by kind; check_pixels has to run
// before to_bitmap, to_pixmap or the bilevel path touches a row.
static const char unit_file[] = "..\\tools\\yalo_encode.cpp";

// Holds the outcome of the latest yalo_encode only. The accessors return pointers into these
// strings, so a caller must copy a text it wants to keep past the next call or
// yalo_encoder_destroy.
struct yalo_encoder {
  YaloError error;
  std::string notes;
};

void yalo_encode_options_init(yalo_encode_options *options, yalo_encode_kind kind) {
  if (!options)
    return;
  // Zero means "not given" for the slice counts and the reductions, and encode then keeps the
  // defaults of PageOptions. The resolution has no such zero: encode refuses anything under 25, so
  // it gets a real value here.
  std::memset(options, 0, sizeof *options);
  options->kind = kind;
  options->dpi = 300;
}

yalo_status yalo_encoder_create(yalo_encoder **encoder) {
  if (!encoder)
    return YALO_ERROR_ARGUMENT;
  *encoder = new (std::nothrow) yalo_encoder();
  return *encoder ? YALO_OK : YALO_ERROR_MEMORY;
}

void yalo_encoder_destroy(yalo_encoder *encoder) { delete encoder; }

const char *yalo_encoder_error_message(const yalo_encoder *encoder) {
  return encoder ? encoder->error.message.c_str() : "";
}

const char *yalo_encoder_error_location(const yalo_encoder *encoder) {
  return encoder ? encoder->error.location.c_str() : "";
}

const char *yalo_encoder_notes(const yalo_encoder *encoder) {
  return encoder ? encoder->notes.c_str() : "";
}

namespace {

// Checked before anything is read: the pixels must be there as described.
void check_pixels(const yalo_pixels &p, const char *what) {
  if (!p.data)
    g_throw_format(unit_file, __LINE__, "No %s pixels", what);
  if (p.width < 1 || p.height < 1 || p.width > 65535 || p.height > 65535)
    g_throw_format(unit_file, __LINE__, "The %s is %dx%d: each side must be 1 to 65535 pixels",
                   what, p.width, p.height);
  size_t row;
  switch (p.format) {
  case YALO_FORMAT_BILEVEL:
    row = (size_t(p.width) + 7) / 8;
    break;
  case YALO_FORMAT_GRAY8:
    row = size_t(p.width);
    break;
  case YALO_FORMAT_RGB8:
    row = 3 * size_t(p.width);
    break;
  case YALO_FORMAT_RGBA8:
    row = 4 * size_t(p.width);
    break;
  default:
    g_throw_format(unit_file, __LINE__, "Unknown pixel format of the %s", what);
  }
  // A longer stride is fine, as rows may be padded; a shorter one would make the end of a row
  // overlap the next.
  if (p.stride < row)
    g_throw_format(unit_file, __LINE__, "The %s's stride is shorter than its rows", what);
}

const unsigned char *row_of(const yalo_pixels &p, int y) {
  return static_cast<const unsigned char *>(p.data) + size_t(y) * p.stride;
}

// Our rasters hold the bottom row first.
GP<GBitmap> to_bitmap(const yalo_pixels &p) {
  if (p.format != YALO_FORMAT_BILEVEL)
    G_THROW_AT("A bilevel page or a mask needs BILEVEL pixels", unit_file, __LINE__);
  // A byte's eight pixels at once: a page is millions of them.
  struct Spread {
    // Entry b holds its bits from the highest down, one byte each: 0xA0 gives 1,0,1,0,0,0,0,0. As
    // a static local, the table is built on the first call and shared by later ones.
    unsigned char pixels[256][8];
    Spread() {
      for (int b = 0; b < 256; b++)
        for (int k = 0; k < 8; k++)
          pixels[b][k] = (unsigned char)((b >> (7 - k)) & 1);
    }
  };
  static const Spread spread;
  GP<GBitmap> bm = new GBitmap(p.height, p.width);
  // The table copies eight pixels at a time, so it serves whole bytes only: 20 pixels take two
  // such copies, and the last four go one by one, which keeps the writes inside the row.
  const int whole = p.width / 8;
  for (int y = 0; y < p.height; y++) {
    const unsigned char *src = row_of(p, y);
    unsigned char *dst = (*bm)[p.height - 1 - y];
    for (int k = 0; k < whole; k++)
      std::memcpy(dst + 8 * k, spread.pixels[src[k]], 8);
    for (int x = 8 * whole; x < p.width; x++)
      dst[x] = (src[x >> 3] >> (7 - (x & 7))) & 1;
  }
  return bm;
}

GP<GPixmap> to_pixmap(const yalo_pixels &p) {
  if (p.format == YALO_FORMAT_BILEVEL)
    G_THROW_AT("A photo or a compound page needs GRAY8, RGB8 or RGBA8 pixels", unit_file,
               __LINE__);
  GP<GPixmap> pm = new GPixmap(p.height, p.width);
  // Bytes per pixel. The final 4 relies on check_pixels having refused formats other than the four
  // it knows. For RGBA8 the fourth byte is stepped over, not blended.
  const int n = p.format == YALO_FORMAT_GRAY8 ? 1 : p.format == YALO_FORMAT_RGB8 ? 3 : 4;
  for (int y = 0; y < p.height; y++) {
    const unsigned char *src = row_of(p, y);
    GPixel *dst = (*pm)[p.height - 1 - y];
    for (int x = 0; x < p.width; x++, src += n) {
      if (n == 1) {
        dst[x].r = dst[x].g = dst[x].b = src[0];
      } else {
        dst[x].r = src[0];
        dst[x].g = src[1];
        dst[x].b = src[2];
      }
    }
  }
  return pm;
}

MadeFile encode(const yalo_encode_options &o, const yalo_pixels &image, const yalo_pixels *mask) {
  check_pixels(image, "image");
  PageOptions opts;
  if (o.dpi < 25 || o.dpi > 6000)
    G_THROW_AT("The resolution must be 25 to 6000 dpi", unit_file, __LINE__);
  opts.dpi = o.dpi;
  // A chunk's serial number is one byte.
  if (o.slice_chunks < 0 || o.slice_chunks > 255 || (o.slice_chunks && !o.slices))
    G_THROW_AT("Slices are given for 1 to 255 chunks", unit_file, __LINE__);
  if (o.slice_chunks) {
    if (o.budget)
      G_THROW_AT("Slices and a byte budget exclude each other", unit_file, __LINE__);
    opts.slices.assign(o.slices, o.slices + o.slice_chunks);
    for (int s : opts.slices)
      if (s < 1 || s > 255)
        G_THROW_AT("Slices per chunk must be 1 to 255", unit_file, __LINE__);
  }
  opts.target_bytes = o.budget;
  if (o.bg_reduction < 0 || o.bg_reduction > 12 || o.fg_reduction < 0 || o.fg_reduction > 12)
    G_THROW_AT("Layer reductions must be 1 to 12", unit_file, __LINE__);
  // The range test above lets zero through, and zero leaves the PageOptions default in place; the
  // two fields below work the same way.
  if (o.bg_reduction)
    opts.bg_reduction = o.bg_reduction;
  if (o.fg_reduction)
    opts.fg_reduction = o.fg_reduction;
  if (o.fg_slices < 0 || o.fg_slices > 255)
    G_THROW_AT("Foreground slices must be 1 to 255", unit_file, __LINE__);
  if (o.fg_slices)
    opts.fg_slices = o.fg_slices;

  MadeFile file;
  switch (o.kind) {
  case YALO_ENCODE_BILEVEL: {
    // The page is coded from the caller's rows as they are.
    if (image.format != YALO_FORMAT_BILEVEL)
      G_THROW_AT("A bilevel page or a mask needs BILEVEL pixels", unit_file, __LINE__);
    // rows borrows the caller's memory, so the pixels must stay put until make_bilevel_page
    // returns. As to_bitmap is bypassed, its format check is repeated above.
    JB2PackedRows rows;
    rows.width = image.width;
    rows.height = image.height;
    rows.data = static_cast<const unsigned char *>(image.data);
    rows.stride = image.stride;
    file = make_bilevel_page(rows, opts);
    break;
  }
  case YALO_ENCODE_PHOTO:
    file = make_photo(*to_pixmap(image), o.gray || image.format == YALO_FORMAT_GRAY8, opts);
    break;
  case YALO_ENCODE_COMPOUND: {
    GP<GPixmap> pm = to_pixmap(image);
    GP<GBitmap> bm;
    if (mask) {
      // The mask gets the same checks as the image before to_bitmap reads it; its format is
      // checked there.
      check_pixels(*mask, "mask");
      if (mask->width != image.width || mask->height != image.height)
        g_throw_format(unit_file, __LINE__, "Mask size %dx%d differs from image size %dx%d",
                       mask->width, mask->height, image.width, image.height);
      bm = to_bitmap(*mask);
    } else {
      bm = find_mask(*pm, opts.dpi);
    }
    file = make_compound_page(*pm, *bm, o.gray || image.format == YALO_FORMAT_GRAY8, opts);
    break;
  }
  default:
    G_THROW_AT("Unknown kind of file to make", unit_file, __LINE__);
  }
  return file;
}

} // namespace

yalo_status yalo_encode(yalo_encoder *encoder, const yalo_encode_options *options,
                        const yalo_pixels *image, const yalo_pixels *mask, void **data,
                        size_t *size) {
  if (!encoder)
    return YALO_ERROR_ARGUMENT;
  // Cleared before the argument checks, so a refused call never shows the texts of an earlier one.
  encoder->error.clear();
  encoder->notes.clear();
  if (data)
    *data = nullptr;
  if (size)
    *size = 0;
  if (!options || !image || !data || !size)
    return encoder->error.set(YALO_ERROR_ARGUMENT, "No options, image or place for the file",
                              unit_file, __LINE__);
  // The enum fields are read as the ints a C caller may have stored.
  const int kind = yalo_raw(options->kind), format = yalo_raw(image->format),
            mask_format = mask ? yalo_raw(mask->format) : int(YALO_FORMAT_BILEVEL);
  if (kind < YALO_ENCODE_BILEVEL || kind > YALO_ENCODE_COMPOUND)
    return encoder->error.set(YALO_ERROR_ARGUMENT, "Unknown kind of file to make", unit_file,
                              __LINE__);
  if (format < 0 || format > 4 || mask_format < 0 || mask_format > 4)
    return encoder->error.set(YALO_ERROR_ARGUMENT, "Unknown pixel format", unit_file, __LINE__);
  try {
    const MadeFile file = encode(*options, *image, mask);
    std::string notes;
    for (const ChunkNote &c : file.chunks) {
      char line[64];
      // snprintf cuts a long id to fit the 64 bytes; c.what is added as a string afterwards, so
      // its length has no such limit.
      std::snprintf(line, sizeof line, "  '%s' %9lu bytes  ", c.id.c_str(), (unsigned long)c.size);
      notes += line + c.what + "\n";
    }
    // The notes are complete before this allocation, so nothing that can throw runs between it and
    // the handover to the caller. One byte is asked for when the file is empty, because malloc(0)
    // may return null and would look like a lack of memory.
    void *out = std::malloc(file.bytes.size() ? file.bytes.size() : 1);
    if (!out)
      return encoder->error.set(YALO_ERROR_MEMORY, GException::outofmemory, nullptr, 0);
    std::memcpy(out, file.bytes.data(), file.bytes.size());
    *data = out;
    *size = file.bytes.size();
    encoder->notes.swap(notes);
    return YALO_OK;
  } catch (const GException &exc) {
    // No exception may cross into a C caller, so the handlers here end with one for anything else
    // that is thrown.
    return encoder->error.set(yalo_classify(exc, YALO_ERROR_ARGUMENT), exc);
  } catch (const std::bad_alloc &) {
    return encoder->error.set(YALO_ERROR_MEMORY, GException::outofmemory, nullptr, 0);
  } catch (...) {
    return encoder->error.set(YALO_ERROR_ARGUMENT, "Unexpected failure while encoding", unit_file,
                              __LINE__);
  }
}
