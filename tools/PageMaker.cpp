#include "PageMaker.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>

#include "GException.h"
#include "IFFWriter.h"
#include "IWImage.h"
#include "IWEncoder.h"
#include "JB2Encoder.h"
#include "YaloImage.h"

static const char unit_file[] = "..\\tools\\PageMaker.cpp";

namespace {

std::string text(const char *fmt, int a, int b = 0, int c = 0, int d = 0) {
  char buf[256];
  std::snprintf(buf, sizeof(buf), fmt, a, b, c, d);
  return buf;
}

int ceil_div(int a, int b) { return (a + b - 1) / b; }

// Per-cell sums of colours and their pixel counts, for a grid of w x h cells.
struct CellSums {
  int w, h;
  std::vector<uint64_t> r, g, b, n;
  CellSums(int w, int h)
      : w(w), h(h), r(size_t(w) * h), g(size_t(w) * h), b(size_t(w) * h), n(size_t(w) * h) {}
};

struct Rgb {
  int r, g, b;
};

// Fills the cells that hold no pixel with a smooth blend of their surroundings:
// averages are pulled up a pyramid of 2x2 cells, and every empty cell takes a
// bilinear mix of the level above it, then, over `fill_sweeps` sweeps, the
// mean of its four neighbours. Smooth fill is what the wavelet coder spends
// the fewest bits on.
GP<GPixmap> fill_cells(const CellSums &cells, int fill_sweeps) {
  struct Level {
    int w, h;
    std::vector<uint64_t> r, g, b, n;
    std::vector<Rgb> value;
  };
  std::vector<Level> levels;
  levels.push_back({cells.w, cells.h, cells.r, cells.g, cells.b, cells.n, {}});
  while (levels.back().w > 1 || levels.back().h > 1) {
    const Level &fine = levels.back();
    Level coarse;
    coarse.w = (fine.w + 1) / 2;
    coarse.h = (fine.h + 1) / 2;
    size_t count = size_t(coarse.w) * coarse.h;
    coarse.r.assign(count, 0);
    coarse.g.assign(count, 0);
    coarse.b.assign(count, 0);
    coarse.n.assign(count, 0);
    for (int y = 0; y < fine.h; y++)
      for (int x = 0; x < fine.w; x++) {
        size_t f = size_t(y) * fine.w + x, c = size_t(y / 2) * coarse.w + x / 2;
        coarse.r[c] += fine.r[f];
        coarse.g[c] += fine.g[f];
        coarse.b[c] += fine.b[f];
        coarse.n[c] += fine.n[f];
      }
    levels.push_back(std::move(coarse));
  }

  auto average = [](const Level &l, size_t i) {
    uint64_t n = l.n[i];
    return Rgb{int((l.r[i] + n / 2) / n), int((l.g[i] + n / 2) / n), int((l.b[i] + n / 2) / n)};
  };
  Level &top = levels.back();
  top.value.assign(1, top.n[0] ? average(top, 0) : Rgb{255, 255, 255});
  for (int k = int(levels.size()) - 2; k >= 0; k--) {
    Level &l = levels[size_t(k)];
    const Level &up = levels[size_t(k) + 1];
    l.value.resize(size_t(l.w) * l.h);
    for (int y = 0; y < l.h; y++) {
      int py = y / 2, qy = (y & 1) ? std::min(py + 1, up.h - 1) : std::max(py - 1, 0);
      for (int x = 0; x < l.w; x++) {
        size_t i = size_t(y) * l.w + x;
        if (l.n[i]) {
          l.value[i] = average(l, i);
          continue;
        }
        int px = x / 2, qx = (x & 1) ? std::min(px + 1, up.w - 1) : std::max(px - 1, 0);
        const Rgb &a = up.value[size_t(py) * up.w + px], &b = up.value[size_t(py) * up.w + qx];
        const Rgb &c = up.value[size_t(qy) * up.w + px], &d = up.value[size_t(qy) * up.w + qx];
        l.value[i] = Rgb{(9 * a.r + 3 * b.r + 3 * c.r + d.r + 8) >> 4,
                         (9 * a.g + 3 * b.g + 3 * c.g + d.g + 8) >> 4,
                         (9 * a.b + 3 * b.b + 3 * c.b + d.b + 8) >> 4};
      }
    }
  }

  const Level &base = levels[0];
  const size_t count = size_t(base.w) * base.h;
  std::vector<float> plane[3];
  for (int k = 0; k < 3; k++)
    plane[k].resize(count);
  std::vector<size_t> empty;
  for (size_t i = 0; i < count; i++) {
    plane[0][i] = float(base.value[i].r);
    plane[1][i] = float(base.value[i].g);
    plane[2][i] = float(base.value[i].b);
    if (!base.n[i])
      empty.push_back(i);
  }
  // The blend from above mixes whatever shares a coarse cell: under a dark
  // box, the paper around it and the white letters in it. Relaxing the empty
  // cells towards the mean of their neighbours makes them meet the cells
  // beside them smoothly, so that no lighter or darker band runs along the
  // edge of what the fill is under.
  if (fill_sweeps > 0 && !empty.empty() && empty.size() < count) {
    const int w = base.w, h = base.h;
    for (int sweep = 0; sweep < fill_sweeps; sweep++)
      for (int k = 0; k < 3; k++) {
        std::vector<float> &v = plane[k];
        for (size_t n = 0; n < empty.size(); n++) {
          const size_t i = sweep & 1 ? empty[empty.size() - 1 - n] : empty[n];
          const int x = int(i % size_t(w)), y = int(i / size_t(w));
          float sum = 0;
          int m = 0;
          if (x > 0)
            sum += v[i - 1], m++;
          if (x + 1 < w)
            sum += v[i + 1], m++;
          if (y > 0)
            sum += v[i - size_t(w)], m++;
          if (y + 1 < h)
            sum += v[i + size_t(w)], m++;
          if (m)
            v[i] = sum / float(m);
        }
      }
  }
  GP<GPixmap> pm = new GPixmap(base.h, base.w);
  for (int y = 0; y < base.h; y++) {
    GPixel *row = (*pm)[y];
    for (int x = 0; x < base.w; x++) {
      const size_t i = size_t(y) * base.w + x;
      row[x].r = (unsigned char)std::lround(std::min(255.0f, std::max(0.0f, plane[0][i])));
      row[x].g = (unsigned char)std::lround(std::min(255.0f, std::max(0.0f, plane[1][i])));
      row[x].b = (unsigned char)std::lround(std::min(255.0f, std::max(0.0f, plane[2][i])));
    }
  }
  return pm;
}

void check_layer_args(const GPixmap &image, const GBitmap &mask, int red) {
  if (mask.rows() != image.rows() || mask.columns() != image.columns())
    g_throw_format(unit_file, __LINE__, "(PageMaker) Mask size %ux%u differs from image size %ux%u",
                   mask.columns(), mask.rows(), image.columns(), image.rows());
  if (red < 1 || red > 12)
    G_THROW_AT("(PageMaker) Layer reduction must be 1 to 12", unit_file, __LINE__);
}

// Layer cells accumulate image pixels where `take` holds (one byte per pixel,
// rows bottom up).
CellSums sum_cells(const GPixmap &image, const std::vector<unsigned char> &take, int red) {
  const int w = int(image.columns()), h = int(image.rows());
  CellSums cells(ceil_div(w, red), ceil_div(h, red));
  for (int y = 0; y < h; y++) {
    const GPixel *row = image[y];
    const unsigned char *t = take.data() + size_t(y) * w;
    size_t base = size_t(y / red) * cells.w;
    for (int x = 0; x < w; x++) {
      if (!t[x])
        continue;
      size_t c = base + size_t(x / red);
      cells.r[c] += row[x].r;
      cells.g[c] += row[x].g;
      cells.b[c] += row[x].b;
      cells.n[c] += 1;
    }
  }
  return cells;
}

std::vector<unsigned char> mask_bytes(const GBitmap &mask) {
  const int w = int(mask.columns()), h = int(mask.rows());
  std::vector<unsigned char> m(size_t(w) * h);
  for (int y = 0; y < h; y++) {
    const unsigned char *row = mask[y];
    for (int x = 0; x < w; x++)
      m[size_t(y) * w + x] = row[x] ? 1 : 0;
  }
  return m;
}

std::vector<std::vector<unsigned char>> encode_iw(const GPixmap &image, const std::vector<int> &slices,
                                                  bool gray, bool chroma_half) {
  IWEncodeOptions o;
  o.slices = slices;
  o.gray = gray;
  o.chroma_half = chroma_half;
  return iw_encode(image, o);
}

// A layer with no colour at all is coded as luminance only: the chroma planes
// would cost bits for nothing. Black text on white paper is the common case.
bool is_gray(const GPixmap &pm) {
  for (int y = 0; y < int(pm.rows()); y++) {
    const GPixel *row = pm[y];
    for (int x = 0; x < int(pm.columns()); x++)
      if (row[x].r != row[x].g || row[x].g != row[x].b)
        return false;
  }
  return true;
}

void check_page_size(int w, int h) {
  if (w < 1 || h < 1 || w > 65535 || h > 65535)
    G_THROW_AT("(PageMaker) Page size must be 1 to 65535 pixels each way", unit_file, __LINE__);
}

void finish(MadeFile &file, IFFWriter &iff) {
  iff.close_chunk();
  file.bytes = iff.bytes();
}

int count_black(const GBitmap &bm) {
  int n = 0;
  for (int y = 0; y < int(bm.rows()); y++) {
    const unsigned char *row = bm[y];
    for (int x = 0; x < int(bm.columns()); x++)
      n += row[x] ? 1 : 0;
  }
  return n;
}

void put_mask(MadeFile &file, IFFWriter &iff, const GBitmap &mask) {
  std::vector<unsigned char> jb2 = jb2_encode_page(mask);
  iff.put_chunk("Sjbz", jb2);
  file.chunks.push_back({"Sjbz", jb2.size(),
                         text("JB2 mask (%dx%d, %d black pixels)", int(mask.columns()),
                              int(mask.rows()), count_black(mask))});
}

}  // namespace

int effective_red(int requested, int width, int height) {
  return YaloImage::compute_red(ceil_div(width, requested), ceil_div(height, requested), width,
                                height);
}

std::vector<unsigned char> info_chunk(int width, int height, int dpi) {
  return {(unsigned char)(width >> 8), (unsigned char)width, (unsigned char)(height >> 8),
          (unsigned char)height, 20, 0, (unsigned char)dpi, (unsigned char)(dpi >> 8), 22, 0};
}

GP<GPixmap> make_foreground(const GPixmap &image, const GBitmap &mask, int red,
                            std::vector<uint64_t> *ink) {
  check_layer_args(image, mask, red);
  const int w = int(image.columns()), h = int(image.rows());
  const std::vector<unsigned char> m = mask_bytes(mask);
  // The edge pixels of a stroke are blends of ink and paper; where a cell has
  // ink pixels whose four neighbours are ink too, their colour is the ink's.
  std::vector<unsigned char> inner(m.size());
  for (int y = 1; y + 1 < h; y++)
    for (int x = 1; x + 1 < w; x++) {
      size_t i = size_t(y) * w + x;
      inner[i] = m[i] && m[i - 1] && m[i + 1] && m[i - size_t(w)] && m[i + size_t(w)];
    }
  CellSums all = sum_cells(image, m, red);
  if (ink)
    *ink = all.n;
  CellSums core = sum_cells(image, inner, red);
  // A cell with only thin strokes in it (hairlines, serifs) has no such
  // pixels; the darker half of its ink is nearer the ink's colour than the
  // whole, which would paint the strokes grey.
  std::vector<unsigned char> darker(m.size());
  for (int y = 0; y < h; y++) {
    const GPixel *row = image[y];
    const size_t base = size_t(y / red) * all.w;
    for (int x = 0; x < w; x++) {
      const size_t i = size_t(y) * w + x, c = base + size_t(x / red);
      if (!m[i] || core.n[c])
        continue;
      const uint64_t luma = 77 * row[x].r + 150 * row[x].g + 29 * row[x].b;
      darker[i] = luma * all.n[c] <= 77 * all.r[c] + 150 * all.g[c] + 29 * all.b[c];
    }
  }
  const CellSums dark = sum_cells(image, darker, red);
  for (size_t c = 0; c < all.n.size(); c++) {
    const CellSums &best = core.n[c] ? core : dark;
    if (best.n[c]) {
      all.r[c] = best.r[c];
      all.g[c] = best.g[c];
      all.b[c] = best.b[c];
      all.n[c] = best.n[c];
    }
  }
  return fill_cells(all, 0);
}

