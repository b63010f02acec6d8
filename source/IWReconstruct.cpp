#include "IWMap.h"

#include <cstring>
#include <memory>
#include <vector>

#include "GException.h"
#include "IWColour.h"
#include "IWLifting.h"

// Errors keep the unit that has always reported them.
static const char unit_file[] = "..\\source\\IWImage.cpp";

void IWMap::image(signed char *output, int row_step, int sample_step, int fast) const {
  if (plane_width <= 0 || plane_height <= 0)
    return;
  const int L = padded_width;
  // Every block writes all its 32 x 32 samples, so the buffer starts raw.
  std::unique_ptr<int16_t[]> buffer(new int16_t[size_t(padded_width) * size_t(padded_height)]);
  int16_t *data = buffer.get();
  // Each block is expanded in a small raster that stays in the first-level
  // cache, then copied row by row.
  int16_t raster[1024];
  const int bcols = padded_width >> 5;
  for (int b = 0; b < block_count; b++) {
    expand_block(get_block(b), 64, raster);
    int16_t *origin = data + (size_t(b / bcols) * 32) * size_t(L) + size_t(b % bcols) * 32;
    for (int r = 0; r < 32; r++)
      std::memcpy(origin + size_t(r) * L, raster + 32 * r, 32 * sizeof(int16_t));
  }
  std::vector<int16_t> zero(size_t(L), 0);
  const int last = fast ? 2 : 1;
  for (int s = 16; s >= last; s >>= 1)
    iw_backward_scale(data, plane_width, plane_height, L, s, zero.data());
  if (fast) {
    for (int y = 0; y < padded_height; y += 2) {
      int16_t *r0 = data + size_t(y) * L;
      int16_t *r1 = r0 + L;
      for (int x = 0; x < padded_width; x += 2)
        r0[x + 1] = r1[x] = r1[x + 1] = r0[x];
    }
  }
  iw_round_rows(data, L, plane_width, plane_height, output, row_step, sample_step);
}

int IWMap::check_image(int subsample, const GRect &rect) const {
  int nlevel = 0;
  while (nlevel < 5 && (32 >> nlevel) > subsample)
    nlevel += 1;
  if (subsample != (32 >> nlevel))
    G_THROW_AT("(IWMap::image) Unsupported subsampling factor", unit_file, 990);
  if (rect.isempty())
    G_THROW_AT("(IWMap::image) Rectangle is empty", unit_file, 992);
  const int fullw = (plane_width + subsample - 1) / subsample;
  const int fullh = (plane_height + subsample - 1) / subsample;
  if (rect.xmin < 0 || rect.ymin < 0 || rect.xmax > fullw || rect.ymax > fullh)
    G_THROW_AT("(IWMap::image) Rectangle is out of bounds", unit_file, 995);
  return nlevel;
}

void IWMap::image(int subsample, const GRect &rect, signed char *output, int row_step,
                  int sample_step, int fast) const {
  Work work;
  int L;
  const int16_t *samples = reconstruct(subsample, rect, fast, work, L);
  iw_round_rows(samples, L, rect.width(), rect.height(), output, row_step, sample_step);
}

