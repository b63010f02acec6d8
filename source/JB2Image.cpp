#include "JB2Image.h"

#include <cstdint>
#include <cstring>
#include <vector>

#include "GException.h"

static const char unit_file[] = "..\\source\\JB2Image.cpp";

// ---- JB2Image

JB2Image::JB2Image() {}

JB2Image::~JB2Image() {}

int JB2Image::add_shape(const JB2Shape &shape) {
  int n = shapes.size();
  shapes.resize(0, n);
  shapes[n] = shape;
  return n;
}

int JB2Image::add_blit(const JB2Blit &blit) {
  int n = blits.size();
  blits.resize(0, n);
  blits[n] = blit;
  return n;
}

void JB2Image::reset_shapes() {
  blits.resize(0, -1);
  shapes.resize(0, -1);
}

void JB2Image::decode(ByteStream &stream) {
  width = height = 0;
  reset_shapes();
  JB2Codec codec(stream);
  codec.decode_image(*this);
}

GP<GBitmap> JB2Image::get_bitmap(const GRect &rect, int subsample, int align, int dy) const {
  if (width == 0 || height == 0)
    G_THROW_AT("Cannot create bitmap image for an unsized JB2Image object", unit_file, 221);
  const long long x0 = (long long)rect.xmin * subsample;
  const long long y0 = (long long)rect.ymin * subsample;
  const int w = rect.width(), h = rect.height();
  if (align < 1)
    align = 1;
  const int border = ((w + align - 1) & ~(align - 1)) - w;
  GP<GBitmap> bm = new GBitmap(h, w, border);
  long long levels = (long long)subsample * subsample + 1;
  bm->set_grays(levels > 257 || subsample < 1 ? 257 : int(levels));
  for (int i = 0; i < blits.size(); i++) {
    const JB2Blit &blit = blits[i];
    const JB2Shape &shape = shapes[blit.shape_index];
    if (!shape.bits)
      continue;
    long long x = (long long)blit.left - x0;
    long long y = (long long)blit.bottom + dy - y0;
    // Positions that do not fit an int lie far outside any bitmap.
    if (x < -0x7FFFFFFFLL || x > 0x7FFFFFFFLL || y < -0x7FFFFFFFLL || y > 0x7FFFFFFFLL)
      continue;
    bm->blit(shape.bits, int(x), int(y), subsample);
  }
  return bm;
}

namespace {

// Sets the bits of n packed bytes s (a shape's row) in the packed row d,
// moved right by shift (0..7) bits. Every bit set lies inside the row; the
// eight-byte form may read and rewrite up to seven bytes after the row's
// last changed one, which stay as they are.
inline void or_shifted(unsigned char *d, const unsigned char *s, int n, int shift) {
#if defined(__GNUC__) && defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  if (n <= 7) {
    uint64_t v, t;
    std::memcpy(&v, s, 8);
    v = __builtin_bswap64(v) & (~uint64_t(0) << (64 - 8 * n));
    std::memcpy(&t, d, 8);
    t |= __builtin_bswap64(v >> shift);
    std::memcpy(d, &t, 8);
    return;
  }
#endif
  if (shift == 0) {
    for (int k = 0; k < n; k++)
      d[k] |= s[k];
    return;
  }
  unsigned carry = 0;
  for (int k = 0; k < n; k++) {
    d[k] = (unsigned char)(d[k] | carry | (s[k] >> shift));
    carry = (unsigned(s[k]) << (8 - shift)) & 0xFFu;
  }
  if (carry)
    d[n] = (unsigned char)(d[n] | carry);
}

}  // namespace

void JB2Image::get_packed_bitmap(const GRect &rect, unsigned char *out) const {
  const size_t row_bytes = size_t(rect.width() + 7) / 8;
  get_packed_rows(rect, [&](const unsigned char *rows, int count) {
    std::memcpy(out, rows, size_t(count) * row_bytes);
    out += size_t(count) * row_bytes;
  });
}