GP<GPixmap> make_background(const GPixmap &image, const GBitmap &mask, int red) {
  check_layer_args(image, mask, red);
  const int w = int(image.columns()), h = int(image.rows());
  const std::vector<unsigned char> m = mask_bytes(mask);
  // Pixels next to ink are often a blend of ink and paper; leaving them out
  // keeps a dark halo out of the background around every letter.
  std::vector<unsigned char> clear(size_t(w) * h);
  for (int y = 0; y < h; y++)
    for (int x = 0; x < w; x++) {
      bool near_ink = false;
      for (int dy = -1; dy <= 1 && !near_ink; dy++) {
        int yy = y + dy;
        if (yy < 0 || yy >= h)
          continue;
        const unsigned char *row = m.data() + size_t(yy) * w;
        for (int dx = -1; dx <= 1; dx++) {
          int xx = x + dx;
          if (xx >= 0 && xx < w && row[xx]) {
            near_ink = true;
            break;
          }
        }
      }
      clear[size_t(y) * w + x] = near_ink ? 0 : 1;
    }
  // A few dozen sweeps settle the cells near what the fill is under, which
  // are the ones that show; deeper inside a large box it is seen nowhere.
  return fill_cells(sum_cells(image, clear, red), 32);
}

// INFO, then the chunks put_page adds.
template <class PutPage>
static MadeFile bilevel_page(int width, int height, const PageOptions &opts, PutPage put_page) {
  MadeFile file;
  file.kind = "bilevel page";
  file.width = width;
  file.height = height;
  check_page_size(file.width, file.height);
  IFFWriter iff(true);
  iff.open_chunk("FORM:YALO");
  std::vector<unsigned char> info = info_chunk(file.width, file.height, opts.dpi);
  iff.put_chunk("INFO", info);
  file.chunks.push_back({"INFO", info.size(), text("page %dx%d, %d dpi", file.width, file.height, opts.dpi)});
  put_page(file, iff);
  finish(file, iff);
  return file;
}

MadeFile make_bilevel_page(const GBitmap &page, const PageOptions &opts) {
  return bilevel_page(int(page.columns()), int(page.rows()), opts,
                      [&page](MadeFile &file, IFFWriter &iff) { put_mask(file, iff, page); });
}

MadeFile make_bilevel_page(const JB2PackedRows &page, const PageOptions &opts) {
  return bilevel_page(page.width, page.height, opts, [&page](MadeFile &file, IFFWriter &iff) {
    std::vector<unsigned char> jb2 = jb2_encode_page(page);
    iff.put_chunk("Sjbz", jb2);
    // Black pixels a byte at a time; the bits past the last column are no pixels.
    static const struct Ones {
      unsigned char in[256];
      Ones() {
        for (int b = 0; b < 256; b++)
          in[b] = (unsigned char)(b ? (b & 1) + in[b >> 1] : 0);
      }
    } ones;
    const size_t whole = size_t(page.width) / 8;
    const unsigned last = (0xFF00u >> (page.width % 8)) & 0xFF;
    int black = 0;
    for (int y = 0; y < page.height; y++) {
      const unsigned char *row = page.data + size_t(y) * page.stride;
      for (size_t k = 0; k < whole; k++)
        black += ones.in[row[k]];
      if (last)
        black += ones.in[row[whole] & last];
    }
    file.chunks.push_back({"Sjbz", jb2.size(),
                           text("JB2 mask (%dx%d, %d black pixels)", page.width, page.height, black)});
  });
}

// The chunks of an IW44 layer: the slices asked for or, with a target size,
// those that fit what the file has left.
static IWPlan layer_plan(const GPixmap &image, bool gray, bool chroma_half, const PageOptions &opts,
                  size_t used) {
  if (opts.target_bytes) {
    if (opts.target_bytes <= used)
      g_throw_format(unit_file, __LINE__, "(PageMaker) %lu bytes cannot hold the file: %lu are taken before the IW44 data",
                     (unsigned long)opts.target_bytes, (unsigned long)used);
    return fit_iw(image, gray, chroma_half, opts.target_bytes - used);
  }
  IWPlan plan;
  plan.slices = opts.slices;
  plan.chunks = encode_iw(image, opts.slices, gray, chroma_half);
  return plan;
}

// "N slices", and which of them were coded only in part.
static std::string slice_note(const IWPlan &plan, size_t chunk) {
  int before = 0, total = 0;
  for (size_t i = 0; i < plan.slices.size(); i++) {
    if (i < chunk)
      before += plan.slices[i];
    total += plan.slices[i];
  }
  const int n = plan.slices[chunk];
  const int partial = std::min(n, before + n - (total - plan.scaled_slices));
  std::string note = text("%d slices", n);
  if (partial > 0 && plan.significance_scale > 256)
    note += text(" (the last %d in part)", partial);
  else if (partial > 0 && plan.significance_scale < 256)
    note += text(" (the last %d with smaller coefficients too)", partial);
  return note;
}

MadeFile make_photo(const GPixmap &image, bool gray, const PageOptions &opts) {
  MadeFile file;
  file.kind = gray ? "gray photo" : "colour photo";
  file.width = int(image.columns());
  file.height = int(image.rows());
  check_page_size(file.width, file.height);
  const char *id = gray ? "BM44" : "PM44";
  IFFWriter iff(true);
  iff.open_chunk(gray ? "FORM:BM44" : "FORM:PM44");
  const IWPlan plan = layer_plan(image, gray, false, opts, iff.size());
  for (size_t i = 0; i < plan.chunks.size(); i++) {
    iff.put_chunk(id, plan.chunks[i]);
    std::string what = i == 0 ? std::string("IW44 ") + (gray ? "gray" : "colour") + " image" +
                                    text(" (%dx%d), ", file.width, file.height) + slice_note(plan, i)
                              : text("part %d, ", int(i) + 1) + slice_note(plan, i);
    file.chunks.push_back({id, plan.chunks[i].size(), what});
  }
  finish(file, iff);
  return file;
}

static int foreground_slices(const GPixmap &fg, const std::vector<uint64_t> &ink, bool gray,
                             std::vector<std::vector<unsigned char>> &data);

MadeFile make_compound_page(const GPixmap &image, const GBitmap &mask, bool gray,
                            const PageOptions &opts) {
  MadeFile file;
  file.kind = "compound page";
  file.width = int(image.columns());
  file.height = int(image.rows());
  check_page_size(file.width, file.height);
  const int fgred = effective_red(opts.fg_reduction, file.width, file.height);
  const int bgred = effective_red(opts.bg_reduction, file.width, file.height);
  std::vector<uint64_t> ink;
  GP<GPixmap> fg = make_foreground(image, mask, fgred, &ink);
  GP<GPixmap> bg = make_background(image, mask, bgred);

  IFFWriter iff(true);
  iff.open_chunk("FORM:YALO");
  std::vector<unsigned char> info = info_chunk(file.width, file.height, opts.dpi);
  iff.put_chunk("INFO", info);
  file.chunks.push_back({"INFO", info.size(), text("page %dx%d, %d dpi", file.width, file.height, opts.dpi)});
  put_mask(file, iff, mask);

  // Few pixels, each the colour of a whole cell of ink: full-resolution chroma.
  const bool fg_gray = gray || is_gray(*fg);
  std::vector<std::vector<unsigned char>> fgdata;
  const int fg_slices = opts.fg_slices ? opts.fg_slices : foreground_slices(*fg, ink, fg_gray, fgdata);
  if (opts.fg_slices)
    fgdata = encode_iw(*fg, {fg_slices}, fg_gray, false);
  iff.put_chunk("FG44", fgdata[0]);
  file.chunks.push_back({"FG44", fgdata[0].size(),
                         text("IW44 foreground colours (%dx%d, reduction %d), %d slices",
                              int(fg->columns()), int(fg->rows()), fgred, fg_slices)});

  // Chroma at full resolution, as for a photo: at half, the colour of a
  // picture set into the page runs past its luminance and draws a bright
  // line along the picture's edges, a few per cent of bytes dearer.
  const IWPlan plan = layer_plan(*bg, gray || is_gray(*bg), false, opts, iff.size());
  for (size_t i = 0; i < plan.chunks.size(); i++) {
    iff.put_chunk("BG44", plan.chunks[i]);
    file.chunks.push_back({"BG44", plan.chunks[i].size(),
                           (i == 0 ? text("IW44 background (%dx%d, reduction %d), ", int(bg->columns()),
                                          int(bg->rows()), bgred)
                                   : text("part %d, ", int(i) + 1)) +
                               slice_note(plan, i)});
  }
  finish(file, iff);
  return file;
}

// ---- Fitting an IW44 image to a size

namespace {

// What the chunks take in the file: their data, an 8-byte header each and
// the pad byte after odd-sized data.
size_t chunk_bytes(const std::vector<std::vector<unsigned char>> &chunks) {
  size_t n = 0;
  for (const std::vector<unsigned char> &c : chunks)
    n += 8 + c.size() + (c.size() & 1);
  return n;
}

// Slice steps split into chunks the way the default is: 74, 15, the rest.
std::vector<int> split_slices(int total) {
  std::vector<int> slices;
  for (int part : {74, 15, 255}) {
    if (total <= 0)
      break;
    const int n = std::min(total, part);
    slices.push_back(n);
    total -= n;
  }
  return slices;
}

// A pixel's squared error over the channels that a gray or colour image
// has (at most 3 * 255^2).
inline uint32_t pixel_error(const GPixel &a, const GPixel &b, bool gray) {
  const int dg = int(a.g) - int(b.g);
  uint32_t e = uint32_t(dg * dg);
  if (!gray) {
    const int dr = int(a.r) - int(b.r), db = int(a.b) - int(b.b);
    e += uint32_t(dr * dr + db * db);
  }
  return e;
}

// The squared error of the decoded image, over the channels that a gray or
// colour image has.
double squared_error(const GPixmap &image, bool gray,
                     const std::vector<std::vector<unsigned char>> &chunks,
                     const std::vector<uint64_t> *weights = nullptr) {
  IWPixmap iw;
  for (const std::vector<unsigned char> &c : chunks) {
    StaticByteStream in(c.data(), int(c.size()));
    iw.decode_chunk(in);
  }
  double sum = 0;
  const int w = int(image.columns());
  if (!weights) {
    // A row at a time into one buffer: a pixmap of a large image faults in
    // tens of megabytes of fresh pages on every decoding. Each row is
    // summed in integers, exact as the sum of doubles is (far below 2^53),
    // which vectorises.
    std::vector<GPixel> row(static_cast<size_t>(w));
    int pending = -1;
    auto add = [&](int y) {
      const GPixel *a = image[y];
      const GPixel *b = row.data();
      uint64_t in_row = 0;
      for (int x = 0; x < w; x++)
        in_row += pixel_error(a[x], b[x], gray);
      sum += double(in_row);
    };
    iw.render_rows(false, false, [&](int y) {
      if (pending >= 0)
        add(pending);
      pending = y;
      return reinterpret_cast<unsigned char *>(row.data());
    });
    if (pending >= 0)
      add(pending);
    return sum;
  }
  GP<GPixmap> out = iw.get_pixmap();
  for (int y = 0; y < int(image.rows()); y++) {
    const GPixel *a = image[y];
    const GPixel *b = (*out)[y];
    for (int x = 0; x < w; x++)
      sum += double(pixel_error(a[x], b[x], gray)) *
             double((*weights)[size_t(y) * image.columns() + size_t(x)]);
  }
  return sum;
}

}  // namespace