const int16_t *IWMap::reconstruct(int subsample, const GRect &rect, int fast, Work &work,
                                  int &row_length) const {
  const int nlevel = check_image(subsample, rect);
  const int box = 1 << nlevel;
  const GRect full(0, 0, (plane_width + subsample - 1) / subsample,
                   (plane_height + subsample - 1) / subsample);

  // What each level must deliver to the next finer one: the view grown by
  // the reach of the lifting steps at that level's scale.
  GRect needed[6], recomp[6];
  needed[nlevel] = recomp[nlevel] = rect;
  for (int i = nlevel - 1, r = 1; i >= 0; i--) {
    needed[i] = recomp[i + 1];
    needed[i].inflate(3 * r, 3 * r);
    needed[i].intersect(needed[i], full);
    r += r;
    recomp[i] = needed[i];
    recomp[i].xmin = (recomp[i].xmin + r - 1) & ~(r - 1);
    recomp[i].xmax &= ~(r - 1);
    recomp[i].ymin = (recomp[i].ymin + r - 1) & ~(r - 1);
    recomp[i].ymax &= ~(r - 1);
  }

  GRect area;
  area.xmin = needed[0].xmin & ~(box - 1);
  area.ymin = needed[0].ymin & ~(box - 1);
  area.xmax = ((needed[0].xmax - 1) & ~(box - 1)) + box;
  area.ymax = ((needed[0].ymax - 1) & ~(box - 1)) + box;
  const int W = area.width();
  const int H = area.height();
  const size_t nsamples = size_t(W) * size_t(H);
  int16_t *data = work.get(nsamples);
  // A block far from the view gives only its coarsest coefficients.
  auto coarse_only = [&](int bx, int by) {
    return nlevel > 2 && (bx + 31 < needed[2].xmin || bx > needed[2].xmax ||
                          by + 31 < needed[2].ymin || by > needed[2].ymax);
  };
  // Such blocks fill only part of their box; the rest is never read, but
  // is cleared so that it holds defined values.
  bool partial = false;
  for (int by = area.ymin; by < area.ymax && !partial; by += box)
    for (int bx = area.xmin; bx < area.xmax && !partial; bx += box)
      partial = coarse_only(bx, by);
  if (partial)
    std::memset(data, 0, nsamples * sizeof(int16_t));

  // Bucket 0 holds the samples whose row and column are multiples of 8: its
  // coefficient j lands in cell grid_cell[j] of that 4 x 4 grid.
  int grid_cell[16];
  for (int j = 0; j < 16; j++)
    grid_cell[j] = (block_scan_order[j] >> 8) * 4 + ((block_scan_order[j] & 31) >> 3);

  // A block read whole at the view's level (m = nlevel, every t-th sample
  // of its raster) takes exactly its first 4^m coefficients: coefficient n
  // goes straight to its sample, at scatter[n] from the box's corner.
  std::vector<int> scatter;
  if (nlevel >= 3) {
    const int t = 32 >> nlevel;
    scatter.resize(size_t(1) << (2 * nlevel));
    for (size_t n = 0; n < scatter.size(); n++)
      scatter[n] = (block_scan_order[n] >> 5) / t * W + (block_scan_order[n] & 31) / t;
  }

  // Fill: each block gives box x box samples.
  for (int by = area.ymin; by < area.ymax; by += box) {
    for (int bx = area.xmin; bx < area.xmax; bx += box) {
      const int m = coarse_only(bx, by) ? 2 : nlevel;
      const IWMapBlock *row = block_rows[size_t(by >> nlevel)];
      const IWMapBlock *blk = row ? row + (bx >> nlevel) : nullptr;
      const int p = 1 << (nlevel - m);
      const int t = 32 >> m;
      int16_t *dst = data + size_t(by - area.ymin) * W + (bx - area.xmin);
      if (m <= 2) {
        // Every t-th sample, t at least 8, reads bucket 0 alone: its 16
        // coefficients in a grid, not a whole block raster to clear.
        int16_t grid[16] = {0};
        const uint32_t *array = blk ? blk->pdata[0] : nullptr;
        if (const int16_t *bucket = array ? this->bucket(array[0]) : nullptr)
          for (int j = 0; j < 16; j++)
            grid[grid_cell[j]] = bucket[j];
        const int step = t >> 3;
        for (int ii = 0, ri = 0; ii < box; ii += p, ri += step) {
          int16_t *d = dst + ptrdiff_t(ii) * W;
          const int16_t *src = grid + 4 * ri;
          for (int jj = 0, rj = 0; jj < box; jj += p, rj += step)
            d[jj] = src[rj];
        }
        continue;
      }
      // Here m = nlevel >= 3: every sample of the box is one coefficient's.
      const int *to = scatter.data();
      for (int b = 0; b < (1 << (2 * m)) >> 4; b++, to += 16) {
        const uint32_t *array = blk ? blk->pdata[b >> 4] : nullptr;
        const int16_t *bucket = array ? this->bucket(array[b & 15]) : nullptr;
        if (bucket) {
          for (int j = 0; j < 16; j++)
            dst[to[j]] = bucket[j];
        } else {
          for (int j = 0; j < 16; j++)
            dst[to[j]] = 0;
        }
      }
    }
  }

  std::vector<int16_t> zero(size_t(W), 0);
  for (int i = 0, r = box; i < nlevel; i++, r >>= 1) {
    GRect comp = needed[i];
    comp.xmin &= ~(r - 1);
    comp.ymin &= ~(r - 1);
    comp.translate(-area.xmin, -area.ymin);
    if (fast && i >= 4) {
      for (int y = comp.ymin; y < comp.ymax; y += 2) {
        int16_t *r0 = data + size_t(y) * W;
        int16_t *r1 = r0 + W;
        for (int x = comp.xmin; x < comp.xmax; x += 2)
          r0[x + 1] = r1[x] = r1[x + 1] = r0[x];
      }
      break;
    }
    int16_t *origin = data + size_t(comp.ymin) * W + comp.xmin;
    const int s = r >> 1;
    if (s == 1 || comp.width() <= 0 || comp.height() <= 0) {
      iw_backward_scale(origin, comp.width(), comp.height(), W, s, zero.data());
      continue;
    }
    // Coarser scales work on every s-th sample of every s-th row, which
    // is faster in a grid of its own.
    const size_t grid = size_t((comp.width() + s - 1) / s) * size_t((comp.height() + s - 1) / s);
    iw_backward_scale_gathered(origin, comp.width(), comp.height(), W, s, zero.data(),
                            work.get(grid, 1));
  }

  row_length = W;
  return data + size_t(rect.ymin - area.ymin) * W + (rect.xmin - area.xmin);
}