void JB2Image::get_packed_rows(const GRect &rect,
                               const std::function<void(const unsigned char *, int)> &emit) const {
  if (width == 0 || height == 0)
    G_THROW_AT("Cannot create bitmap image for an unsized JB2Image object", unit_file, 221);
  const int w = rect.width(), h = rect.height();
  // Strips of about 128 KiB stay in the cache while they are painted and packed.
  const int strip = w >= 8192 ? 16 : (131072 / w < h ? 131072 / w : h);
  const int nstrips = (h + strip - 1) / strip;
  // The blits of each strip (strip 0 at the bottom); a blit that crosses
  // strip boundaries is in each of them.
  struct Placed {
    int x, y;
    const GBitmap *bits;
    int shape;
  };
  std::vector<Placed> placed;
  std::vector<int> first(size_t(nstrips) + 1, 0);
  std::vector<int> range;
  placed.reserve(size_t(blits.size()));
  range.reserve(2 * size_t(blits.size()));
  for (int i = 0; i < blits.size(); i++) {
    const JB2Blit &blit = blits[i];
    const JB2Shape &shape = shapes[blit.shape_index];
    if (!shape.bits)
      continue;
    const long long x = (long long)blit.left - rect.xmin;
    const long long y = (long long)blit.bottom - rect.ymin;
    const long long top = y + shape.bits->rows() - 1;
    if (x >= w || x + shape.bits->columns() <= 0 || y >= h || top < 0 ||
        shape.bits->rows() == 0 || shape.bits->columns() == 0)
      continue;
    const int s0 = y < 0 ? 0 : int(y / strip);
    const int s1 = top >= h ? nstrips - 1 : int(top / strip);
    placed.push_back(Placed{int(x), int(y), shape.bits, blit.shape_index});
    range.push_back(s0);
    range.push_back(s1);
    for (int s = s0; s <= s1; s++)
      first[size_t(s) + 1]++;
  }
  for (int s = 0; s < nstrips; s++)
    first[size_t(s) + 1] += first[size_t(s)];
  std::vector<int> member(static_cast<size_t>(first[size_t(nstrips)]));
  {
    std::vector<int> fill(first.begin(), first.end() - 1);
    for (size_t i = 0; i < placed.size(); i++)
      for (int s = range[2 * i]; s <= range[2 * i + 1]; s++)
        member[size_t(fill[size_t(s)]++)] = int(i);
  }

  const size_t row_bytes = size_t(w + 7) / 8;
  std::vector<GBitmap::RunCursor> cursors(placed.size());
  // Eight bytes to spare after the last row, for or_shifted.
  std::vector<unsigned char> strip_rows(size_t(strip) * row_bytes + 8);
  unsigned char *const dest = strip_rows.data();
  // A shape that lies across the page's width is painted from its own
  // packed rows (top row first, eight bytes to spare after the last),
  // made once however often the shape is placed: a row then takes a few
  // shifts and one OR where its runs took a branch each. Shapes that
  // cross the left or right edge are walked run by run.
  std::vector<unsigned char> shape_bits;
  std::vector<size_t> shape_at(size_t(shapes.size()), SIZE_MAX);
  auto packed_shape = [&](int index) -> const unsigned char * {
    size_t &at = shape_at[size_t(index)];
    if (at == SIZE_MAX) {
      const GBitmap &bits = *shapes[index].bits;
      const int sw = int(bits.columns()), sh = int(bits.rows());
      at = shape_bits.size();
      shape_bits.resize(at + size_t(sh) * size_t((sw + 7) / 8) + 8, 0);
      bits.blit_packed(shape_bits.data() + at, sw, sh, 0, 0);
    }
    return shape_bits.data() + at;
  };
  GP<GBitmap> full, part;
  for (int s = nstrips - 1; s >= 0; s--) {
    const int y0 = s * strip;
    const int rows = h - y0 < strip ? h - y0 : strip;
    // Blits add up their pixels, so a pixel covered 256 times would come
    // out white; with fewer blits than that in a strip, setting the bits of
    // the compressed shapes straight into the packed rows is the same.
    bool direct = first[size_t(s) + 1] - first[size_t(s)] < 256;
    for (int k = first[size_t(s)]; direct && k < first[size_t(s) + 1]; k++)
      direct = placed[size_t(member[size_t(k)])].bits->is_compressed();
    if (direct) {
      std::memset(dest, 0, size_t(rows) * row_bytes);
      for (int k = first[size_t(s)]; k < first[size_t(s) + 1]; k++) {
        const size_t i = size_t(member[size_t(k)]);
        const Placed &p = placed[i];
        const int sw = int(p.bits->columns()), sh = int(p.bits->rows());
        if (p.x < 0 || p.x + sw > w) {
          p.bits->blit_packed(dest, w, rows, p.x, p.y - y0, &cursors[i]);
          continue;
        }
        // Rows y0 .. y0 + rows - 1 of the page that the shape covers.
        const int lo = p.y > y0 ? p.y : y0;
        const int hi = p.y + sh < y0 + rows ? p.y + sh : y0 + rows;
        const int sb = (sw + 7) / 8, shift = p.x & 7;
        const unsigned char *src = packed_shape(p.shape) + size_t(sh - 1 - (lo - p.y)) * sb;
        unsigned char *d = dest + size_t(rows - 1 - (lo - y0)) * row_bytes + (p.x >> 3);
        for (int y = lo; y < hi; y++, src -= sb, d -= row_bytes)
          or_shifted(d, src, sb, shift);
      }
      emit(dest, rows);
      continue;
    }
    GP<GBitmap> &bm = rows < strip ? part : full;
    if (!bm)
      bm = new GBitmap(rows, w, 0);
    else
      for (int r = 0; r < rows; r++)
        std::memset((*bm)[r], 0, size_t(w));
    for (int k = first[size_t(s)]; k < first[size_t(s) + 1]; k++) {
      const Placed &p = placed[size_t(member[size_t(k)])];
      bm->blit(p.bits, p.x, p.y - y0);
    }
    bm->pack_rows(dest);
    emit(dest, rows);
  }
}

