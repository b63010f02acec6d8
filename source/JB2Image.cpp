#include "JB2Image.h"

#include <cstdint>
#include <cstring>
#include <vector>

#include "GException.h"
#include "GOS.h"

static const char unit_file[] = "..\\source\\JB2Image.cpp";

// ---- JB2Image

JB2Image::JB2Image() {}

JB2Image::~JB2Image() {}

int JB2Image::add_shape(const JB2Shape &shape) {
  shapes.add(shape.parent, shape.bits);
  return shapes.size() - 1;
}

int JB2Image::add_blit(const JB2Blit &blit) {
  int n = blits.size();
  blits.resize(0, n);
  blits[n] = blit;
  return n;
}

void JB2Image::reset_shapes() {
  blits.resize(0, -1);
  shapes.clear();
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
    if (!shapes.has_bits(blit.shape_index))
      continue;
    long long x = (long long)blit.left - x0;
    long long y = (long long)blit.bottom + dy - y0;
    // Positions that do not fit an int lie far outside any bitmap.
    if (x < -0x7FFFFFFFLL || x > 0x7FFFFFFFLL || y < -0x7FFFFFFFLL || y > 0x7FFFFFFFLL)
      continue;
    add_counts(*bm, blit.shape_index, int(x), int(y), subsample);
  }
  return bm;
}