namespace {

// The first chunk of the usual split (74 slice steps) at one chroma delay,
// coded once for all the endings tried after it, and second chunks, each
// up to where the last ten slice steps of some endings start.
const int first_chunk = 74;
struct Prefix {
  std::vector<std::vector<unsigned char>> chunks;
  std::unique_ptr<IWChunkEncoder> state;
  std::vector<IWChunkEncoder::Kept> middles;
  // By ending, its coding stopped where its scaled steps start, for the
  // endings that are not a chunk of their own.
  std::vector<std::pair<int, IWChunkEncoder::Partial>> partials;
  // The fewest whole slices known not to fit (0 where none is).
  int over = 0;
  // No ending codes on from a kept coder of fewer slice steps than this:
  // coding on from one takes it over instead of copying it.
  int needed_from = 0;
  // A rough coding goes through every sample_step-th row of blocks only
  // (none below 2); sample has their size.
  IWCoefficients sample;
  int sample_step = 0;
  // What the sample's rows take against their share of what the whole
  // takes (0 until known), and the sizes of run_keeping after each step
  // from the first chunk, where the middle run coded to the budget.
  double sample_bias = 0;
  // The rows of blocks of the whole for each of the sample's.
  double sample_share = 1;
  std::vector<size_t> run_sizes;
  // The latest whole coding of the last ten slice steps, after scaled_from
  // slice steps at scale: the coder before its last step, and the
  // coefficients that step made significant at each scale from its own up
  // (as IWChunkEncoder::count_significant).
  struct Tail {
    int scaled_from = -1, scale = 0;
    IWChunkEncoder::Step step;
    std::vector<uint32_t> last;
  } tail;
};

// The coder after the first chunk; coded again when a run took it over
// (the same bytes come out).
void start_prefix(Prefix &prefix, const IWCoefficients &coefs, const IWEncodeOptions &o) {
  if (prefix.state)
    return;
  prefix.state.reset(new IWChunkEncoder(coefs, o));
  std::vector<unsigned char> first = prefix.state->next_chunk(first_chunk);
  if (prefix.chunks.empty())
    prefix.chunks.push_back(std::move(first));
}

// The chunk of the last ten slice steps after from, added to plan. With
// rough, and rows of blocks to sample in prefix, those steps are coded on
// the sample only, and what the whole would take is guessed from it in
// rough (bytes), estimate, counts and gains; plan is then left without it.
void last_ten(const IWCoefficients &coefs, const IWChunkEncoder &from, Prefix &prefix, IWPlan &plan,
              int scaled_from, const IWEncodeOptions &o, int fine, double *estimate,
              std::vector<uint32_t> *counts, std::vector<double> *gains, double *rough) {
  if (rough && prefix.sample_step > 1) {
    if (prefix.sample.width == 0) {
      const int step = prefix.sample_step, rows = (coefs.height + 31) / 32;
      prefix.sample.width = coefs.width;
      prefix.sample.height = 32 * ((rows - step / 2 + step - 1) / step);
      prefix.sample.gray = coefs.gray;
    }
    const double f = double((coefs.height + 31) / 32) / double(prefix.sample.height / 32);
    if (prefix.sample_bias == 0) {
      // The ten steps at the threshold, as the middle run coded them on
      // the whole, tell the bias once for every rough coding.
      prefix.sample_bias = 1;
      const size_t a = size_t(scaled_from - first_chunk), b = a + 10;
      if (a >= 1 && b <= prefix.run_sizes.size()) {
        IWChunkEncoder plain(from, prefix.sample, prefix.sample_step);
        const double part = f * double(plain.next_chunk(10).size());
        const double whole = double(prefix.run_sizes[b - 1]) - double(prefix.run_sizes[a - 1]);
        if (part > 0 && whole > 0)
          prefix.sample_bias = whole / part;
      }
    }
    const double bias = prefix.sample_bias;
    IWChunkEncoder rest(from, prefix.sample, prefix.sample_step);
    const double before = from.error_change();
    rest.count_significant(counts, fine, o.new_bucket_factor, gains);
    const std::vector<unsigned char> part = rest.next_chunk(
        10, scaled_from, o.significance_scale, o.fine_detail_scale, o.new_bucket_factor);
    *rough = double(chunk_bytes(plan.chunks)) + 8 + bias * f * double(part.size() - 2) + 2;
    if (estimate)
      *estimate = before + bias * f * (rest.error_change() - before);
    if (counts)
      for (uint32_t &n : *counts)
        n = uint32_t(std::lround(bias * f * double(n)));
    if (gains && !gains->empty())
      for (double &g : *gains)
        g *= bias * f;
    return;
  }
  // On a small image the coder before the last step is kept, at the cost
  // of a copy, for a coding that misses by a little to take another scale
  // there alone (on a large one the copy faults in fresh pages).
  if (size_t(coefs.width) * size_t(coefs.height) < (size_t(1) << 20)) {
    Prefix::Tail &tail = prefix.tail;
    std::vector<uint32_t> own;
    std::vector<uint32_t> *tally = counts ? counts : &own;
    std::vector<IWChunkEncoder::Step> steps;
    IWChunkEncoder rest(from);
    rest.count_significant(tally, fine, o.new_bucket_factor, gains);
    plan.chunks.push_back(rest.next_chunk(10, scaled_from, o.significance_scale,
                                          o.fine_detail_scale, o.new_bucket_factor, &steps));
    tail = Prefix::Tail();
    if (steps.size() == 1) {
      tail.scaled_from = scaled_from;
      tail.scale = o.significance_scale;
      tail.last.resize(tally->size());
      // The step's own counts, summed from the largest scale down as the
      // chunk's are.
      std::vector<uint32_t> before = steps[0].counts;
      for (size_t s = before.size() - 1; s > 0; s--)
        before[s - 1] += before[s];
      for (size_t s = 0; s < tally->size(); s++)
        tail.last[s] = (*tally)[s] - before[s];
      tail.step = std::move(steps[0]);
    }
    if (estimate)
      *estimate = rest.error_change();
    if (rough)
      *rough = double(chunk_bytes(plan.chunks));
    return;
  }
  IWChunkEncoder rest(from);
  rest.count_significant(counts, fine, o.new_bucket_factor, gains);
  plan.chunks.push_back(rest.next_chunk(10, scaled_from, o.significance_scale,
                                        o.fine_detail_scale, o.new_bucket_factor));
  if (estimate)
    *estimate = rest.error_change();
  if (rough)
    *rough = double(chunk_bytes(plan.chunks));
}

// The chunks of `total` slice steps at a chroma delay. With a scale, the
// last slice of every band (the last ten slice steps) takes new
// coefficients from scale / 256 times their threshold, in gray from 1.13
// times that in bands 7 and 8: at the same threshold their coefficients
// lower the error less per bit than those of the other bands. Chroma takes
// its own factor on top (IWEncodeOptions::chroma_scale). A bucket not yet
// open needs a coefficient 1.17 times larger still. Those ten are a chunk
// of their own after the first two (or right after the first), so that
// trying another scale codes only them again.
// With estimate, a fitted ending of its own chunk also tells the squared
// error its coding estimates (IWChunkEncoder::error_change), and with
// counts the coefficients it makes significant at each scale from its own
// up (IWChunkEncoder::count_significant); others leave them as they are.
// With rough, an ending of its own chunk may be coded roughly (last_ten);
// rough is then the bytes guessed and plan without its last chunk, else
// what plan takes.
IWPlan code_plan(const IWCoefficients &coefs, bool chroma_half, int delay, int total, int scale,
                 Prefix &prefix, double *estimate, std::vector<uint32_t> *counts,
                 std::vector<double> *gains, double *rough);
IWPlan make_plan(const IWCoefficients &coefs, bool chroma_half, int delay, int total, int scale,
                 Prefix &prefix, double *estimate = nullptr,
                 std::vector<uint32_t> *counts = nullptr, std::vector<double> *gains = nullptr,
                 double *rough = nullptr) {
  if (rough)
    *rough = -1;
  IWPlan p = code_plan(coefs, chroma_half, delay, total, scale, prefix, estimate, counts, gains, rough);
  if (rough && *rough < 0)
    *rough = double(chunk_bytes(p.chunks));
  return p;
}
IWPlan code_plan(const IWCoefficients &coefs, bool chroma_half, int delay, int total, int scale,
                 Prefix &prefix, double *estimate, std::vector<uint32_t> *counts,
                 std::vector<double> *gains, double *rough) {
  IWPlan plan;
  plan.scaled_slices = scale ? std::min(10, total) : 0;
  const int scaled_from = total - plan.scaled_slices;
  const bool own_chunk = scale && scaled_from >= first_chunk;
  plan.slices = !own_chunk                   ? split_slices(total)
                : scaled_from == first_chunk ? std::vector<int>{first_chunk, 10}
                                             : std::vector<int>{first_chunk, scaled_from - first_chunk, 10};
  plan.significance_scale = scale ? scale : 256;
  plan.chroma_delay = delay;
  IWEncodeOptions o;
  o.slices = plan.slices;
  o.gray = coefs.gray;
  o.chroma_half = chroma_half;
  o.chroma_delay = delay;
  o.scaled_slices = plan.scaled_slices;
  o.significance_scale = plan.significance_scale;
  // In colour, where chroma already holds back, bands 7 and 8 did best at
  // the others' scale.
  const int fine = coefs.gray ? 290 : 256;
  o.fine_detail_scale = std::min(512, plan.significance_scale * fine / 256);
  o.new_bucket_factor = scale ? 300 : 256;
  if (plan.slices.size() < 2 || (scale && !own_chunk)) {
    if (!scale) {
      plan.chunks = iw_encode_coefficients(coefs, o);
      return plan;
    }
    // Every scale tried for an ending codes the same steps before its
    // scaled ones: those are coded once.
    size_t k = 0;
    while (k < prefix.partials.size() &&
           (prefix.partials[k].first != total || prefix.partials[k].second.state->get_slices_done() !=
                                                    scaled_from))
      k++;
    if (k == prefix.partials.size()) {
      // On from the latest stopped before it, where one is.
      const IWChunkEncoder::Partial *from = nullptr;
      for (const auto &q : prefix.partials) {
        const int at = q.second.state->get_slices_done();
        if (at <= scaled_from && (!from || at > from->state->get_slices_done()))
          from = &q.second;
      }
      prefix.partials.push_back(
          {total, from ? IWChunkEncoder::start(*from, o, scaled_from) : IWChunkEncoder::start(coefs, o, scaled_from)});
    }
    plan.chunks = IWChunkEncoder::finish(prefix.partials[k].second, o.significance_scale,
                                         o.fine_detail_scale, o.new_bucket_factor);
    return plan;
  }
  // The coder after the first chunk only where an ending codes on from it.
  if (prefix.chunks.empty())
    start_prefix(prefix, coefs, o);
  plan.chunks = prefix.chunks;
  if (own_chunk && scaled_from == first_chunk) {
    start_prefix(prefix, coefs, o);
    last_ten(coefs, *prefix.state, prefix, plan, scaled_from, o, fine, estimate, counts, gains, rough);
    return plan;
  }
  if (own_chunk) {
    size_t m = 0;
    while (m < prefix.middles.size() &&
           (prefix.middles[m].slices != scaled_from || !prefix.middles[m].state))
      m++;
    if (m == prefix.middles.size()) {
      // From the latest kept before it, or else from the first chunk.
      IWChunkEncoder::Kept *from = nullptr;
      for (IWChunkEncoder::Kept &k : prefix.middles)
        if (k.slices < scaled_from && k.resume && (!from || k.slices > from->slices))
          from = &k;
      if (from) {
        IWChunkEncoder::Kept middle = from->slices < prefix.needed_from
                                          ? IWChunkEncoder::extend(std::move(*from), scaled_from)
                                          : IWChunkEncoder::extend(*from, scaled_from);
        prefix.middles.push_back(std::move(middle));
      } else {
        IWChunkEncoder::Kept middle;
        middle.slices = scaled_from;
        start_prefix(prefix, coefs, o);
        middle.state.reset(new IWChunkEncoder(*prefix.state));
        middle.chunk = middle.state->next_chunk(scaled_from - first_chunk);
        prefix.middles.push_back(std::move(middle));
      }
    }
    plan.chunks.push_back(prefix.middles[m].chunk);
    last_ten(coefs, *prefix.middles[m].state, prefix, plan, scaled_from, o, fine, estimate, counts,
             gains, rough);
    return plan;
  }
  start_prefix(prefix, coefs, o);
  IWChunkEncoder rest(*prefix.state);
  for (size_t i = 1; i < plan.slices.size(); i++)
    plan.chunks.push_back(rest.next_chunk(plan.slices[i]));
  return plan;
}

int total_slices(const IWPlan &plan) {
  int n = 0;
  for (int k : plan.slices)
    n += k;
  return n;
}

struct Fitted {
  IWPlan plan;
  double error = 0;
};

// How many slice steps, from `from` on, fit the budget after used bytes:
// sizes are the bytes settled after each step (they grow), each per times
// as many in the whole.
int steps_within(const std::vector<size_t> &sizes, int from, size_t used, size_t budget,
                 double per = 1) {
  int n = from;
  for (size_t k = 0; k < sizes.size(); k++)
    if (double(used) + per * double(sizes[k]) <= double(budget))
      n = from + 1 + int(k);
  return n;
}

// Where the first chunk alone would exceed the budget (a low one on a large
// image), a run through its slices from the start tells, in guess, the most
// whole slices that may fit and, in over, the fewest that cannot (what it
// settles is at most what a chunk ending there takes): the search from
// there takes a coding or two, not ten. False where the first chunk may
// fit.
bool first_chunk_over(const IWCoefficients &coefs, bool chroma_half, int delay, size_t budget,
                      int &guess, int &over) {
  IWEncodeOptions o;
  o.chroma_half = chroma_half;
  o.chroma_delay = delay;
  IWChunkEncoder probe(coefs, o);
  const std::vector<size_t> sizes = probe.slice_sizes(first_chunk, budget);
  const size_t header = o.minor >= 2 ? 9 : 8;
  if (sizes.size() == size_t(first_chunk) && sizes.back() + header <= budget)
    return false;
  guess = std::max(1, steps_within(sizes, 0, header, budget));
  over = 0;
  for (size_t k = 0; k < sizes.size() && !over; k++)
    if (sizes[k] + header > budget)
      over = 1 + int(k);
  return true;
}

// The best plan at one chroma delay within the budget, or none when not
// even one slice fits. guess is where the search for the most whole slices
// that fit starts; it is updated to what that search found.
// guessed: the guess comes from a run through the slices at this delay
// after prefix already. estimated: the endings are compared by the error
// their coding estimates instead of decoding them (then best is only the
// best of this delay).
bool fit_at_delay(const GPixmap &image, const IWCoefficients &coefs, bool chroma_half, int delay,
                  size_t budget, int &guess, Fitted &best, Prefix &prefix, bool guessed = false,
                  bool estimated = false) {
  const int last = iw_all_slices + delay;
  auto whole = [&](int total) { return make_plan(coefs, chroma_half, delay, total, 0, prefix); };
  // The most whole slices that fit (sizes grow with every slice): steps
  // from the guess bracket it, then bisection. Past the first chunk, one
  // run through the slices tells where to start.
  if (guess > first_chunk && !guessed && !prefix.state && prefix.chunks.empty())
    first_chunk_over(coefs, chroma_half, delay, budget, guess, prefix.over);
  if (guess > first_chunk && !guessed) {
    IWEncodeOptions o;
    o.chroma_half = chroma_half;
    o.chroma_delay = delay;
    start_prefix(prefix, coefs, o);
    const size_t used = chunk_bytes(prefix.chunks) + 10;
    if (used < budget) {
      IWChunkEncoder probe(*prefix.state);
      const std::vector<size_t> sizes = probe.slice_sizes(last - first_chunk, budget - used);
      guess = steps_within(sizes, first_chunk, used, budget);
    }
  }
  int lo = 0, hi = prefix.over ? std::min(last + 1, prefix.over) : last + 1;
  IWPlan at_lo;
  // After a run through the slices its guess is taken as it is, untried:
  // the endings below are fitted to the budget anyway, a scale above 256
  // making up for a guess one slice too many.
  if (guessed) {
    lo = std::min(last, guess);
  } else {
    int probe = std::max(1, std::min(last, guess)), step = 1;
    IWPlan p = whole(probe);
    const bool up = chunk_bytes(p.chunks) <= budget;
    if (up) {
      lo = probe;
      at_lo = std::move(p);
    } else {
      hi = probe;
    }
    while (hi - lo > 1 && (up ? lo + step < hi : hi - step > lo)) {
      const int next = up ? lo + step : hi - step;
      IWPlan q = whole(next);
      if (chunk_bytes(q.chunks) <= budget) {
        lo = next;
        at_lo = std::move(q);
        if (!up)
          break;
      } else {
        hi = next;
        if (up)
          break;
      }
      step *= 2;
    }
    while (hi - lo > 1) {
      const int mid = (lo + hi) / 2;
      IWPlan q = whole(mid);
      if (chunk_bytes(q.chunks) <= budget) {
        lo = mid;
        at_lo = std::move(q);
      } else {
        hi = mid;
      }
    }
  }
  if (lo == 0)
    return false;
  guess = lo;
  Fitted mine;
  if (!guessed) {
    mine.error = squared_error(image, coefs.gray, at_lo.chunks);
    mine.plan = std::move(at_lo);
  }
  if (lo < last) {
    // With one slice fewer or as many, the lowest scale that fits: its size
    // falls as the scale rises, and interpolating the sizes finds it in a
    // few encodings. One slice more does better at times for gray, but for
    // colour, where three delays put the ends of slices in other places,
    // it did worse on every photo we measured.
    const int most = std::min(last, coefs.gray ? lo + 1 : lo);
    // The estimate needs every ending tried to be a chunk of its own.
    const bool by_estimate = estimated && lo - 11 >= first_chunk;
    // The bytes a coefficient made significant took in the ending fitted
    // last; before there is one, about what they took in every photo we
    // measured (0.42 to 0.54 in colour, 0.32 to 0.44 in gray).
    double per_count = coefs.gray ? 0.38 : 0.48;
    // Ranked by the estimate, a colour ending of one slice fewer than the
    // most was never the one kept on the photos we measured: it is not
    // tried.
    const int fewest = by_estimate && !coefs.gray ? lo : std::max(1, lo - 1);
    prefix.needed_from = fewest - 10;
    // Ranked by the estimate, each ending is coded at 176 and at the scale
    // the bytes a coefficient takes say fits; the error its new
    // coefficients bring at each scale then tells its error at the budget,
    // and only the best is fitted further, from those two codings.
    struct Start {
      IWPlan plan;
      // The bytes of the coding at 176, guessed from a rough coding where
      // plan is without it.
      double size = -1;
      double latest = 0;
      std::vector<uint32_t> counted;
      std::vector<double> gains;
      IWPlan trial;
      int trial_scale = 0;
      size_t trial_size = 0;
      double trial_latest = 0;
    };
    std::vector<Start> starts(size_t(most - fewest + 1));
    int only = 0;
    // A rough coding goes through a sample of the rows of blocks and
    // scales what they take up by their share of the image. The first
    // whole coding of an ending, against a rough one at the same scale,
    // tells how much more or less the sample's rows take than their
    // share, for every rough coding of this fit (0 while not known).
    double bias = 0;
    auto is_rough = [](const IWPlan &p) { return p.chunks.size() != p.slices.size(); };
    // What the chunks before a rough coding's take, with its header.
    auto before_rough = [](const IWPlan &p) { return double(chunk_bytes(p.chunks)) + 10; };
    auto unbias = [&](double fixed, double &size, std::vector<uint32_t> &counts,
                      std::vector<double> &gains) {
      size = fixed + bias * (size - fixed);
      for (uint32_t &n : counts)
        n = uint32_t(std::lround(bias * double(n)));
      for (double &g : gains)
        g *= bias;
    };
    // The rough codings without counts, by ending and scale, for a second
    // look at one: what they guess, and what the chunks before theirs take
    // (0 where the coding was whole).
    struct Rough {
      int total, scale;
      double size, fixed;
    };
    std::vector<Rough> roughs;
    auto rough_size = [&](int total, int scale, double *estimate) -> const Rough & {
      for (const Rough &r : roughs)
        if (r.total == total && r.scale == scale && !estimate)
          return r;
      double size = -1;
      const IWPlan p =
          make_plan(coefs, chroma_half, delay, total, scale, prefix, estimate, nullptr, nullptr, &size);
      roughs.push_back({total, scale, size, is_rough(p) ? before_rough(p) : 0});
      return roughs.back();
    };
    // guess: the rough coding's size at scale, told from another where
    // there is none (below 0: code it).
    auto calibrate = [&](int total, int scale, size_t whole, double fixed, double guess) {
      const Rough r = guess > fixed ? Rough{total, scale, guess, fixed} : rough_size(total, scale, nullptr);
      if (r.fixed > 0 && r.size > r.fixed && double(whole) > r.fixed)
        bias = (double(whole) - r.fixed) / (r.size - r.fixed);
      return bias > 0;
    };
    if (by_estimate && most > fewest) {
      // The error at the budget that an ending's codings tell: with second,
      // from a second coding at the scale the first says fits.
      auto predict = [&](int total, bool second) {
        Start &at = starts[size_t(total - fewest)];
        if (at.size < 0)
          at.plan = make_plan(coefs, chroma_half, delay, total, 176, prefix, &at.latest,
                              &at.counted, &at.gains, &at.size);
        const double size = at.size;
        if (size <= double(budget) || at.counted.empty() || at.gains.empty())
          return at.latest;
        const std::vector<uint32_t> &count = at.counted;
        // The first scale whose count is at most want.
        auto scale_for = [&](double want) {
          int s = 177;
          while (s < 512 && double(count[size_t(s - 128)]) > want)
            s++;
          return s;
        };
        int from = 176;
        double from_size = size;
        double error = at.latest;
        if (second) {
          from = scale_for(double(count[48]) - (double(size) - double(budget)) / per_count);
          if (is_rough(at.plan)) {
            // Rough as well, so that what the bytes a coefficient takes
            // come from is alike.
            from_size = rough_size(total, from, &at.trial_latest).size;
          } else {
            at.trial = make_plan(coefs, chroma_half, delay, total, from, prefix, &at.trial_latest);
            at.trial_scale = from;
            at.trial_size = chunk_bytes(at.trial.chunks);
            from_size = double(at.trial_size);
          }
          error = at.trial_latest;
          if (count[size_t(from - 128)] < count[48] && from_size < size)
            per_count = (size - from_size) / double(count[48] - count[size_t(from - 128)]);
        }
        const int s = scale_for(double(count[size_t(from - 128)]) -
                                (double(from_size) - double(budget)) / per_count);
        return error + at.gains[size_t(s - 128)] - at.gains[size_t(from - 128)];
      };
      // The most whole slices that fit first, to tell the bytes a
      // coefficient takes; then every ending by its first coding alone,
      // with what a coefficient took there: ranked alike, they are ranked
      // as a second coding of each would, for one coding less. Where the
      // first two are close (within a third of how far apart the endings
      // are; on the photos we measured a second coding turned the ranking
      // only within a fifth), they are coded a second time and ranked by
      // that.
      const double at_lo = predict(lo, true);
      std::vector<std::pair<double, int>> by_first;
      for (int total = fewest; total <= most; total++)
        by_first.push_back({predict(total, false), total});
      std::sort(by_first.begin(), by_first.end());
      only = by_first[0].second;
      const double spread = by_first.back().first - by_first[0].first;
      if (by_first.size() > 1 && by_first[1].first - by_first[0].first < spread / 3) {
        auto second = [&](int total) { return total == lo ? at_lo : predict(total, true); };
        const int a = by_first[0].second, b = by_first[1].second;
        only = second(b) < second(a) ? b : a;
      }
    }
    for (int total = fewest; total <= most; total++) {
      if (only && total != only)
        continue;
      // The estimate of the latest coding, and of the one kept.
      double latest = 0, kept = 0;
      std::vector<uint32_t> counted;
      IWPlan plan;
      // The bytes of the coding at 176, a guess while it is a rough one.
      double guessed = 0;
      if (only) {
        Start &at = starts[size_t(total - fewest)];
        plan = std::move(at.plan);
        latest = at.latest;
        counted = std::move(at.counted);
        guessed = at.size;
      } else {
        plan = make_plan(coefs, chroma_half, delay, total, 176, prefix, &latest, &counted,
                         nullptr, by_estimate ? &(guessed = -1) : nullptr);
        if (!by_estimate)
          guessed = double(chunk_bytes(plan.chunks));
      }
      kept = latest;
      // A rough coding that fits is made whole.
      if (guessed <= double(budget) && plan.slices.size() != plan.chunks.size()) {
        plan = make_plan(coefs, chroma_half, delay, total, 176, prefix, &latest);
        kept = latest;
        guessed = double(chunk_bytes(plan.chunks));
      }
      size_t size = size_t(guessed);
      if (guessed > double(budget)) {
        // The size goes with the number of coefficients made significant:
        // where the coding at 176 counted them, the scale tried is the one
        // whose count is interpolated, and no scale of the count of one
        // already coded is tried.
        const std::vector<uint32_t> *counts = counted.empty() ? nullptr : &counted;
        auto count = [&](int scale) { return double((*counts)[size_t(scale - 128)]); };
        // Above from and below to (at most 513), the first scale of a count
        // at most want, but of another count than theirs; of the scales of
        // its count, the largest.
        auto scale_for = [&](int from, int to, double want) {
          int lo_s = from, hi_s = to - 1;
          while (hi_s - lo_s > 1) {
            const int m = (lo_s + hi_s) / 2;
            if (count(m) <= want)
              hi_s = m;
            else
              lo_s = m;
          }
          int at = hi_s;
          while (to <= 512 && at > from + 1 && count(at) == count(to))
            at--;
          while (at + 1 < to && count(at) == count(from))
            at++;
          while (at + 1 < to && count(at + 1) == count(at))
            at++;
          return at;
        };
        const size_t close = budget / 1000;
        const double aim = double(budget) - double(close) / 2;
        double size_176 = guessed;
        // What comes before the last chunk where the coding at 176 is a
        // rough one, else 0.
        const double rough_176 = is_rough(plan) ? before_rough(plan) : 0;
        int over = 176, fits = 0;
        double size_over = guessed;
        // After a rough coding at 176, whose counts miss the coefficients
        // between its rows, a coding that misses counts from its scale up
        // again, so that the search up from there goes by the whole's.
        std::vector<uint32_t> recount;
        // The latest whole coding that missed, and its scale.
        IWPlan over_plan;
        int over_scale = 0;
        bool stepped = false;
        auto attempt = [&](int scale) {
          const bool again = rough_176 > 0 && counts;
          IWPlan trial = make_plan(coefs, chroma_half, delay, total, scale, prefix, &latest,
                                   again ? &recount : nullptr);
          const size_t s = chunk_bytes(trial.chunks);
          if (again && s > budget && recount.size() == counted.size())
            std::copy(recount.begin() + (scale - 128), recount.end(), counted.begin() + (scale - 128));
          if (s <= budget) {
            fits = scale;
            size = s;
            plan = std::move(trial);
            kept = latest;
          } else {
            over = scale;
            size_over = double(s);
            over_plan = std::move(trial);
            over_scale = scale;
          }
        };
        // The bytes a coefficient takes tell how far to lower the count: the
        // scale they say first. Without counts, or when that misses twice,
        // the scale that fits is most often below 256, where the size
        // changes fastest: 256 first, 512 only when that is too large.
        // A coding at another scale from the ranking counts as the first.
        const bool seeded = only && starts[size_t(total - fewest)].trial_scale;
        if (seeded) {
          Start &at = starts[size_t(total - fewest)];
          if (at.trial_size <= budget) {
            fits = at.trial_scale;
            size = at.trial_size;
            plan = std::move(at.trial);
            kept = at.trial_latest;
          } else {
            over = at.trial_scale;
            size_over = double(at.trial_size);
          }
        }
        // A coding from a guess aims at the middle of what is kept without a
        // further one.
        const double centre = double(budget) - double(budget / 800);
        if (counts && count(177) < count(176)) {
          if (!seeded) {
            int first = scale_for(176, 513, count(176) - (size_176 - centre) / per_count);
            // After a rough coding at 176, the bytes a coefficient takes
            // from a second at that scale, unless the ranking had one.
            if (rough_176 > 0 && !only) {
              const double r = rough_size(total, first, nullptr).size;
              if (count(first) < count(176) && r < size_176) {
                per_count = (size_176 - r) / (count(176) - count(first));
                first = scale_for(176, 513, count(176) - (size_176 - centre) / per_count);
              }
            }
            // What a rough coding at first would take, from the rough one
            // of this ending nearest in scale and the bytes a coefficient
            // takes: calibrating against it then costs no further coding.
            double rough_first = -1;
            if (rough_176 > 0 && bias == 0) {
              int near = 176;
              rough_first = size_176;
              for (const Rough &r : roughs)
                if (r.total == total && r.fixed > 0 && std::abs(r.scale - first) < std::abs(near - first)) {
                  near = r.scale;
                  rough_first = r.size;
                }
              rough_first -= per_count * (count(near) - count(first));
            }
            // Where the rough codings were calibrated against the whole's
            // run (large gray), they guess its bytes within a few hundredths
            // of a percent: a few more aim the whole coding at what is kept
            // without a second one, for a fraction of one.
            if (rough_176 > 0 && prefix.sample_share > 1) {
              const double slack = double(budget) / 2000;
              int lo_s = 176, hi_s = 513;
              double lo_size = size_176, hi_size = 0;
              for (int n = 0; n < 3; n++) {
                const double r = rough_size(total, first, nullptr).size;
                if (r > double(budget) - slack) {
                  lo_s = first;
                  lo_size = r;
                } else {
                  hi_s = first;
                  hi_size = r;
                  if (double(budget) - r <= double(budget) / 400 - slack)
                    break;
                }
                const double want = hi_s > 512 ? count(lo_s) - (lo_size - centre) / per_count
                                               : count(lo_s) - (lo_size - centre) / (lo_size - hi_size) *
                                                                   (count(lo_s) - count(hi_s));
                const int next = scale_for(lo_s, hi_s, want);
                if (next <= lo_s || next >= hi_s || next == first)
                  break;
                first = next;
              }
              if (hi_s <= 512)
                first = hi_s;
            }
            attempt(first);
            // Against a rough coding at the same scale, unless it is kept.
            const bool more = !fits || budget - size > budget / 400;
            if (more && bias == 0 && rough_176 > 0 &&
                calibrate(total, first, size_t(fits ? size : size_over), rough_176, rough_first)) {
              std::vector<double> none;
              unbias(rough_176, size_176, counted, none);
            }
          }
          // Most often when it misses it is by a little: its last step
          // alone at a larger scale, from the coder kept before it, makes
          // up for that in a fraction of a coding of the ten. Its counts
          // tell the scale, then the sizes interpolated.
          auto step_last = [&]() {
            const Prefix::Tail &tail = prefix.tail;
            if (!fits && over_scale == over && tail.scale == over &&
                tail.scaled_from == total - 10 && size_over - double(budget) < double(budget) / 200) {
              auto last = [&](int scale) { return double(tail.last[size_t(scale - 128)]); };
              int lo_s = over, hi_s = 513;
              double size_lo = size_over, size_hi = 0;
              for (int n = 0; n < 3 && hi_s - lo_s > 1; n++) {
                const double want = hi_s > 512 ? last(lo_s) - (size_lo - centre) / per_count
                                               : last(lo_s) - (size_lo - aim) / (size_lo - size_hi) *
                                                                  (last(lo_s) - last(hi_s));
                int at = lo_s + 1;
                while (at < std::min(hi_s, 512) && last(at) > want)
                  at++;
                while (at + 1 < std::min(hi_s, 513) && last(at) == last(lo_s))
                  at++;
                if (at >= hi_s || last(at) == last(lo_s))
                  break;
                double error = 0;
                const int fine_at = std::min(512, at * (coefs.gray ? 290 : 256) / 256);
                IWPlan trial = over_plan;
                trial.chunks.back() =
                    IWChunkEncoder::recode(tail.step, at, fine_at, 300, nullptr, nullptr, &error);
                const size_t bytes = chunk_bytes(trial.chunks);
                if (bytes <= budget) {
                  hi_s = at;
                  size_hi = double(bytes);
                  if (budget - bytes <= budget / 400) {
                    fits = at;
                    size = bytes;
                    plan = std::move(trial);
                    kept = error;
                    stepped = true;
                    break;
                  }
                } else {
                  lo_s = at;
                  size_lo = double(bytes);
                }
              }
            }
          };
          step_last();
          // Otherwise once more from there, for the low end of what is
          // close enough, and again while it misses by a little (a step to
          // 256 would land far below, for two codings more).
          for (int n = 0; n < 3 && !fits && over < 512 && count(over + 1) < count(over) &&
                          (n == 0 || size_over - double(budget) < double(budget) / 100);
               n++) {
            int next = scale_for(over, 513, count(over) - (size_over - centre) / per_count);
            // After rough codings, per_count is what a coefficient took from
            // 176 on, where the bytes fall faster by count than near the
            // budget; by scale they fall about evenly, which takes smaller
            // steps, as the scales just past one that missed by a little
            // need.
            if (rough_176 > 0 && over > 176 && size_176 > size_over) {
              const double per_scale = (size_176 - size_over) / double(over - 176);
              int at = over + std::max(1, int(std::lround((size_over - centre) / per_scale)));
              while (at < 512 && count(at) == count(over))
                at++;
              next = std::min(next, at);
            }
            attempt(next);
            step_last();
          }
        }
        if (!fits && over < 256)
          attempt(256);
        if (!fits && over < 512)
          attempt(512);
        if (!fits)
          continue;
        // Between two codings, the sizes interpolated for the middle of what
        // is close enough (a thousandth of the budget), so that a scale
        // rounded either way is likely to land in it; without counts, in
        // the logarithm of the scale: the size falls more slowly as the
        // scale grows, about as fast per ratio of scales.
        // A coding within a quarter of a percent of the budget is kept: a
        // further one to close in on the aim costs a whole coding of the last
        // slices for a few hundredths of a decibel at most.
        const size_t near_enough = budget / 400;
        for (int n = 0; n < 8 && !stepped && fits - over > 1 && budget - size > near_enough; n++) {
          const double f = (size_over - aim) / (size_over - double(size));
          int mid;
          if (counts) {
            if (count(over + 1) == count(fits))
              break;
            mid = scale_for(over, fits, count(over) - f * (count(over) - count(fits)));
          } else {
            const double at = over * std::pow(double(fits) / over, f);
            mid = std::max(over + 1, std::min(fits - 1, int(at + 0.5)));
          }
          attempt(mid);
        }
        if (counts && !stepped && count(fits) < count(176))
          per_count = (size_176 - double(size)) / (count(176) - count(fits));
      }
      // Within one delay the estimate ranks endings as decoding does but
      // for near ties (every ending here is of its own chunk).
      const double error = by_estimate ? kept : squared_error(image, coefs.gray, plan.chunks);
      if (mine.plan.chunks.empty() || error < mine.error) {
        mine.error = error;
        mine.plan = std::move(plan);
      }
    }
  }
  // Without an ending that fits, the search from the guess.
  if (mine.plan.chunks.empty())
    return fit_at_delay(image, coefs, chroma_half, delay, budget, guess, best, prefix);
  if (best.plan.chunks.empty() || mine.error < best.error)
    best = std::move(mine);
  return true;
}

}  // namespace

