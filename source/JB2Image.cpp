#include "JB2Image.h"

#include <cstdint>
#include <cstring>
#include <vector>

#include "GException.h"

static const char unit_file[] = "..\\source\\JB2Image.cpp";

// Number fields of the stream: sizes and counts in 0..2^18-2, differences
// in -(2^18-1)..2^18-2.
static const int big_positive = 262142;
static const int big_negative = -262143;

// Location state adds coded differences without bound; let it wrap like the
// 16-bit fields it ends up in instead of overflowing.
static inline int wrap_add(int a, int b) { return int(unsigned(a) + unsigned(b)); }
static inline int wrap_sub(int a, int b) { return int(unsigned(a) - unsigned(b)); }

static inline int median3(int a, int b, int c) {
  int lo = a < b ? a : b, hi = a < b ? b : a;
  return c < lo ? lo : (c > hi ? hi : c);
}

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

void JB2Codec::CodeNum(int &value, int low, int high, NumContext &root) {
  if (root < 0 || root >= cells.count)
    G_THROW_AT("(JB2Codec::CodeNum) Illegal NumContext", unit_file, 353);
  int *ctx = &root;
  // One step down the tree: the decision at cutoff. A node is assigned on
  // every step, also where the bounds leave no choice, so that the trees grow
  // the same way for every number.
  auto step = [&](int cutoff) {
    const int cell = cells.assign(*ctx);
    int decision;
    if (low >= cutoff)
      decision = 1;
    else if (high >= cutoff)
      decision = zp.decode_bit(cells.context[cell]);
    else
      decision = 0;
    ctx = decision ? &cells.one[cell] : &cells.zero[cell];
    return decision;
  };
  // The sign; a negative number is coded as its complement -v - 1.
  const bool negative = !step(0);
  if (negative) {
    const int t = -high - 1;
    high = -low - 1;
    low = t;
  }
  // Doubling cutoffs 1, 3, 7, ... until the magnitude is below one,
  int cutoff = 1;
  while (step(cutoff))
    cutoff = 2 * cutoff + 1;
  int range = (cutoff + 1) / 2;
  cutoff = range == 1 ? 0 : cutoff - range / 2;
  // then halving inside that range.
  while (range != 1) {
    const int decision = step(cutoff);
    range /= 2;
    if (range != 1)
      cutoff += decision ? range / 2 : -(range / 2);
    else if (!decision)
      cutoff -= 1;
  }
  value = negative ? -cutoff - 1 : cutoff;
}

