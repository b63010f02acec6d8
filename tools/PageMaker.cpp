#include "PageMaker.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>

#include "GException.h"
#include "IFFWriter.h"
#include "IWImage.h"
#include "IWEncoder.h"
#include "JB2Encoder.h"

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
// bilinear mix of the level above it. Smooth fill is what the wavelet coder
// spends the fewest bits on.
GP<GPixmap> fill_cells(const CellSums &cells) {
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
  GP<GPixmap> pm = new GPixmap(base.h, base.w);
  for (int y = 0; y < base.h; y++) {
    GPixel *row = (*pm)[y];
    for (int x = 0; x < base.w; x++) {
      const Rgb &v = base.value[size_t(y) * base.w + x];
      row[x].r = (unsigned char)v.r;
      row[x].g = (unsigned char)v.g;
      row[x].b = (unsigned char)v.b;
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

int compute_red(int columns, int rows, int width, int height) {
  for (int k = 1; k <= 15; k++)
    if (columns == (width + k - 1) / k && rows == (height + k - 1) / k)
      return k;
  return 16;
}

int effective_red(int requested, int width, int height) {
  return compute_red(ceil_div(width, requested), ceil_div(height, requested), width, height);
}

std::vector<unsigned char> info_chunk(int width, int height, int dpi) {
  return {(unsigned char)(width >> 8), (unsigned char)width, (unsigned char)(height >> 8),
          (unsigned char)height, 20, 0, (unsigned char)dpi, (unsigned char)(dpi >> 8), 22, 0};
}

GP<GPixmap> make_foreground(const GPixmap &image, const GBitmap &mask, int red) {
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
  CellSums core = sum_cells(image, inner, red);
  for (size_t c = 0; c < all.n.size(); c++)
    if (core.n[c]) {
      all.r[c] = core.r[c];
      all.g[c] = core.g[c];
      all.b[c] = core.b[c];
      all.n[c] = core.n[c];
    }
  return fill_cells(all);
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
  return fill_cells(sum_cells(image, clear, red));
}

MadeFile make_bilevel_page(const GBitmap &page, const PageOptions &opts) {
  MadeFile file;
  file.kind = "bilevel page";
  file.width = int(page.columns());
  file.height = int(page.rows());
  check_page_size(file.width, file.height);
  IFFWriter iff(true);
  iff.open_chunk("FORM:YALO");
  std::vector<unsigned char> info = info_chunk(file.width, file.height, opts.dpi);
  iff.put_chunk("INFO", info);
  file.chunks.push_back({"INFO", info.size(), text("page %dx%d, %d dpi", file.width, file.height, opts.dpi)});
  put_mask(file, iff, page);
  finish(file, iff);
  return file;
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

MadeFile make_compound_page(const GPixmap &image, const GBitmap &mask, bool gray,
                            const PageOptions &opts) {
  MadeFile file;
  file.kind = "compound page";
  file.width = int(image.columns());
  file.height = int(image.rows());
  check_page_size(file.width, file.height);
  const int fgred = effective_red(opts.fg_reduction, file.width, file.height);
  const int bgred = effective_red(opts.bg_reduction, file.width, file.height);
  GP<GPixmap> fg = make_foreground(image, mask, fgred);
  GP<GPixmap> bg = make_background(image, mask, bgred);

  IFFWriter iff(true);
  iff.open_chunk("FORM:YALO");
  std::vector<unsigned char> info = info_chunk(file.width, file.height, opts.dpi);
  iff.put_chunk("INFO", info);
  file.chunks.push_back({"INFO", info.size(), text("page %dx%d, %d dpi", file.width, file.height, opts.dpi)});
  put_mask(file, iff, mask);

  // Few pixels, each the colour of a whole cell of ink: full-resolution chroma.
  std::vector<std::vector<unsigned char>> fgdata = encode_iw(*fg, {opts.fg_slices}, gray || is_gray(*fg), false);
  iff.put_chunk("FG44", fgdata[0]);
  file.chunks.push_back({"FG44", fgdata[0].size(),
                         text("IW44 foreground colours (%dx%d, reduction %d), %d slices",
                              int(fg->columns()), int(fg->rows()), fgred, opts.fg_slices)});

  const IWPlan plan = layer_plan(*bg, gray || is_gray(*bg), true, opts, iff.size());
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

// The squared error of the decoded image, over the channels that a gray or
// colour image has.
double squared_error(const GPixmap &image, bool gray,
                     const std::vector<std::vector<unsigned char>> &chunks) {
  IWPixmap iw;
  for (const std::vector<unsigned char> &c : chunks) {
    StaticByteStream in(c.data(), int(c.size()));
    iw.decode_chunk(in);
  }
  GP<GPixmap> out = iw.get_pixmap();
  double sum = 0;
  for (int y = 0; y < int(image.rows()); y++) {
    const GPixel *a = image[y];
    const GPixel *b = (*out)[y];
    for (int x = 0; x < int(image.columns()); x++) {
      const int dg = int(a[x].g) - int(b[x].g);
      sum += double(dg * dg);
      if (!gray) {
        const int dr = int(a[x].r) - int(b[x].r), db = int(a[x].b) - int(b[x].b);
        sum += double(dr * dr + db * db);
      }
    }
  }
  return sum;
}

}  // namespace

IWPlan fit_iw(const GPixmap &image, bool gray, bool chroma_half, size_t budget) {
  auto make = [&](int total, int scaled, int scale) {
    IWPlan plan;
    plan.slices = split_slices(total);
    plan.scaled_slices = scaled;
    plan.significance_scale = scale;
    IWEncodeOptions o;
    o.slices = plan.slices;
    o.gray = gray;
    o.chroma_half = chroma_half;
    o.scaled_slices = scaled;
    o.significance_scale = scale;
    plan.chunks = iw_encode(image, o);
    return plan;
  };
  IWPlan best = make(1, 0, 256);
  if (chunk_bytes(best.chunks) > budget)
    g_throw_format(unit_file, __LINE__, "(PageMaker) %lu bytes cannot hold the image: one slice takes %lu",
                   (unsigned long)budget, (unsigned long)chunk_bytes(best.chunks));
  // The most whole slices that fit: sizes grow with every slice.
  int lo = 1, hi = iw_all_slices;
  IWPlan top = make(hi, 0, 256);
  if (chunk_bytes(top.chunks) <= budget)
    return top;
  while (hi - lo > 1) {
    const int mid = (lo + hi) / 2;
    IWPlan plan = make(mid, 0, 256);
    if (chunk_bytes(plan.chunks) <= budget) {
      lo = mid;
      best = std::move(plan);
    } else {
      hi = mid;
    }
  }
  double best_error = squared_error(image, gray, best.chunks);
  // One or two slices more, the last few of them taking only their largest
  // new coefficients: the scale that just fits is found by bisection (a
  // higher scale codes fewer coefficients).
  for (int extra = 1; extra <= 2 && lo + extra <= iw_all_slices; extra++)
    for (int scaled = extra; scaled <= extra + 2 && scaled <= lo + extra; scaled++) {
      IWPlan plan = make(lo + extra, scaled, 512);
      if (chunk_bytes(plan.chunks) > budget)
        continue;
      int fits = 512, over = 256;
      while (fits - over > 1) {
        const int mid = (fits + over) / 2;
        IWPlan trial = make(lo + extra, scaled, mid);
        if (chunk_bytes(trial.chunks) <= budget) {
          fits = mid;
          plan = std::move(trial);
        } else {
          over = mid;
        }
      }
      const double error = squared_error(image, gray, plan.chunks);
      if (error < best_error) {
        best_error = error;
        best = std::move(plan);
      }
    }
  return best;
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

}  // namespace

GP<GBitmap> find_mask(const GPixmap &image, int dpi) {
  const int w = int(image.columns()), h = int(image.rows());
  GP<GBitmap> mask = new GBitmap(h, w);
  if (w == 0 || h == 0)
    return mask;

  std::vector<unsigned char> lum(size_t(w) * h);
  for (int y = 0; y < h; y++) {
    const GPixel *row = image[y];
    unsigned char *out = lum.data() + size_t(y) * w;
    for (int x = 0; x < w; x++)
      out[x] = (unsigned char)((77 * row[x].r + 150 * row[x].g + 29 * row[x].b + 128) >> 8);
  }

  // Candidates: pixels well below a threshold that follows the local mean and
  // drops where the neighbourhood is flat (so paper texture and smooth shading
  // stay out), plus anything nearly black, which also fills the inside of
  // strokes wider than the window.
  const int r = std::max(3, std::min(100, dpi / 20));
  const double k = 0.3;
  std::vector<unsigned char> cand(size_t(w) * h);
  BoxStats box(lum, w, h, r);
  for (int y = 0; y < h; y++) {
    box.advance(y);
    const unsigned char *row = lum.data() + size_t(y) * w;
    unsigned char *out = cand.data() + size_t(y) * w;
    for (int x = 0; x < w; x++) {
      int v = row[x];
      if (v <= 48) {
        out[x] = 1;
        continue;
      }
      double mean, dev;
      box.stats(x, mean, dev);
      double threshold = mean * (1.0 + k * (dev / 128.0 - 1.0));
      out[x] = (v < threshold && v < mean - 20.0) ? 1 : 0;
    }
  }

  // Components, 8-connected. Keep those clearly darker than the pixels two
  // steps out from them: text and line art have sharp edges, while the dark
  // parts of photographs fade into their surroundings. Anything much thicker
  // than a stroke is left to the background.
  const int min_contrast = 64;
  const int max_stroke = std::max(8, dpi / 12);
  std::vector<size_t> stack, pixels;
  for (size_t start = 0; start < cand.size(); start++) {
    if (cand[start] != 1)
      continue;
    pixels.clear();
    stack.assign(1, start);
    cand[start] = 2;
    while (!stack.empty()) {
      size_t p = stack.back();
      stack.pop_back();
      pixels.push_back(p);
      int x = int(p % size_t(w)), y = int(p / size_t(w));
      for (int dy = -1; dy <= 1; dy++) {
        int yy = y + dy;
        if (yy < 0 || yy >= h)
          continue;
        for (int dx = -1; dx <= 1; dx++) {
          int xx = x + dx;
          if (xx < 0 || xx >= w)
            continue;
          size_t q = size_t(yy) * w + xx;
          if (cand[q] == 1) {
            cand[q] = 2;
            stack.push_back(q);
          }
        }
      }
    }

    uint64_t sum = 0, out_sum = 0, out_n = 0;
    for (size_t p : pixels) {
      int x = int(p % size_t(w)), y = int(p / size_t(w));
      sum += lum[p];
      for (int dy = -2; dy <= 2; dy++) {
        int yy = y + dy;
        if (yy < 0 || yy >= h)
          continue;
        for (int dx = -2; dx <= 2; dx++) {
          if (dx > -2 && dx < 2 && dy > -2 && dy < 2)
            continue;
          int xx = x + dx;
          if (xx < 0 || xx >= w)
            continue;
          size_t q = size_t(yy) * w + xx;
          if (!cand[q]) {
            out_sum += lum[q];
            out_n += 1;
          }
        }
      }
    }
    size_t area = pixels.size();
    bool keep = area >= 2 && out_n > 0;
    double mean = double(sum) / double(area), out_mean = keep ? double(out_sum) / double(out_n) : 0;
    if (keep)
      keep = out_mean - mean >= min_contrast;
    if (keep) {
      // Twice the area over the outline is the width of a stroke; a shadow
      // or a dark object in a photograph is far thicker than any stroke.
      size_t outline = 0;
      for (size_t p : pixels) {
        int x = int(p % size_t(w)), y = int(p / size_t(w));
        bool edge = x == 0 || x == w - 1 || y == 0 || y == h - 1 || !cand[p - 1] ||
                    !cand[p + 1] || !cand[p - size_t(w)] || !cand[p + size_t(w)];
        outline += edge;
      }
      keep = 2 * area <= size_t(max_stroke) * outline;
    }
    if (keep) {
      // The threshold takes in the blended pixels around the strokes as well;
      // the ink proper ends halfway between the ink's own level (the mean of
      // the darker half of the component) and the paper around it.
      uint64_t dark_sum = 0, dark_n = 0;
      for (size_t p : pixels)
        if (lum[p] <= mean) {
          dark_sum += lum[p];
          dark_n += 1;
        }
      double cut = (double(dark_sum) / double(dark_n) + out_mean) / 2;
      for (size_t p : pixels)
        if (lum[p] <= cut)
          (*mask)[int(p / size_t(w))][p % size_t(w)] = 1;
    }
  }
  return mask;
}