// The fewest slices, at most 120, that keep the foreground's colours within
// 1.5 levels (root mean square over the channels, each cell counted as often
// as it has ink pixels) of the cells' ink colours: an ink colour that far off
// does not show, and the last slices before 120 cost most of the layer's
// bytes. Cells without ink are filled in smoothly and cost little either way.
static int foreground_slices(const GPixmap &fg, const std::vector<uint64_t> &ink, bool gray,
                             std::vector<std::vector<unsigned char>> &data) {
  const int most = 120, fewest = 40;
  uint64_t pixels = 0;
  for (uint64_t n : ink)
    pixels += n;
  if (pixels == 0) {
    data = encode_iw(fg, {fewest}, gray, false);
    return fewest;
  }
  const double channels = gray ? 1.0 : 3.0;
  const double tolerance = 1.5 * 1.5 * channels * double(pixels);
  // The coding of the fewest slices found to fit is kept for the file.
  auto fits = [&](int slices) {
    std::vector<std::vector<unsigned char>> trial = encode_iw(fg, {slices}, gray, false);
    if (squared_error(fg, gray, trial, &ink) > tolerance)
      return false;
    data.swap(trial);
    return true;
  };
  // The error falls as slices are added; bisect for the first that fits.
  int lo = fewest, hi = most;
  if (fits(lo))
    return lo;
  while (hi - lo > 1) {
    const int mid = (lo + hi) / 2;
    if (fits(mid))
      hi = mid;
    else
      lo = mid;
  }
  if (hi == most)
    data = encode_iw(fg, {most}, gray, false);
  return hi;
}