// The whole plane at full resolution. The samples at even rows and columns
// are all that the coarser scales touch: they are the plane reduced by 2,
// walked by a halved walk of its own (its scale s/2 standing for the
// plane's scale s) whose rows come just before the rows that need them. The
// finest scale then sweeps down the plane on a ring of 64 rows, filled a row
// of blocks at a time; see sweep_step for its schedule. Halved, the samples
// at even rows and columns of the reduced plane come from a lattice of a
// quarter of it, made whole first, and the reduced plane is swept on a ring
// in the same way.
IWMap::Rows::Rows(const IWMap &map, int fast, Work &work, bool halved)
    : map(map), halved(halved), fast(halved ? 0 : fast),
      pw(halved ? (map.plane_width + 1) / 2 : map.plane_width),
      ph(halved ? (map.plane_height + 1) / 2 : map.plane_height), next_y(ph - 1), step(0),
      loaded(0), final_from(0) {
  if (pw <= 0 || ph <= 0)
    return;
  zero.assign(size_t(pw) + 1, 0);
  if (!halved) {
    half.reset(new Rows(map, 0, work, true));
    if (fast) {
      line.resize(size_t(pw) + 1);
      return;
    }
    start_sweep(work.get(size_t(64) * size_t(pw), 2));
    return;
  }
  // The lattice is made on the first row asked for: everything the walk
  // holds is had before any of it is written, so that planes too large for
  // the memory allowed fail before any work.
  gstride = map.padded_width >> 2;
  grid = work.get(size_t(gstride) * size_t(map.padded_height >> 2), 1);
  const int aw = (pw + 1) / 2, ah = (ph + 1) / 2;
  gathered.reset(new int16_t[size_t((aw + 1) / 2) * size_t((ah + 1) / 2)]);
  start_sweep(work.get(size_t(64) * size_t(pw), 0));
}