unsigned int JB2Image::memory_usage() const {
  unsigned int usage = 68 + 8 * unsigned(blits.size()) + 8 * unsigned(shapes.size());
  for (int i = 0; i < shapes.size(); i++)
    if (shapes[i].bits)
      usage += shapes[i].bits->memory_usage();
  return usage;
}

// ---- JB2Codec

JB2Codec::JB2Codec(ByteStream &stream)
    : zp(stream) {
  std::memset(direct_contexts, 0, sizeof(direct_contexts));
  std::memset(cross_contexts, 0, sizeof(cross_contexts));
  work_shape.parent = -1;
  work_blit.left = work_blit.bottom = 0;
  work_blit.shape_index = 0;
}

JB2Codec::~JB2Codec() {
  cells.release();
}

void JB2Codec::code_num(int &value, int low, int high, NumContext &root) {
  if (root < 0 || root >= cells.count)
    G_THROW_AT("(JB2Codec::CodeNum) Illegal NumContext", unit_file, 353);
  value = jb2_code_number(cells, low, high, root,
                          [this](ZPContext &ctx, int, bool) { return zp.decode_bit(ctx); });
}

void JB2Codec::decode_image(JB2Image &image) {
  if (got_start)
    G_THROW_AT("Please use a fresh JB2Codec to code a new image", unit_file, 1226);
  int type;
  do
    type = decode_record(image);
  while (!JB2Record::ends_stream(type));
  if (!got_start)
    G_THROW_AT("Corrupted file: No start record", unit_file, 1350);
  for (int i = 0; i < image.shapes.size(); i++)
    if (image.shapes[i].bits)
      image.shapes[i].bits->compress();
}

// Shape sizes come from the stream; a size that the bitmap's 16-bit fields
// cannot hold is damage, not a reason to wrap.
static void check_shape_size(int rows, int columns, int border) {
  if (rows < 0 || rows > 0xFFFF || columns < 0 || columns + border > 0xFFFF)
    G_THROW_AT("Corrupted file: Shape size out of range", unit_file, 1140);
}