namespace {

// How one chroma delay does in room bytes, from the runs of the planes
// alone: the squared error (as IWChunkEncoder::error_change) where the
// coding reaches room, within the slice step of a plane that takes it
// there, and the whole slice steps that fit. False when the runs end first.
bool delay_estimate(const IWChunkEncoder::PlaneRun &y, const IWChunkEncoder::PlaneRun &cb,
                    const IWChunkEncoder::PlaneRun &cr, int delay, size_t room, double &error,
                    int &whole) {
  const uint64_t limit = 8 * uint64_t(room);
  uint64_t bits = 0;
  // The error the planes have come to so far.
  double at[3] = {0, 0, 0};
  const IWChunkEncoder::PlaneRun *planes[3] = {&y, &cb, &cr};
  whole = 0;
  for (size_t k = 0; k < y.bits.size() + size_t(delay) + 1; k++) {
    for (int p = 0; p < 3; p++) {
      const IWChunkEncoder::PlaneRun &r = *planes[p];
      const ptrdiff_t j = ptrdiff_t(k) - (p ? delay : 0);
      if (j < 0 || size_t(j) >= r.bits.size())
        continue;
      const uint64_t before = j ? r.bits[size_t(j) - 1] : 0;
      const uint64_t step = r.bits[size_t(j)] - before;
      const double was = j ? r.errors[size_t(j) - 1] : 0;
      if (bits + step > limit) {
        const double f = step ? double(limit - bits) / double(step) : 0;
        error = at[0] + at[1] + at[2] + f * (r.errors[size_t(j)] - was);
        return true;
      }
      bits += step;
      at[p] = r.errors[size_t(j)];
    }
    whole = int(k) + 1;
  }
  return false;
}

// The bits slice step k (from 0) takes at a delay by the planes' runs.
uint64_t step_bits(const IWChunkEncoder::PlaneRun *runs, int delay, int k) {
  uint64_t n = 0;
  for (int p = 0; p < 3; p++) {
    const std::vector<uint64_t> &bits = runs[p].bits;
    const int j = k - (p ? delay : 0);
    if (j >= 0 && size_t(j) < bits.size())
      n += bits[size_t(j)] - (j ? bits[size_t(j) - 1] : 0);
  }
  return n;
}

// The second chunks at the delay of prefix that end where the last ten of
// about guess slices start (guess from the planes' runs), coded once and
// kept for the endings, and the most whole slices that fit in place of
// guess. Past the kept chunks, the sizes go by the planes' runs, scaled to
// what the coded slices took by them: coding on to the budget would take
// as long as an ending. False when the first chunk leaves no room.
bool middle_run(const IWCoefficients &coefs, bool chroma_half, int delay, size_t budget,
                const IWChunkEncoder::PlaneRun *runs, Prefix &prefix, int &guess) {
  IWEncodeOptions o;
  o.chroma_half = chroma_half;
  o.chroma_delay = delay;
  start_prefix(prefix, coefs, o);
  const size_t used = chunk_bytes(prefix.chunks) + 10;
  if (used >= budget)
    return false;
  // With the planes' runs the endings code on from the second chunks kept
  // here, not from the first: the run takes its coder over instead of a
  // copy, which on a large image faults in tens of milliseconds of pages.
  const bool take = runs && guess - 9 > first_chunk + 1;
  IWChunkEncoder run(take ? std::move(*prefix.state) : IWChunkEncoder(*prefix.state));
  if (take)
    prefix.state.reset();
  // The endings tried are of the most whole slices that fit and, for
  // gray, one fewer or one more; the guess may be a slice short.
  const int keep_from = guess - (coefs.gray ? 11 : 10), keep_to = guess - 9;
  const int last = iw_all_slices + delay;
  if (!runs || keep_to <= first_chunk + 1) {
    // Without the planes' runs (gray codes this run in place of one), or
    // with too few slices to scale by, they are coded to the budget.
    const std::vector<size_t> sizes = run.run_keeping(
        last - first_chunk, budget - used, runs ? keep_from : 0, runs ? keep_to : -1,
        prefix.middles, runs ? 0 : 13);
    prefix.run_sizes = sizes;
    guess = steps_within(sizes, first_chunk, used, budget);
    return true;
  }
  // On a large image the run stops where the endings of the guess start
  // and hands its coder over: most often that is where they do start, and
  // one slice more is coded on from there, while keeping one slice further
  // too cost a copy of the coder every time. On a small one the copy costs
  // little, and the size of that slice guesses better than the runs do
  // when what has been coded is only a few bytes.
  const bool large = size_t(coefs.width) * size_t(coefs.height) >= (size_t(1) << 20);
  const int stop = large ? keep_from : keep_to;
  const std::vector<size_t> sizes =
      run.run_keeping(stop - first_chunk, size_t(-1), keep_from, stop, prefix.middles);
  const int coded = first_chunk + int(sizes.size());
  uint64_t by_runs = 0;
  for (int k = first_chunk; k < coded; k++)
    by_runs += step_bits(runs, delay, k);
  const double scale = by_runs ? 8.0 * double(sizes.back()) / double(by_runs) : 1.0;
  // Gray's run went through the rough codings' sample: the last ten steps
  // the whole has coded, against it, tell how much more or less the
  // sample's rows take than their share.
  if (coefs.gray && sizes.size() > 10 && size_t(coded) <= runs[0].bits.size()) {
    const std::vector<uint64_t> &bits = runs[0].bits;
    const double part = double(bits[size_t(coded) - 1] - bits[size_t(coded) - 11]) / 8;
    const double whole = double(sizes.back()) - double(sizes[sizes.size() - 11]);
    if (part > 0 && whole > 0)
      prefix.sample_bias = whole / (part * prefix.sample_share);
  }
  guess = steps_within(sizes, first_chunk, used, budget);
  double size = double(used + sizes.back());
  // Gray's run has no chroma to go on past luminance's: where it ends, so
  // does the guess.
  const int ran = coefs.gray ? int(runs[0].bits.size()) : last;
  for (int k = coded; k < std::min(last, ran) && guess == k; k++) {
    size += scale * double(step_bits(runs, delay, k)) / 8;
    if (size <= double(budget))
      guess = k + 1;
  }
  return true;
}

}  // namespace