void IWMap::Rows::make_lattice() {
  const int bcols = map.padded_width >> 5;
  // Buckets 0..15 hold the coefficients at even rows and columns of the
  // plane, the samples of the reduced plane. Of these, buckets 0..3 hold
  // those at multiples of 4, all that scales 16, 8 and 4 touch: they are
  // reconstructed first in a lattice of their own, a quarter of the reduced
  // plane, which the cache holds. The sweep then takes the lattice's samples
  // at its even rows and columns and buckets 4..15 everywhere else, for
  // scale 2.
  const int aw = (pw + 1) / 2, ah = (ph + 1) / 2;
  ptrdiff_t coarse[64];
  for (int i = 0; i < 64; i++)
    coarse[i] = ptrdiff_t(block_scan_order[i] >> 7) * gstride + ((block_scan_order[i] & 31) >> 2);
  for (int b = 0; b < map.block_count; b++) {
    int16_t *dst = grid + size_t(b / bcols) * 8 * size_t(gstride) + size_t(b % bcols) * 8;
    for (int r = 0; r < 8; r++)
      std::memset(dst + ptrdiff_t(r) * gstride, 0, sizeof(int16_t) * 8);
    const IWMapBlock *blk = map.get_block(b);
    const uint32_t *array = blk ? blk->pdata[0] : nullptr;
    if (!array)
      continue;
    for (int k = 0; k < 4; k++) {
      const int16_t *bucket = map.bucket(array[k]);
      if (!bucket)
        continue;
      const ptrdiff_t *o = coarse + 16 * k;
      for (int j = 0; j < 16; j++)
        dst[o[j]] = bucket[j];
    }
  }
  for (int s = 4; s >= 2; s >>= 1)
    iw_backward_scale_gathered(grid, aw, ah, gstride, s, zero.data(), gathered.get());
  iw_backward_scale(grid, aw, ah, gstride, 1, zero.data());
  gathered.reset();
}

// The ring and the tables of the finest scale's sweep.
void IWMap::Rows::start_sweep(int16_t *ring_rows) {
  ring = ring_rows;
  // Where each coefficient of a block lands, from the block's top left
  // corner in the ring: every one of a whole block, or halved the first 256,
  // those of the block's box of 16 x 16 in the reduced plane.
  const int shift = halved ? 1 : 0;
  offset.resize(halved ? 256 : 1024);
  for (size_t i = 0; i < offset.size(); i++)
    offset[i] = ptrdiff_t(block_scan_order[i] >> (5 + shift)) * pw +
                ((block_scan_order[i] & 31) >> shift);
  scratch.resize(2 * size_t(pw / 2 + 5));
  loaded = ph;
  final_from = ph;
  // The first step is the update of the highest even row.
  step = (ph - 1) & ~1;
}