int JB2Codec::decode_record(JB2Image &image) {
  int type;
  code_num(type, 0, record_type_high, record_type_ctx);
  GBitmap *bm = nullptr;
  if (JB2Record::has_shape(type)) {
    work_shape.bits = new GBitmap();
    work_shape.parent = type == JB2Record::NON_SHAPE_DATA ? -2 : -1;
    bm = work_shape.bits;
  }
  if (type > JB2Record::last_type)
    G_THROW_AT("Corrupted file: Unknown record type", unit_file, 1131);
  switch (type) {
  case JB2Record::START_RECORD:
    decode_image_size(image);
    zp.decode_bit(start_flag_ctx);
    break;
  case JB2Record::NEW_SHAPE:
  case JB2Record::NEW_SHAPE_LIBRARY:
  case JB2Record::NEW_SHAPE_PAGE:
  case JB2Record::NON_SHAPE_DATA: {
    int w, h;
    code_num(w, 0, jb2_big_positive, abs_width_ctx);
    code_num(h, 0, jb2_big_positive, abs_height_ctx);
    const int border = type <= JB2Record::NEW_SHAPE_LIBRARY ? 4 : 3;
    check_shape_size(h, w, border);
    zp.expect_decisions(uint64_t(h) * uint64_t(w));
    coded_area += uint64_t(h) * uint64_t(w);
    bm->init(h, w, border);
    decode_direct(*bm);
    if (type == JB2Record::NON_SHAPE_DATA)
      decode_absolute_location(work_blit, bm->rows());
    else if (JB2Record::has_relative_location(type))
      decode_relative_location(work_blit, bm->rows(), bm->columns());
    break;
  }
  case JB2Record::REFINED_SHAPE:
  case JB2Record::REFINED_SHAPE_LIBRARY:
  case JB2Record::REFINED_SHAPE_PAGE: {
    int libno;
    code_num(libno, lib_to_shape.lbound(), lib_to_shape.hbound(), match_index_ctx);
    work_shape.parent = lib_to_shape[libno];
    GBitmap &ref = *image.shapes[work_shape.parent].bits;
    const JB2LibBox box = lib_boxes[libno];
    int dw, dh;
    code_num(dw, jb2_big_negative, jb2_big_positive, rel_width_ctx);
    code_num(dh, jb2_big_negative, jb2_big_positive, rel_height_ctx);
    check_shape_size(box.height() + dh, box.width() + dw, 4);
    zp.expect_decisions(uint64_t(box.height() + dh) * uint64_t(box.width() + dw));
    coded_area += uint64_t(box.height() + dh) * uint64_t(box.width() + dw);
    bm->init(box.height() + dh, box.width() + dw, 4);
    // References are expanded for refinement; one at a time stays expanded,
    // so that refinements of many large shapes cannot hold them all at once,
    // while refining against the same shape again costs nothing more.
    // Refinements that take turns between large references expand one of
    // them each time, whatever few pixels they code themselves; such a
    // stream ends once the references it expanded outweigh the pixels it
    // coded.
    if (expanded_ref && expanded_ref != &ref)
      expanded_ref->compress();
    if (ref.is_compressed()) {
      expanded_area += uint64_t(ref.rows()) * ref.columns();
      if (expanded_area > 4 * coded_area + (uint64_t(1) << 26))
        G_THROW_AT("Corrupted file: Refinements expand their references too often", unit_file,
                   1146);
    }
    expanded_ref = &ref;
    decode_cross(*bm, ref, libno);
    if (JB2Record::has_relative_location(type))
      decode_relative_location(work_blit, bm->rows(), bm->columns());
    break;
  }
  case JB2Record::LIBRARY_COPY: {
    int libno;
    code_num(libno, lib_to_shape.lbound(), lib_to_shape.hbound(), match_index_ctx);
    work_blit.shape_index = lib_to_shape[libno];
    bm = image.shapes[work_blit.shape_index].bits;
    const JB2LibBox box = lib_boxes[libno];
    // The position coded for a copy is that of the shape's ink box.
    decode_relative_location(work_blit, bm->rows(), bm->columns());
    work_blit.left = uint16_t(work_blit.left - box.left);
    work_blit.bottom = uint16_t(work_blit.bottom - box.bottom);
    break;
  }
  case JB2Record::COMMENT_RECORD: {
    int n;
    code_num(n, 0, jb2_big_positive, comment_length_ctx);
    image.comment.clear();
    char *text = image.comment.rebuffer(n);
    for (int i = 0; i < n; i++) {
      int byte;
      code_num(byte, 0, 255, comment_byte_ctx);
      text[i] = char(byte);
    }
    image.comment.rebuffer(-1);
    break;
  }
  default:
    break;
  }
  int shapeno = -1;
  if (JB2Record::has_shape(type)) {
    shapeno = image.shapes.size();
    image.shapes.resize(0, shapeno);
    image.shapes[shapeno] = work_shape;
    shape_to_lib.resize(0, shapeno);
    shape_to_lib[shapeno] = -1;
    if (JB2Record::joins_library(type))
      add_to_library(shapeno, *bm);
  }
  // A copy of the expanded reference leaves it expanded for the next
  // refinement.
  if (bm && bm != expanded_ref)
    bm->compress();
  if (JB2Record::is_placed(type)) {
    if (type != JB2Record::LIBRARY_COPY)
      work_blit.shape_index = shapeno;
    // Rendering walks every placed shape, so a few bytes of copies could
    // otherwise cost hours; no page covers itself sixteen times over.
    placed_area += uint64_t(bm->rows()) * bm->columns();
    if (placed_area > 16 * uint64_t(page_width) * uint64_t(page_height) + (uint64_t(1) << 24))
      G_THROW_AT("Corrupted file: Shapes cover the page too many times", unit_file, 1145);
    image.add_blit(work_blit);
  }
  return type;
}