namespace {

// Every second block of every second row of blocks, from the second of
// each: an image a quarter the size, spread over the whole.
IWCoefficients block_grid(const IWCoefficients &coefs) {
  IWCoefficients sub;
  sub.gray = coefs.gray;
  const int columns = (coefs.width + 31) / 32, rows = (coefs.height + 31) / 32;
  const int sub_columns = columns / 2, sub_rows = rows / 2;
  sub.width = 32 * sub_columns;
  sub.height = 32 * sub_rows;
  for (auto planes : {std::make_pair(&coefs.y, &sub.y), std::make_pair(&coefs.cb, &sub.cb),
                      std::make_pair(&coefs.cr, &sub.cr)})
    if (!planes.first->empty()) {
      planes.second->reserve(size_t(sub_columns) * size_t(sub_rows) * 1024);
      for (int r = 1; r < rows; r += 2)
        for (int c = 1; c < columns; c += 2) {
          const auto at = planes.first->begin() + ptrdiff_t((size_t(r) * size_t(columns) + size_t(c)) * 1024);
          planes.second->insert(planes.second->end(), at, at + 1024);
        }
    }
  return sub;
}

}  // namespace

IWPlan fit_iw(const GPixmap &image, bool gray, bool chroma_half, size_t budget) {
  const IWCoefficients coefs = iw_coefficients(image, gray, true);
  // The chroma delay sets how the bits go between luminance and chroma;
  // which is best depends on the image, so a few are tried. The planes
  // coded on their own once tell, from the coefficients, how each delay
  // does at the budget, and only the best is fitted. With too little room
  // for the first chunk, or room for every slice, each is fitted from
  // scratch. Above 1.2 bits a pixel the two delays they rank first are
  // fitted and the two fits decoded: the estimate leaves out the
  // rounding of the decoded samples, which there hides much of what
  // luminance gains from a longer delay (at 1.5 bits it chose delay 6 for
  // an error 3 % larger than delay 0's).
  Fitted best;
  int guess = 90;
  const int delays[3] = {0, 3, 6};
  const size_t enough = 128 * 1024;
  const double bits = 8.0 * double(budget) / (double(coefs.width) * double(coefs.height));
  const bool choose = bits <= 1.2;
  Prefix prefixes[3];
  // The endings' first codings, which only guess where to go, are rough
  // ones on every fourth row of blocks of a large image: a quarter of the
  // time, and a guess at the bytes within a percent or so. On a small one
  // every second row, in gray, where three endings are ranked (every
  // fourth ranked them wrongly at times); a small colour image ranks none,
  // and a rough coding there saves less than the whole one that follows a
  // guess a little off.
  {
    const int rows = (coefs.height + 31) / 32;
    const int sample = rows >= 64 ? 4 : rows >= 12 && coefs.gray ? 2 : 0;
    for (Prefix &p : prefixes)
      p.sample_step = sample;
  }
  int guesses[3] = {0, 0, 0}, chosen = -1;
  bool probed = true;
  // Gray has no chroma to delay.
  const int tried = coefs.gray ? 1 : 3;
  // Gray codes the first chunk with the budget as its limit: where it
  // passes it, the fit goes straight to the search from scratch, from the
  // most whole slices that may fit by what had been written and below the
  // fewest that cannot.
  int over = 0;
  if (coefs.gray) {
    IWEncodeOptions o;
    o.chroma_half = chroma_half;
    Prefix &prefix = prefixes[0];
    prefix.state.reset(new IWChunkEncoder(coefs, o));
    std::vector<size_t> sizes;
    std::vector<unsigned char> first = prefix.state->chunk_within(first_chunk, budget, sizes);
    if (first.empty()) {
      prefix.state.reset();
      probed = false;
      guess = std::max(1, steps_within(sizes, 0, 0, budget));
      over = int(sizes.size());
    } else {
      prefix.chunks.push_back(std::move(first));
    }
  }
  // With room for twice that, the planes' runs go through every second
  // row of blocks only, with as much of the budget. (Every fourth row
  // chose another delay than the whole at a bit per pixel, of the same
  // error in red, green and blue but half a decibel less in luminance.)
  const int step = int(std::min(budget / enough, size_t(2)));
  const int rows = (coefs.height + 31) / 32;
  const bool part = choose && tried > 1 && step > 1 && rows >= 2 * step;
  // On a large image, from half a bit a pixel, where the runs take
  // longest, they go through every second block of those rows only: on
  // the photos we measured they chose the delay the rows did, the same
  // files in half the time (every fourth row did not; below half a bit
  // the blocks chose another delay once, for 0.06 dB less).
  const int columns = (coefs.width + 31) / 32;
  const bool grid = part && rows >= 64 && columns >= 64 && bits >= 0.5;
  IWCoefficients sub = grid   ? block_grid(coefs)
                       : part ? iw_block_rows(coefs, step)
                              : IWCoefficients();
  const double share = grid   ? double(sub.width / 32) * double(sub.height / 32) /
                                  (double(columns) * double(rows))
                       : part ? sub.height / (32.0 * rows)
                              : 1;
  // What the chunk headers and the ends of their data take.
  const size_t overhead = 48;
  const size_t room = budget > overhead ? size_t(double(budget - overhead) * share) : 0;
  IWChunkEncoder::PlaneRun runs[3];
  if (!coefs.gray) {
    IWEncodeOptions o;
    o.chroma_half = chroma_half;
    IWChunkEncoder planes(part ? sub : coefs, o);
    planes.plane_runs(room, delays[tried - 1], runs[0], runs[1], runs[2]);
  }
  // Gray has no delay to choose, but its run from the first chunk to the
  // budget took longer than a plain coding (at a bit per pixel twice as
  // long), and most of it went to the last ten slice steps, which the
  // endings code again. Where the endings code roughly, it goes through
  // their sample of the rows of blocks alone, from the first chunk's coder,
  // a little past the budget: then as colour's runs, it guesses where the
  // endings start, and the whole is coded only up to there.
  bool sampled = false;
  if (coefs.gray && probed && choose && step > 1 && prefixes[0].sample_step > 1) {
    Prefix &prefix = prefixes[0];
    const int every = prefix.sample_step;
    IWCoefficients shape;
    shape.width = coefs.width;
    shape.gray = true;
    shape.height = 32 * ((rows - every / 2 + every - 1) / every);
    const double f = double(rows) / double(shape.height / 32);
    const size_t used = chunk_bytes(prefix.chunks) + 10;
    if (used < budget) {
      prefix.sample_share = f;
      IWChunkEncoder rough(*prefix.state, shape, every);
      std::vector<IWChunkEncoder::Kept> none;
      const std::vector<size_t> sizes = rough.run_keeping(
          iw_all_slices - first_chunk, size_t(double(budget - used) * 1.125 / f), 0, -1, none);
      // As the planes' runs: bits after each slice step from the first.
      runs[0].bits.assign(first_chunk, 0);
      for (size_t n : sizes)
        runs[0].bits.push_back(8 * uint64_t(n));
      guesses[0] = steps_within(sizes, first_chunk, used, budget, f);
      sampled = true;
    }
  }
  // Its pages go back before the codings that follow take fresh ones.
  sub = IWCoefficients();
  double errors[3] = {0, 0, 0};
  for (int i = 0; i < tried && probed && !coefs.gray; i++) {
    probed = delay_estimate(runs[0], runs[1], runs[2], delays[i], room, errors[i], guesses[i]);
  }
  if (probed) {
    // The best by the estimate, or above 1.2 bits a pixel the best two.
    int order[3] = {0, 1, 2};
    for (int a = 1; a < tried; a++)
      for (int b = a; b > 0 && errors[order[b]] < errors[order[b - 1]]; b--)
        std::swap(order[b], order[b - 1]);
    chosen = order[0];
    for (int n = 0; n < (choose ? 1 : std::min(2, tried)) && probed; n++)
      probed = middle_run(coefs, chroma_half, delays[order[n]], budget,
                          coefs.gray && !sampled ? nullptr : runs, prefixes[order[n]],
                          guesses[order[n]]);
  }
  if (probed) {
    if (choose) {
      fit_at_delay(image, coefs, chroma_half, delays[chosen], budget, guesses[chosen], best,
                   prefixes[chosen], true, true);
    } else {
      // Within a delay the estimate ranks the endings; between the two,
      // decoding does.
      for (int i = 0; i < tried; i++)
        if (!prefixes[i].chunks.empty()) {
          Fitted mine;
          fit_at_delay(image, coefs, chroma_half, delays[i], budget, guesses[i], mine, prefixes[i],
                       true, true);
          prefixes[i] = Prefix();
          if (mine.plan.chunks.empty())
            continue;
          mine.error = squared_error(image, coefs.gray, mine.plan.chunks);
          if (best.plan.chunks.empty() || mine.error < best.error)
            best = std::move(mine);
        }
    }
    return std::move(best.plan);
  }
  best = Fitted();
  for (int delay : delays) {
    Prefix prefix;
    prefix.over = delay == 0 ? over : 0;
    const bool fits = fit_at_delay(image, coefs, chroma_half, delay, budget, guess, best, prefix);
    if (!fits && delay == 0) {
      Prefix none;
      IWPlan one = make_plan(coefs, chroma_half, 0, 1, 0, none);
      g_throw_format(unit_file, __LINE__, "(PageMaker) %lu bytes cannot hold the image: one slice takes %lu",
                     (unsigned long)budget, (unsigned long)chunk_bytes(one.chunks));
    }
    // Gray has no chroma to delay; with every slice the image comes back
    // as it is.
    const bool everything =
        best.plan.scaled_slices == 0 && total_slices(best.plan) >= iw_all_slices + best.plan.chroma_delay;
    if (everything) {
      // Then the nearest integer colours, which give the pixels back.
      Prefix none;
      IWPlan exact = make_plan(iw_coefficients(image, gray), chroma_half, 0, iw_all_slices, 0, none);
      return chunk_bytes(exact.chunks) <= budget ? exact : std::move(best.plan);
    }
    if (coefs.gray)
      break;
    guess += 3;
  }
  return std::move(best.plan);
}