// Loads rows of blocks downwards until row k is in the ring. A row of blocks
// starts at a multiple of 32 (16 halved) and so fills that many consecutive
// rows of the ring; the rows it overwrites are 64 higher, long final and
// handed on.
void IWMap::Rows::load_below(int k) {
  const int bcols = map.padded_width >> 5;
  const int gw = (pw + 1) / 2;
  const int box = halved ? 16 : 32;
  int16_t raster[1024];
  while (loaded > k && loaded > 0) {
    const int by = (loaded - 1) / box;
    const int first = box * by;
    const int rows = ph - first < box ? ph - first : box;
    // The samples at even rows and columns come from the lattice or the
    // halved walk, already reconstructed; every other sample starts as 0 and
    // takes the finest scale's coefficients below. Rows and blocks start at even places, so
    // parities within a block are those of the plane.
    // From the top down, as the halved walk gives its rows.
    for (int r = rows - 1; r >= 0; r--) {
      int16_t *row = at(first + r);
      if ((first + r) & 1) {
        std::memset(row, 0, sizeof(int16_t) * size_t(pw));
        continue;
      }
      const int16_t *g = halved ? grid + ptrdiff_t((first + r) >> 1) * gstride : half->next();
      iw_spread_samples(g, pw / 2, row);
      if (pw & 1)
        row[pw - 1] = g[gw - 1];
    }
    const IWMapBlock *blocks = map.get_block_row(by);
    for (int bx = 0; bx < bcols; bx++) {
      const int x0 = box * bx;
      const int cols = pw - x0 < box ? pw - x0 : box;
      if (cols <= 0)
        break;
      if (halved) {
        // Buckets 4..15 of the block: the samples of its box that are not
        // at even rows and columns.
        const uint32_t *array = blocks ? blocks[bx].pdata[0] : nullptr;
        if (!array)
          continue;
        int16_t *dst = at(first) + x0;
        const bool whole = rows == 16 && cols == 16;
        for (int b = 4; b < 16; b++) {
          const int16_t *bucket = map.bucket(array[b]);
          if (!bucket)
            continue;
          const ptrdiff_t *o = offset.data() + 16 * b;
          if (whole) {
            for (int j = 0; j < 16; j++)
              dst[o[j]] = bucket[j];
            continue;
          }
          for (int j = 0; j < 16; j++) {
            const int n = block_scan_order[16 * b + j];
            if ((n >> 6) < rows && ((n & 31) >> 1) < cols)
              dst[o[j]] = bucket[j];
          }
        }
        continue;
      }
      if (rows == 32 && cols == 32) {
        // A whole block's buckets 16..63 go straight into the ring; buckets
        // 0..15 are the samples at even rows and columns.
        if (!blocks)
          continue;
        const IWMapBlock *blk = blocks + bx;
        int16_t *dst = at(first) + x0;
        for (int g = 1; g < 4; g++) {
          const uint32_t *array = blk->pdata[g];
          if (!array)
            continue;
          for (int b = 16 * g; b < 16 * g + 16; b++) {
            const int16_t *bucket = map.bucket(array[b & 15]);
            if (!bucket)
              continue;
            const ptrdiff_t *o = offset.data() + 16 * b;
            for (int j = 0; j < 16; j++)
              dst[o[j]] = bucket[j];
          }
        }
        continue;
      }
      map.expand_block(blocks ? blocks + bx : nullptr, 64, raster);
      for (int r = 0; r < rows; r++) {
        int16_t *dst = at(first + r) + x0;
        const int16_t *src = raster + 32 * r;
        if (r & 1) {
          std::memcpy(dst, src, sizeof(int16_t) * size_t(cols));
        } else {
          for (int x = 1; x < cols; x += 2)
            dst[x] = src[x];
        }
      }
    }
    loaded = first;
  }
}

// One step of the finest scale's sweep down the ring (see iw_sweep_step),
// loading rows of blocks as it goes; from row t + 5 up every row is final.
void IWMap::Rows::sweep_step() {
  const int t = step, n = ph;
  int16_t *ev = scratch.data();
  int16_t *od = ev + (pw / 2 + 5);
  load_below(t - 3);
  iw_sweep_step<-1>(
      t, n, [&](int u) { iw_update_row(at(u), row(u - 1), row(u + 1), row(u - 3), row(u + 3), pw); },
      [&](int k, int taps) { iw_predict_row(at(k), at(k - 1), row(k + 1), row(k - 3), row(k + 3), pw, taps); },
      [&](int k) { iw_lift_line(at(k), pw, 1, ev, od); });
  final_from = t <= -6 ? 0 : (t + 5 < n ? t + 5 : n);
  step = t - 2;
}

const int16_t *IWMap::Rows::next() {
  if (gathered)
    make_lattice();
  const int y = next_y--;
  if (fast) {
    // The finest scale is skipped: each sample repeats the one at the even
    // row and column at or below it. A row of the reduced plane serves two
    // rows, from the top one or an odd one down.
    if (y == ph - 1 || (y & 1))
      shared = half->next();
    iw_repeat_samples(shared, (pw + 1) / 2, line.data());
    return line.data();
  }
  if (ph == 1) {
    // One row: the column filter changes nothing.
    load_below(0);
    iw_lift_line(at(0), pw, 1, scratch.data(), scratch.data() + (pw / 2 + 5));
    return at(0);
  }
  while (final_from > y)
    sweep_step();
  return at(y);
}