void JB2Image::add_counts(GBitmap &bm, int shape, int x, int y, int s) const {
  const int nrows = int(bm.rows()), ncolumns = int(bm.columns());
  if (s < 1 || nrows == 0 || ncolumns == 0)
    return;
  const int sr = shapes.rows(shape), sc = shapes.columns(shape);
  const long long width = (long long)s * ncolumns, height = (long long)s * nrows;
  if (x >= width || y >= height || (long long)x + sc < 0 || (long long)y + sr < 0)
    return;
  unsigned char *const base = bm[0];
  const size_t stride = bm.rowsize();
  // Rows below the page's bottom are not walked. The painter holds copies
  // of what it reads, which the bytes it writes then cannot alias; the cell
  // row is found once a shape row, not once a run.
  int walked_row = -1;
  unsigned char *d = nullptr;
  shapes.walk(shape, -y, [=](int row, int a, int b) mutable {
    if (row != walked_row) {
      walked_row = row;
      const long long dr = ((long long)y + row) / s;
      d = dr < nrows ? base + size_t(dr) * stride : nullptr;
    }
    if (d)
      GBitmap::add_run_counts(d, (long long)x + a, (long long)x + b, s, width);
  });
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
    int shape;
  };
  std::vector<Placed> placed;
  std::vector<int> first(size_t(nstrips) + 1, 0);
  std::vector<int> range;
  placed.reserve(size_t(blits.size()));
  range.reserve(2 * size_t(blits.size()));
  for (int i = 0; i < blits.size(); i++) {
    const JB2Blit &blit = blits[i];
    const int si = blit.shape_index;
    if (!shapes.has_bits(si))
      continue;
    const long long x = (long long)blit.left - rect.xmin;
    const long long y = (long long)blit.bottom - rect.ymin;
    const long long top = y + shapes.rows(si) - 1;
    if (x >= w || x + shapes.columns(si) <= 0 || y >= h || top < 0 || shapes.rows(si) == 0 ||
        shapes.columns(si) == 0)
      continue;
    const int s0 = y < 0 ? 0 : int(y / strip);
    const int s1 = top >= h ? nstrips - 1 : int(top / strip);
    placed.push_back(Placed{int(x), int(y), si});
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
  std::vector<JB2ShapeStore::Cursor> cursors(placed.size());
  // Eight bytes to spare after the last row, for or_shifted.
  std::vector<unsigned char> strip_rows(size_t(strip) * row_bytes + 8);
  unsigned char *const dest = strip_rows.data();
  // A shape that lies across the page's width is painted from its own
  // packed rows (top row first, eight bytes to spare after the last),
  // made once however often the shape is placed unless it is kept packed:
  // a row then takes a few shifts and one OR where its runs took a branch
  // each. Shapes that cross the left or right edge are walked run by run.
  std::vector<unsigned char> shape_bits;
  std::vector<size_t> shape_at;
  auto packed_shape = [&](int index) -> const unsigned char * {
    if (const unsigned char *kept = shapes.packed_rows(index))
      return kept;
    if (shape_at.empty())
      shape_at.assign(size_t(shapes.size()), SIZE_MAX);
    size_t &at = shape_at[size_t(index)];
    if (at == SIZE_MAX) {
      const int sw = shapes.columns(index), sh = shapes.rows(index);
      const size_t sb = size_t(sw + 7) / 8;
      at = shape_bits.size();
      shape_bits.resize(at + size_t(sh) * sb + 8, 0);
      unsigned char *const top = shape_bits.data() + at;
      shapes.walk(index, 0, [&](int row, int a, int b) {
        GBitmap::set_packed_run(top + size_t(sh - 1 - row) * sb, a, b);
      });
    }
    return shape_bits.data() + at;
  };
  // Sets the black pixels of a placed shape that fall in the strip's rows
  // and the page's columns, walking on from where the last strip stopped.
  auto paint_runs = [&](size_t i, int y0, int rows) {
    const Placed &p = placed[i];
    const int y = p.y - y0;
    shapes.walk(p.shape, -y, cursors[i], [&](int row, int a, int b) {
      if (y + row >= rows)
        return;
      a = p.x + a < 0 ? 0 : p.x + a;
      b = p.x + b > w ? w : p.x + b;
      GBitmap::set_packed_run(dest + size_t(rows - 1 - (y + row)) * row_bytes, a, b);
    });
  };
  GP<GBitmap> full, part;
  for (int s = nstrips - 1; s >= 0; s--) {
    const int y0 = s * strip;
    const int rows = h - y0 < strip ? h - y0 : strip;
    // Blits add up their pixels, so a pixel covered 256 times would come
    // out white; with fewer blits than that in a strip, setting the bits of
    // the compressed shapes straight into the packed rows is the same.
    if (first[size_t(s) + 1] - first[size_t(s)] < 256) {
      std::memset(dest, 0, size_t(rows) * row_bytes);
      for (int k = first[size_t(s)]; k < first[size_t(s) + 1]; k++) {
        const size_t i = size_t(member[size_t(k)]);
        const Placed &p = placed[i];
        const int sw = shapes.columns(p.shape), sh = shapes.rows(p.shape);
        if (p.x < 0 || p.x + sw > w) {
          paint_runs(i, y0, rows);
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
      add_counts(*bm, p.shape, p.x, p.y - y0, 1);
    }
    bm->pack_rows(dest);
    emit(dest, rows);
  }
}

unsigned int JB2Image::memory_usage() const {
  unsigned int usage = 68 + 8 * unsigned(blits.size()) + 8 * unsigned(shapes.size());
  for (int i = 0; i < shapes.size(); i++)
    usage += shapes.memory_usage(i);
  return usage;
}

// ---- JB2Codec

JB2Codec::JB2Codec(ByteStream &stream)
    : zp(stream), stream_bytes(stream.remaining()) {
  std::memset(direct_contexts, 0, sizeof(direct_contexts));
  std::memset(cross_contexts, 0, sizeof(cross_contexts));
  work_bits = new GBitmap();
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
}

// Shape sizes come from the stream; a size that the bitmap's 16-bit fields
// cannot hold is damage, not a reason to wrap.
static void check_shape_size(int rows, int columns, int border) {
  if (rows < 0 || rows > 0xFFFF || columns < 0 || columns + border > 0xFFFF)
    G_THROW_AT("Corrupted file: Shape size out of range", unit_file, 1140);
}

// Shapes of more pixels than this are decoded three rows at a time into
// packed rows rather than into a byte a pixel.
static const uint64_t windowed_pixels = uint64_t(1) << 22;

const JB2Codec::LibraryEntry &JB2Codec::library_entry(int libno) const {
  // An empty library still lets the stream name entry 0.
  if (libno < 0 || size_t(libno) >= library.size())
    G_THROW_AT("Illegal GArray subscript", gcontainer_file, 907);
  return library[size_t(libno)];
}

int JB2Codec::decode_record(JB2Image &image) {
  int type;
  code_num(type, 0, record_type_high, record_type_ctx);
  GBitmap *bm = nullptr;
  int parent = -1;
  if (JB2Record::has_shape(type)) {
    bm = work_bits;
    parent = type == JB2Record::NON_SHAPE_DATA ? -2 : -1;
  }
  if (type > JB2Record::last_type)
    G_THROW_AT("Corrupted file: Unknown record type", unit_file, 1131);
  // The size of the record's shape, and whether it went to the image as
  // packed rows already (bm is then left empty).
  int rows = 0, columns = 0;
  bool stored = false;
  JB2LibBox box{0, 0, 0, 0};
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
    rows = h;
    columns = w;
    if (uint64_t(h) * uint64_t(w) > windowed_pixels) {
      decode_direct_packed(image, parent, h, w, &box);
      stored = true;
    } else {
      bm->init(h, w, border);
      decode_direct(*bm);
    }
    if (type == JB2Record::NON_SHAPE_DATA)
      decode_absolute_location(work_blit, rows);
    else if (JB2Record::has_relative_location(type))
      decode_relative_location(work_blit, rows, columns);
    break;
  }
  case JB2Record::REFINED_SHAPE:
  case JB2Record::REFINED_SHAPE_LIBRARY:
  case JB2Record::REFINED_SHAPE_PAGE: {
    int libno;
    code_num(libno, 0, int(library.size()) - 1, match_index_ctx);
    const LibraryEntry &ref_entry = library_entry(libno);
    parent = ref_entry.shape;
    const JB2LibBox ref_box = ref_entry.box;
    int dw, dh;
    code_num(dw, jb2_big_negative, jb2_big_positive, rel_width_ctx);
    code_num(dh, jb2_big_negative, jb2_big_positive, rel_height_ctx);
    check_shape_size(ref_box.height() + dh, ref_box.width() + dw, 4);
    zp.expect_decisions(uint64_t(ref_box.height() + dh) * uint64_t(ref_box.width() + dw));
    coded_area += uint64_t(ref_box.height() + dh) * uint64_t(ref_box.width() + dw);
    bm->init(ref_box.height() + dh, ref_box.width() + dw, 4);
    rows = int(bm->rows());
    columns = int(bm->columns());
    // References are expanded for refinement; one at a time stays expanded,
    // so that refinements of many large shapes cannot hold them all at once,
    // while refining against the same shape again costs nothing more.
    // Refinements that take turns between large references expand one of
    // them each time, whatever few pixels they code themselves; such a
    // stream ends once the references it expanded outweigh the pixels it
    // coded.
    if (expanded_index != parent) {
      expanded_ref = nullptr;
      expanded_index = -1;
      const JB2ShapeStore &shapes = image.shapes;
      expanded_area += uint64_t(shapes.rows(parent)) * uint64_t(shapes.columns(parent));
      if (expanded_area > 4 * coded_area + (uint64_t(1) << 26))
        G_THROW_AT("Corrupted file: Refinements expand their references too often", unit_file,
                   1146);
      expanded_ref = shapes.expanded(parent, 4);
      expanded_index = parent;
    }
    decode_cross(*bm, *expanded_ref, ref_box);
    if (JB2Record::has_relative_location(type))
      decode_relative_location(work_blit, rows, columns);
    break;
  }
  case JB2Record::LIBRARY_COPY: {
    int libno;
    code_num(libno, 0, int(library.size()) - 1, match_index_ctx);
    const LibraryEntry &entry = library_entry(libno);
    work_blit.shape_index = entry.shape;
    rows = image.shapes.rows(entry.shape);
    columns = image.shapes.columns(entry.shape);
    // The position coded for a copy is that of the shape's ink box.
    decode_relative_location(work_blit, rows, columns);
    work_blit.left = uint16_t(work_blit.left - entry.box.left);
    work_blit.bottom = uint16_t(work_blit.bottom - entry.box.bottom);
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
    if (!stored) {
      if (JB2Record::joins_library(type))
        box = JB2LibBox::of(*bm);
      bm->encode_to(work_runs);
      image.shapes.add_runs(parent, rows, columns, work_runs.data(), work_runs.size());
    }
    shapeno = image.shapes.size() - 1;
    if (JB2Record::joins_library(type))
      add_to_library(shapeno, box);
    check_dictionary(image, 0);
  }
  if (JB2Record::is_placed(type)) {
    if (type != JB2Record::LIBRARY_COPY)
      work_blit.shape_index = shapeno;
    // Rendering walks every placed shape, so a few bytes of copies could
    // otherwise cost hours; no page covers itself sixteen times over.
    placed_area += uint64_t(rows) * uint64_t(columns);
    if (placed_area > 16 * uint64_t(page_width) * uint64_t(page_height) + (uint64_t(1) << 24))
      G_THROW_AT("Corrupted file: Shapes cover the page too many times", unit_file, 1145);
    image.add_blit(work_blit);
  }
  return type;
}

void JB2Codec::check_dictionary(const JB2Image &image, uint64_t more) const {
  if (stream_bytes < 0)
    return;
  const uint64_t limit = dictionary_base + 64 * uint64_t(stream_bytes);
  if (image.shapes.memory_bytes() + library.size() * sizeof(LibraryEntry) + more > limit)
    g_throw_format(unit_file, 1147, "Not enough memory allowed for this image (limit %lu MiB)",
                   (unsigned long)(limit >> 20));
}

void JB2Codec::add_to_library(int shapeno, const JB2LibBox &box) {
  library.push_back(LibraryEntry{box, shapeno});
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

// The ink box of packed rows (top row first), as JB2LibBox::of gives it.
static JB2LibBox packed_box(const unsigned char *packed, int rows, int columns) {
  const size_t row_bytes = size_t(columns + 7) / 8;
  int left = columns, right = -1, bottom = rows, top = -1;
  for (int r = 0; r < rows; r++) {
    const unsigned char *row = packed + size_t(r) * row_bytes;
    size_t first = 0, last = row_bytes;
    while (first < row_bytes && !row[first])
      first++;
    if (first == row_bytes)
      continue;
    while (!row[last - 1])
      last--;
    int l = int(8 * first), rt = int(8 * (last - 1)) + 7;
    while (!(row[first] & (0x80 >> (l & 7))))
      l++;
    while (!(row[last - 1] & (0x80 >> (rt & 7))))
      rt--;
    const int from_bottom = rows - 1 - r;
    left = l < left ? l : left;
    right = rt > right ? rt : right;
    bottom = from_bottom < bottom ? from_bottom : bottom;
    top = from_bottom > top ? from_bottom : top;
  }
  if (right < 0)
    return JB2LibBox{0, 0, 0, 0};
  return JB2LibBox{int16_t(top), int16_t(left), int16_t(right), int16_t(bottom)};
}

void JB2Codec::decode_direct_packed(JB2Image &image, int parent, int rows, int columns,
                                    JB2LibBox *box) {
  const size_t row_bytes = size_t(columns + 7) / 8;
  // The packed rows are held while the shape is decoded, whatever form it
  // is kept in afterwards.
  check_dictionary(image, uint64_t(rows) * row_bytes);
  const size_t stride = size_t(columns) + 6;
  // Three rows that take turns and a row of zeros above the top, each with
  // three zero pixels either side.
  GOS::Buffer window(4 * stride);
  std::memset(window.data(), 0, window.size());
  unsigned char *const zero = window.data() + 3 * stride + 3;
  auto row = [&](int y) { return y >= rows ? zero : window.data() + size_t(y % 3) * stride + 3; };
  GOS::Buffer packed(size_t(rows) * row_bytes);
  jb2_walk_direct_rows(
      rows, columns, row,
      [&](int y) {
        GBitmap::pack_pixels(row(y), columns, packed.data() + size_t(rows - 1 - y) * row_bytes);
        // Row y + 2 is not read again; its buffer takes row y - 1.
        if (y + 2 < rows)
          std::memset(row(y + 2) - 3, 0, stride);
      },
      direct_contexts,
      [this](ZPContext &ctx, unsigned char &pixel) {
        const int n = zp.decode_bit(ctx);
        pixel = (unsigned char)n;
        return n;
      });
  *box = packed_box(packed.data(), rows, columns);
  image.shapes.add_packed(parent, rows, columns, packed.data());
}

void JB2Codec::decode_cross(GBitmap &bm, const GBitmap &ref, const JB2LibBox &ref_box) {
  const JB2CrossOffset at = jb2_cross_offset(int(bm.columns()), int(bm.rows()), ref_box);
  bm.minborder(2);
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