// ---- Finding the mask

namespace {

// Box sums of the luminance and its square over a (2r+1) square window, one
// row at a time, the window clipped at the image's edges. Row sums are kept
// per column and slid up the image.
class BoxStats {
public:
  BoxStats(const std::vector<unsigned char> &lum, int w, int h, int r)
      : lum(lum), w(w), h(h), r(r), col(size_t(w)), col2(size_t(w)), hs(size_t(w)), hs2(size_t(w)) {
    for (int y = 0; y <= std::min(r, h - 1); y++)
      add_row(y, +1);
  }

  // Moves the window to be centred on row y; rows come in order 0, 1, ...
  void advance(int y) {
    if (y > 0) {
      if (y + r < h)
        add_row(y + r, +1);
      if (y - r - 1 >= 0)
        add_row(y - r - 1, -1);
    }
    rows_in = std::min(y + r, h - 1) - std::max(y - r, 0) + 1;
    // Horizontal sliding sum of the column sums.
    uint32_t s = 0, s2 = 0;
    for (int x = 0; x <= std::min(r, w - 1); x++) {
      s += col[size_t(x)];
      s2 += col2[size_t(x)];
    }
    for (int x = 0; x < w; x++) {
      if (x > 0) {
        if (x + r < w) {
          s += col[size_t(x + r)];
          s2 += col2[size_t(x + r)];
        }
        if (x - r - 1 >= 0) {
          s -= col[size_t(x - r - 1)];
          s2 -= col2[size_t(x - r - 1)];
        }
      }
      hs[size_t(x)] = s;
      hs2[size_t(x)] = s2;
    }
  }

  // Window mean and standard deviation at column x of the current row.
  void stats(int x, double &mean, double &dev) const {
    int cols_in = std::min(x + r, w - 1) - std::max(x - r, 0) + 1;
    double n = double(cols_in) * rows_in;
    mean = hs[size_t(x)] / n;
    double var = hs2[size_t(x)] / n - mean * mean;
    dev = var > 0 ? std::sqrt(var) : 0.0;
  }

private:
  void add_row(int y, int sign) {
    const unsigned char *row = lum.data() + size_t(y) * w;
    for (int x = 0; x < w; x++) {
      uint32_t v = row[x];
      if (sign > 0) {
        col[size_t(x)] += v;
        col2[size_t(x)] += v * v;
      } else {
        col[size_t(x)] -= v;
        col2[size_t(x)] -= v * v;
      }
    }
  }

  const std::vector<unsigned char> &lum;
  int w, h, r;
  int rows_in = 0;
  // Sums fit 32 bits: a window of at most 201 x 201 pixels of 255^2 each.
  std::vector<uint32_t> col, col2, hs, hs2;
};

// Counts of set pixels in squares of a 0/1 map, from its summed-area table:
// erosion and dilation by a square at a constant cost per pixel.
class SquareCount {
public:
  SquareCount(const std::vector<unsigned char> &on, int w, int h)
      : w(w), h(h), sum(size_t(w + 1) * size_t(h + 1)) {
    for (int y = 0; y < h; y++) {
      uint32_t run = 0;
      for (int x = 0; x < w; x++) {
        run += on[size_t(y) * size_t(w) + size_t(x)] ? 1 : 0;
        sum[at(x + 1, y + 1)] = sum[at(x + 1, y)] + run;
      }
    }
  }

  // Set pixels in the square of radius r about (x, y), clipped to the map.
  uint32_t count(int x, int y, int r) const {
    const int x0 = std::max(x - r, 0), y0 = std::max(y - r, 0);
    const int x1 = std::min(x + r + 1, w), y1 = std::min(y + r + 1, h);
    return sum[at(x1, y1)] - sum[at(x0, y1)] - sum[at(x1, y0)] + sum[at(x0, y0)];
  }

private:
  size_t at(int x, int y) const { return size_t(y) * size_t(w + 1) + size_t(x); }

  int w, h;
  // A page has fewer than 2^32 pixels, so no count overflows.
  std::vector<uint32_t> sum;
};

}  // namespace