void JB2Codec::add_to_library(int shapeno, GBitmap &bm) {
  const int k = lib_to_shape.hbound() + 1;
  lib_to_shape.resize(0, k);
  lib_to_shape[k] = shapeno;
  shape_to_lib[shapeno] = k;
  lib_boxes.resize(0, k);
  lib_boxes[k] = JB2LibBox::of(bm);
}

void JB2Codec::decode_image_size(JB2Image &image) {
  int w, h;
  code_num(w, 0, jb2_big_positive, image_size_ctx);
  code_num(h, 0, jb2_big_positive, image_size_ctx);
  image.width = page_width = w;
  image.height = page_height = h;
  locator.start(h, !got_start);
  got_start = true;
}

void JB2Codec::decode_direct(GBitmap &bm) {
  bm.minborder(3);
  jb2_walk_direct(bm, direct_contexts, [this](ZPContext &ctx, unsigned char &pixel) {
    const int n = zp.decode_bit(ctx);
    pixel = (unsigned char)n;
    return n;
  });
}

void JB2Codec::decode_cross(GBitmap &bm, GBitmap &ref, int libno) {
  const JB2CrossOffset at = jb2_cross_offset(int(bm.columns()), int(bm.rows()), lib_boxes[libno]);
  bm.minborder(2);
  ref.uncompress();
  jb2_walk_cross(bm, ref, at, cross_contexts, [this](ZPContext &ctx, unsigned char &pixel) {
    const int n = zp.decode_bit(ctx);
    pixel = (unsigned char)n;
    return n;
  });
}

void JB2Codec::decode_relative_location(JB2Blit &blit, int rows, int columns) {
  if (!got_start)
    G_THROW_AT("Corrupted file: No start record", unit_file, 590);
  const int new_line = zp.decode_bit(new_line_ctx);
  int dx, dy;
  if (new_line) {
    code_num(dx, jb2_big_negative, jb2_big_positive, line_dx_ctx);
    code_num(dy, jb2_big_negative, jb2_big_positive, line_dy_ctx);
  } else {
    code_num(dx, jb2_big_negative, jb2_big_positive, same_dx_ctx);
    code_num(dy, jb2_big_negative, jb2_big_positive, same_dy_ctx);
  }
  int left, bottom;
  locator.place(new_line, dx, dy, rows, columns, left, bottom);
  blit.left = JB2Locator::blit_coordinate(left);
  blit.bottom = JB2Locator::blit_coordinate(bottom);
}

void JB2Codec::decode_absolute_location(JB2Blit &blit, int rows) {
  if (!got_start)
    G_THROW_AT("Corrupted file: No start record", unit_file, 671);
  int left, top;
  code_num(left, 1, page_width, abs_x_ctx);
  code_num(top, 1, page_height, abs_y_ctx);
  blit.left = uint16_t(JB2Locator::absolute_left(left));
  blit.bottom = uint16_t(JB2Locator::absolute_bottom(top, rows));
}