void JB2Codec::decode_image(JB2Image &image) {
  if (got_start)
    G_THROW_AT("Please use a fresh JB2Codec to code a new image", unit_file, 1226);
  int type;
  do
    type = decode_record(image);
  while (type != 11 && type != 9);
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
  CodeNum(type, 0, record_type_high, record_type_ctx);
  GBitmap *bm = nullptr;
  if ((type >= 1 && type <= 6) || type == 8) {
    work_shape.bits = new GBitmap();
    work_shape.parent = type == 8 ? -2 : -1;
    bm = work_shape.bits;
  }
  if (type > 11)
    G_THROW_AT("Corrupted file: Unknown record type", unit_file, 1131);
  switch (type) {
  case 0:
    decode_image_size(image);
    zp.decode_bit(start_flag_ctx);
    break;
  case 1:
  case 2:
  case 3:
  case 8: {
    int w, h;
    CodeNum(w, 0, big_positive, abs_width_ctx);
    CodeNum(h, 0, big_positive, abs_height_ctx);
    const int border = type <= 2 ? 4 : 3;
    check_shape_size(h, w, border);
    zp.expect_decisions(uint64_t(h) * uint64_t(w));
    bm->init(h, w, border);
    decode_direct(*bm);
    if (type == 1 || type == 3)
      decode_relative_location(work_blit, bm->rows(), bm->columns());
    else if (type == 8)
      decode_absolute_location(work_blit, bm->rows());
    break;
  }
  case 4:
  case 5:
  case 6: {
    int libno;
    CodeNum(libno, lib_to_shape.lbound(), lib_to_shape.hbound(), match_index_ctx);
    work_shape.parent = lib_to_shape[libno];
    GBitmap &ref = *image.shapes[work_shape.parent].bits;
    const LibBox box = lib_boxes[libno];
    const int cw = box.right - box.left + 1, ch = box.top - box.bottom + 1;
    int dw, dh;
    CodeNum(dw, big_negative, big_positive, rel_width_ctx);
    CodeNum(dh, big_negative, big_positive, rel_height_ctx);
    check_shape_size(ch + dh, cw + dw, 4);
    zp.expect_decisions(uint64_t(ch + dh) * uint64_t(cw + dw));
    bm->init(ch + dh, cw + dw, 4);
    // References are expanded for refinement; one at a time stays expanded,
    // so that refinements of many large shapes cannot hold them all at once,
    // while refining against the same shape again costs nothing more.
    if (expanded_ref && expanded_ref != &ref)
      expanded_ref->compress();
    expanded_ref = &ref;
    decode_cross(*bm, ref, libno);
    if (type != 5)
      decode_relative_location(work_blit, bm->rows(), bm->columns());
    break;
  }
  case 7: {
    int libno;
    CodeNum(libno, lib_to_shape.lbound(), lib_to_shape.hbound(), match_index_ctx);
    work_blit.shape_index = lib_to_shape[libno];
    bm = image.shapes[work_blit.shape_index].bits;
    const LibBox box = lib_boxes[libno];
    // The position coded for a copy is that of the shape's ink box.
    decode_relative_location(work_blit, bm->rows(), bm->columns());
    work_blit.left = uint16_t(work_blit.left - box.left);
    work_blit.bottom = uint16_t(work_blit.bottom - box.bottom);
    break;
  }
  case 10: {
    int n;
    CodeNum(n, 0, big_positive, comment_length_ctx);
    image.comment.clear();
    char *text = image.comment.rebuffer(n);
    for (int i = 0; i < n; i++) {
      int byte;
      CodeNum(byte, 0, 255, comment_byte_ctx);
      text[i] = char(byte);
    }
    image.comment.rebuffer(-1);
    break;
  }
  default:
    break;
  }
  int shapeno = -1;
  if ((type >= 1 && type <= 6) || type == 8) {
    shapeno = image.shapes.size();
    image.shapes.resize(0, shapeno);
    image.shapes[shapeno] = work_shape;
    shape_to_lib.resize(0, shapeno);
    shape_to_lib[shapeno] = -1;
    if (type == 1 || type == 2 || type == 4 || type == 5)
      add_to_library(shapeno, *bm);
  }
  if (bm)
    bm->compress();
  if (type == 1 || type == 3 || type == 4 || type == 6 || type == 8)
    work_blit.shape_index = shapeno;
  if (type == 1 || type == 3 || type == 4 || type == 6 || type == 7 || type == 8) {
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
  int left, bottom, right, top;
  if (!bm.black_box(left, bottom, right, top))
    left = right = bottom = top = 0;
  lib_boxes.resize(0, k);
  LibBox &box = lib_boxes[k];
  box.top = int16_t(top);
  box.left = int16_t(left);
  box.right = int16_t(right);
  box.bottom = int16_t(bottom);
}

void JB2Codec::decode_image_size(JB2Image &image) {
  int w, h;
  CodeNum(w, 0, big_positive, image_size_ctx);
  CodeNum(h, 0, big_positive, image_size_ctx);
  image.width = page_width = w;
  image.height = page_height = h;
  line_left = 0;
  prev_right = 0;
  line_bottom = h;
  // The start record leaves prev_bottom alone; only a stream whose first
  // location is a same-line one reads it before a new line sets it, and
  // then it starts from the height of the first start record.
  if (!got_start)
    prev_bottom = h;
  recent_bottoms[0] = recent_bottoms[1] = recent_bottoms[2] = h;
  recent_pos = 0;
  got_start = true;
}

void JB2Codec::decode_direct(GBitmap &bm) {
  bm.minborder(3);
  const int columns = bm.columns();
  if (columns == 0)
    return;
  for (int y = int(bm.rows()) - 1; y >= 0; y--) {
    // The borders and the zero rows above the image stand in for every
    // neighbour outside it, so the loop needs no bounds tests.
    const unsigned char *up2 = bm[y + 2];
    const unsigned char *up1 = bm[y + 1];
    unsigned char *cur = bm[y];
    int ctx = (up2[-1] << 9) | (up2[0] << 8) | (up2[1] << 7) | (up1[-2] << 6) | (up1[-1] << 5) |
              (up1[0] << 4) | (up1[1] << 3) | (up1[2] << 2) | (cur[-2] << 1) | cur[-1];
    for (int c = 0; c < columns; c++) {
      const int n = zp.decode_bit(direct_contexts[ctx]);
      cur[c] = (unsigned char)n;
      ctx = ((ctx << 1) & 0x37A) | (up1[c + 3] << 2) | (up2[c + 2] << 7) | n;
    }
  }
}

void JB2Codec::decode_cross(GBitmap &bm, GBitmap &ref, int libno) {
  const LibBox box = lib_boxes[libno];
  const int dw = bm.columns(), dh = bm.rows(), cw = ref.columns();
  // Lay the middle of the new shape over the middle of the reference's ink box.
  const int xd2c = (dw / 2 - dw + 1) - ((box.right - box.left + 1) / 2 - box.right);
  const int yd2c = (dh / 2 - dh + 1) - ((box.top - box.bottom + 1) / 2 - box.top);
  bm.minborder(2);
  ref.minborder(2 - xd2c);
  ref.minborder(2 + dw + xd2c - cw);
  ref.uncompress();
  if (dw == 0)
    return;
  for (int y = dh - 1; y >= 0; y--) {
    const unsigned char *up1 = bm[y + 1];
    unsigned char *cur = bm[y];
    const unsigned char *xup1 = ref[y + yd2c + 1] + xd2c;
    const unsigned char *xup0 = ref[y + yd2c] + xd2c;
    const unsigned char *xdn1 = ref[y + yd2c - 1] + xd2c;
    int ctx = (up1[-1] << 10) | (up1[0] << 9) | (up1[1] << 8) | (cur[-1] << 7) | (xup1[0] << 6) |
              (xup0[-1] << 5) | (xup0[0] << 4) | (xup0[1] << 3) | (xdn1[-1] << 2) |
              (xdn1[0] << 1) | xdn1[1];
    for (int c = 0; c < dw; c++) {
      const int n = zp.decode_bit(cross_contexts[ctx]);
      cur[c] = (unsigned char)n;
      ctx = ((ctx << 1) & 0x636) | (up1[c + 2] << 8) | (xup1[c + 1] << 6) | (xup0[c + 2] << 3) |
            xdn1[c + 2] | (n << 7);
    }
  }
}

void JB2Codec::decode_relative_location(JB2Blit &blit, int rows, int columns) {
  if (!got_start)
    G_THROW_AT("Corrupted file: No start record", unit_file, 590);
  const int new_line = zp.decode_bit(new_line_ctx);
  int dx, dy, left, bottom;
  if (new_line) {
    CodeNum(dx, big_negative, big_positive, line_dx_ctx);
    CodeNum(dy, big_negative, big_positive, line_dy_ctx);
    left = wrap_add(line_left, dx);
    const int top = wrap_add(line_bottom, dy);
    bottom = wrap_add(wrap_sub(top, rows), 1);
    line_left = left;
    prev_right = wrap_add(left, columns - 1);
    line_bottom = bottom;
    prev_bottom = bottom;
    recent_bottoms[0] = recent_bottoms[1] = recent_bottoms[2] = bottom;
    recent_pos = 0;
  } else {
    CodeNum(dx, big_negative, big_positive, same_dx_ctx);
    CodeNum(dy, big_negative, big_positive, same_dy_ctx);
    left = wrap_add(prev_right, dx);
    bottom = wrap_add(prev_bottom, dy);
    prev_right = wrap_add(left, columns - 1);
    recent_pos = (recent_pos + 1) % 3;
    recent_bottoms[recent_pos] = bottom;
    prev_bottom = median3(recent_bottoms[0], recent_bottoms[1], recent_bottoms[2]);
  }
  blit.left = uint16_t(unsigned(left) - 1u);
  blit.bottom = uint16_t(unsigned(bottom) - 1u);
}

void JB2Codec::decode_absolute_location(JB2Blit &blit, int rows) {
  if (!got_start)
    G_THROW_AT("Corrupted file: No start record", unit_file, 671);
  int left, top;
  CodeNum(left, 1, page_width, abs_x_ctx);
  CodeNum(top, 1, page_height, abs_y_ctx);
  blit.left = uint16_t(left - 1);
  blit.bottom = uint16_t(top - rows);
}