GP<GBitmap> find_mask(const GPixmap &image, int dpi) {
  const int w = int(image.columns()), h = int(image.rows());
  GP<GBitmap> mask = new GBitmap(h, w);
  if (w == 0 || h == 0)
    return mask;

  // Lightness: the mean of the luminance and the brightest channel. Dark ink
  // on a red or orange picture differs from it in luminance by less than it
  // seems to the eye; the brightest channel tells them apart, and the
  // luminance still sees saturated ink on white paper.
  std::vector<unsigned char> lum(size_t(w) * h);
  for (int y = 0; y < h; y++) {
    const GPixel *row = image[y];
    unsigned char *out = lum.data() + size_t(y) * w;
    for (int x = 0; x < w; x++) {
      const int luma = 77 * row[x].r + 150 * row[x].g + 29 * row[x].b;
      const int top = std::max(row[x].r, std::max(row[x].g, row[x].b));
      out[x] = (unsigned char)((luma + 256 * top + 256) >> 9);
    }
  }

  // Candidates: pixels well below a threshold that follows the local mean and
  // drops where the neighbourhood is flat (so paper texture and smooth shading
  // stay out), plus anything nearly black, which also fills the inside of
  // strokes wider than the window.
  const int r = std::max(3, std::min(100, dpi / 20));
  const double k = 0.3;
  // 0: no candidate, 1: not yet in a component. While a component is
  // judged, its pieces and parts, its thick parts and its lighter level
  // carry the marks below; those it is done with carry done.
  enum : unsigned char { free_mark = 1, judged = 2, thick_part = 3, done = 4, lighter = 5 };
  std::vector<unsigned char> cand(size_t(w) * h);
  BoxStats box(lum, w, h, r);
  for (int y = 0; y < h; y++) {
    box.advance(y);
    const unsigned char *row = lum.data() + size_t(y) * w;
    unsigned char *out = cand.data() + size_t(y) * w;
    for (int x = 0; x < w; x++) {
      int v = row[x];
      if (v <= 48) {
        out[x] = free_mark;
        continue;
      }
      double mean, dev;
      box.stats(x, mean, dev);
      double threshold = mean * (1.0 + k * (dev / 128.0 - 1.0));
      out[x] = (v < threshold && v < mean - 20.0) ? free_mark : 0;
    }
  }

  // Text and line art have sharp edges and are clearly darker than the
  // pixels two steps out from them, while the dark parts of photographs fade
  // into their surroundings.
  const int min_contrast = 64;
  const int max_stroke = std::max(8, dpi / 12);
  struct Blob {
    double mean = 0, ink_dev = 0, ring = 0, ring_dev = 0;
    size_t area = 0, outline = 0, clinging = 0, ring_n = 0, ring_dark = 0;
  };
  // The pixels of `px` carry `mark` in cand.
  auto measure = [&](const std::vector<size_t> &px, unsigned char mark) {
    Blob b;
    uint64_t sum = 0, ring_sum = 0, ring_sum2 = 0, ring_n = 0;
    for (size_t p : px)
      sum += lum[p];
    b.area = px.size();
    b.mean = double(sum) / double(b.area);
    double ink_n = 0, ink_sum = 0, ink_sum2 = 0;
    for (size_t p : px)
      if (lum[p] <= b.mean) {
        ink_n += 1;
        ink_sum += lum[p];
        ink_sum2 += double(lum[p]) * lum[p];
      }
    const double ink_var = ink_sum2 / ink_n - (ink_sum / ink_n) * (ink_sum / ink_n);
    b.ink_dev = ink_var > 0 ? std::sqrt(ink_var) : 0.0;
    const double dark_level = b.mean + min_contrast / 2;
    for (size_t p : px) {
      const int x = int(p % size_t(w)), y = int(p / size_t(w));
      for (int dy = -2; dy <= 2; dy++) {
        const int yy = y + dy;
        if (yy < 0 || yy >= h)
          continue;
        for (int dx = -2; dx <= 2; dx++) {
          if (dx > -2 && dx < 2 && dy > -2 && dy < 2)
            continue;
          const int xx = x + dx;
          if (xx < 0 || xx >= w)
            continue;
          const size_t q = size_t(yy) * w + xx;
          if (!cand[q] || cand[q] == lighter) {
            ring_sum += lum[q];
            ring_sum2 += uint64_t(lum[q]) * lum[q];
            ring_n += 1;
            b.ring_dark += lum[q] < dark_level;
          }
        }
      }
      if (x == 0 || x == w - 1 || y == 0 || y == h - 1) {
        b.outline += 1;
        continue;
      }
      const size_t around[4] = {p - 1, p + 1, p - size_t(w), p + size_t(w)};
      bool edge = false, clings = false;
      for (size_t q : around) {
        edge |= cand[q] != mark;
        clings |= cand[q] == thick_part;
      }
      b.outline += edge;
      b.clinging += clings;
    }
    b.ring_n = ring_n;
    b.ring = ring_n ? double(ring_sum) / double(ring_n) : -1.0;
    if (ring_n) {
      const double var = double(ring_sum2) / double(ring_n) - b.ring * b.ring;
      b.ring_dev = var > 0 ? std::sqrt(var) : 0.0;
    }
    return b;
  };
  // A stroke is darker than what lies all round it; the rim of a photograph
  // or of a dark area has the photograph or the area on one side. Strokes as
  // broad as a heading's stand on paper or on something as even: a dark band
  // along a photograph's edge has the paper on one side and the picture on
  // the other. Ink of one even colour stands out at half the contrast, on a
  // photograph too, where the specks of its texture are neither even nor
  // large.
  const double max_ring_dev = 20.0;
  auto contrasty = [&](const Blob &b) {
    if (b.area < 2 || b.ring_n == 0 || 5 * b.ring_dark > b.ring_n)
      return false;
    if (4 * b.area > size_t(max_stroke) * b.outline && b.ring_dev > max_ring_dev)
      return false;
    const bool even = b.area >= 16 && b.ink_dev <= 6.0;
    return b.ring - b.mean >= (even ? min_contrast / 2 : min_contrast);
  };
  // Twice the area over the outline is the width of a stroke.
  auto thin = [&](const Blob &b) { return 2 * b.area <= size_t(max_stroke) * b.outline; };
  // The threshold takes in the blended pixels around the strokes as well;
  // the ink proper ends halfway between the ink's own level (the mean of the
  // darker half) and the paper around it.
  auto paint = [&](const std::vector<size_t> &px, const Blob &b) {
    uint64_t dark_sum = 0, dark_n = 0;
    for (size_t p : px)
      if (lum[p] <= b.mean) {
        dark_sum += lum[p];
        dark_n += 1;
      }
    const double cut = (double(dark_sum) / double(dark_n) + b.ring) / 2;
    for (size_t p : px)
      if (lum[p] <= cut)
        (*mask)[int(p / size_t(w))][p % size_t(w)] = 1;
  };
  // Pixels 8-connected to `start` that carry `from`, marked `to`.
  std::vector<size_t> stack;
  auto flood = [&](size_t start, unsigned char from, unsigned char to, std::vector<size_t> &px) {
    px.clear();
    stack.assign(1, start);
    cand[start] = to;
    while (!stack.empty()) {
      const size_t p = stack.back();
      stack.pop_back();
      px.push_back(p);
      const int x = int(p % size_t(w)), y = int(p / size_t(w));
      for (int dy = -1; dy <= 1; dy++) {
        const int yy = y + dy;
        if (yy < 0 || yy >= h)
          continue;
        for (int dx = -1; dx <= 1; dx++) {
          const int xx = x + dx;
          if (xx < 0 || xx >= w)
            continue;
          const size_t q = size_t(yy) * w + xx;
          if (cand[q] == from) {
            cand[q] = to;
            stack.push_back(q);
          }
        }
      }
    }
  };

  // Text that runs into a photograph's dark parts or touches its rim joins
  // them. A component is judged whole first; if it is thicker than a stroke
  // (a square wider than any stroke fits in it) and not a flat area, what
  // sticks out of its thick parts is judged again piece by piece; if it is
  // thin but no stroke, the darker of the two levels it holds (the
  // threshold that best splits its histogram in two) is judged again
  // against the rest. Each level of this marks its own pixels.
  const int t = max_stroke / 2 + 1;
  const uint32_t full = uint32_t(2 * t + 1) * uint32_t(2 * t + 1);
  // Flat inside, and what lies round it flat too: the dark parts of a
  // photograph can be as flat as a bar, but what lies around them is not.
  const double max_flat_dev = 10.0;
  const int max_depth = 3;
  auto level_mark = [](int depth) { return (unsigned char)(lighter + 1 + depth); };
  std::vector<unsigned char> on, core;
  std::function<void(const std::vector<size_t> &, int)> judge;

  // The thick parts of `px` marked thick_part; false when there are none.
  // A flat dark area is painted whole instead, and true returned.
  auto split = [&](const std::vector<size_t> &px, const Blob &whole, bool &painted) {
    painted = false;
    int x0 = w, y0 = h, x1 = 0, y1 = 0;
    for (size_t p : px) {
      const int x = int(p % size_t(w)), y = int(p / size_t(w));
      x0 = std::min(x0, x);
      x1 = std::max(x1, x);
      y0 = std::min(y0, y);
      y1 = std::max(y1, y);
    }
    const int bw = x1 - x0 + 1, bh = y1 - y0 + 1;
    if (bw < 2 * t + 1 || bh < 2 * t + 1)
      return false;
    auto local = [&](size_t p) {
      return size_t(int(p / size_t(w)) - y0) * size_t(bw) + size_t(int(p % size_t(w)) - x0);
    };
    on.assign(size_t(bw) * size_t(bh), 0);
    for (size_t p : px)
      on[local(p)] = 1;
    core.assign(on.size(), 0);
    double core_sum = 0, core_sum2 = 0, core_n = 0;
    {
      const SquareCount in(on, bw, bh);
      for (size_t p : px) {
        const size_t l = local(p);
        if (in.count(int(l % size_t(bw)), int(l / size_t(bw)), t) == full) {
          core[l] = 1;
          core_sum += lum[p];
          core_sum2 += double(lum[p]) * lum[p];
          core_n += 1;
        }
      }
    }
    if (core_n == 0)
      return false;
    const double mean = core_sum / core_n;
    if (core_sum2 / core_n - mean * mean <= max_flat_dev * max_flat_dev && whole.ring_dev <= max_ring_dev &&
        contrasty(whole)) {
      paint(px, whole);
      painted = true;
      return true;
    }
    // One pixel wider than the squares, so that their ragged edges go too.
    const SquareCount in_core(core, bw, bh);
    for (size_t p : px) {
      const size_t l = local(p);
      if (in_core.count(int(l % size_t(bw)), int(l / size_t(bw)), t + 1) > 0)
        cand[p] = thick_part;
    }
    return true;
  };

  // The pixels of `px` that still carry `from`, in 8-connected parts, each
  // judged at the next depth.
  auto judge_parts = [&](const std::vector<size_t> &px, unsigned char from, int depth) {
    std::vector<size_t> part;
    for (size_t p : px) {
      if (cand[p] != from)
        continue;
      flood(p, from, level_mark(depth + 1), part);
      judge(part, depth + 1);
      for (size_t q : part)
        cand[q] = done;
    }
  };

  auto recut = [&](const std::vector<size_t> &px, int depth) {
    uint64_t hist[256] = {};
    for (size_t p : px)
      hist[lum[p]] += 1;
    const double n = double(px.size());
    double total = 0;
    for (int v = 0; v < 256; v++)
      total += double(v) * double(hist[v]);
    double below_n = 0, below_sum = 0, best = -1;
    int cut = -1;
    for (int v = 0; v < 255; v++) {
      below_n += double(hist[v]);
      below_sum += double(v) * double(hist[v]);
      if (below_n == 0 || below_n == n)
        continue;
      const double m0 = below_sum / below_n, m1 = (total - below_sum) / (n - below_n);
      const double between = below_n * (n - below_n) * (m1 - m0) * (m1 - m0);
      if (between > best) {
        best = between;
        cut = v;
      }
    }
    if (cut < 0)
      return;
    for (size_t p : px)
      cand[p] = lum[p] <= cut ? judged : lighter;
    judge_parts(px, judged, depth);
  };

  // `px` carries level_mark(depth).
  judge = [&](const std::vector<size_t> &px, int depth) {
    const Blob b = measure(px, level_mark(depth));
    // Pieces that hug a thick part along much of their outline are its
    // fringe, not strokes.
    if (3 * b.clinging > b.outline)
      return;
    bool painted = false;
    if (b.area >= full && split(px, b, painted)) {
      if (!painted && depth < max_depth)
        judge_parts(px, level_mark(depth), depth);
      return;
    }
    if (thin(b) && contrasty(b))
      paint(px, b);
    else if (depth < max_depth)
      recut(px, depth);
  };

  std::vector<size_t> pixels;
  for (size_t start = 0; start < cand.size(); start++) {
    if (cand[start] != free_mark)
      continue;
    flood(start, free_mark, level_mark(0), pixels);
    judge(pixels, 0);
  }
  return mask;
}
