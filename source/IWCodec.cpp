#include "IWCodec.h"

#include <cstring>

#include "Bits.h"

IWCodec::IWCodec(IWMap &map) : map(map) {
  std::memset(coef_contexts, 0, sizeof(coef_contexts));
  std::memset(bucket_contexts, 0, sizeof(bucket_contexts));
}

bool IWCodec::prepare_slice() {
  if (current_band == 0) {
    band0_skip = 0;
    for (int i = 0; i < 16; i++) {
      if (!iw_threshold_codes(coef_threshold[i]))
        band0_skip |= 1u << i;
    }
    return band0_skip != 0xFFFF;
  }
  return iw_threshold_codes(band_threshold[current_band]);
}

thread_local std::vector<IWCodec::Decision> *IWCodec::trace = nullptr;

namespace {

// The coder's local form that also writes each decision to the trace.
class Recorder {
public:
  explicit Recorder(ZPCodec &zp) : zp(zp), out(*IWCodec::trace) {}
  int decode_bit(ZPContext &ctx) {
    const int bit = zp.decode_bit(ctx);
    out.push_back({IWCodec::Decision::adaptive, uint8_t(bit), 0, &ctx, 0, 0, 0});
    return bit;
  }
  int decode_fixed(int mps, uint32_t z) {
    const int bit = zp.decode_fixed(mps, z);
    out.push_back({IWCodec::Decision::fixed, uint8_t(bit), 0, nullptr, 0, 0, 0});
    return bit;
  }
  uint32_t get_interval() const { return zp.get_interval(); }
  int decode_fixed_or_bit(bool fixed, ZPContext &ctx) {
    return fixed ? decode_fixed(0, iw_half_split(get_interval())) : decode_bit(ctx);
  }
  int skip_fast(ZPContext ctx, int n, int per) {
    // A skip reads its context's state and adapts nothing.
    const int k = zp.skip_fast(ctx, n, per);
    out.push_back({IWCodec::Decision::skip, 0, ctx, nullptr, n, per, k});
    return k;
  }

private:
  ZPCodec::Local zp;
  std::vector<IWCodec::Decision> &out;
};

}  // namespace

template <class Z> void IWCodec::decode_bands(ZPCodec &zp) {
  const int n = iw_band_ranges[current_band][1];
  if (n == 1)
    decode_bucket_band<Z>(zp, current_band);
  else if (n == 4)
    decode_band<4, Z>(zp, current_band);
  else
    decode_band<16, Z>(zp, current_band);
}

int IWCodec::decode_slice(ZPCodec &zp) {
  if (pass_number < 0)
    return 0;
  if (prepare_slice()) {
    if (trace)
      decode_bands<Recorder>(zp);
    else
      decode_bands<ZPCodec::Local>(zp);
  }
  finish_slice();
  return pass_number < 0 ? 0 : 1;
}

// A sign or a refinement above 3 t, by the fixed split.
template <class Z> static inline int decode_half(Z &zp) {
  return zp.decode_fixed(0, iw_half_split(zp.get_interval()));
}

namespace {

// Of a 16-bit mask. Without a population count instruction in the base
// instruction set, the builtin would be a library call.
inline int bit_count(unsigned m) {
  m = m - ((m >> 1) & 0x5555u);
  m = (m & 0x3333u) + ((m >> 2) & 0x3333u);
  m = (m + (m >> 4)) & 0x0F0Fu;
  return int((m + (m >> 8)) & 0x1Fu);
}

// Bit j set for each 16-bit lane j of x that is not zero.
inline unsigned lanes_in_use(uint64_t x) {
  x |= x >> 8;
  x |= x >> 4;
  x |= x >> 2;
  x |= x >> 1;
  // Bits 0, 16, 32 and 48 to bits 60 to 63; the other products of the
  // multiplication land on distinct bits below 60 or above 63.
  return unsigned(((x & 0x0001000100010001ull) * 0x1000200040008000ull) >> 60);
}

// The context of a bucket's opening from the non-zero bits of its four
// parent coefficients: how many are non-zero, three at most.
const uint8_t parent_context[16] = {0, 1, 1, 2, 1, 2, 2, 3, 1, 2, 2, 3, 2, 3, 3, 3};

}  // namespace

// The walk waits on memory more than on anything else: the buckets of a
// block are scattered through the pool in the order they appeared. While a
// block is decoded, the buckets of the next one that hold anything and the
// masks (with the first references behind them) of the one after are fetched,
// so that they are at hand.
template <int N>
static inline void prefetch_ahead(const IWMap &map, const IWMapBlock *row, int bx, int bcols,
                                  int fbucket) {
#if defined(__GNUC__)
  if (bx + 4 < bcols)
    __builtin_prefetch(row[bx + 4].masks(fbucket >> 4));
  if (bx + 2 >= bcols)
    return;
  const IWMapBlock &next = row[bx + 2];
  const uint32_t *array = next.pdata[fbucket >> 4];
  if (!array)
    return;
  const uint16_t *masks = IWMapBlock::group_masks(array);
  for (int k = 0; k < N; k++)
    if (masks[(fbucket + k) & 15])
      __builtin_prefetch(map.bucket(array[(fbucket + k) & 15]));
#else
  (void)map, (void)row, (void)bx, (void)bcols, (void)fbucket;
#endif
}

// A significant coefficient v refined by one slice of threshold t.
template <class Z>
static inline int16_t refine_coefficient(Z &zp, int v, int t, ZPContext &refine_context) {
  const int m = v < 0 ? -v : v;
  const bool by_half = iw_refines_by_half(m, t);
  const int bit = zp.decode_fixed_or_bit(by_half, refine_context);
  const int r = iw_refined_magnitude(iw_refine_pivot(m, t, by_half), t, bit);
  return int16_t(v > 0 ? r : -r);
}

// The head of both band walks' block loop. Fetches row by of the map again
// while it is missing (the block before may have made it); then, on a quiet
// block (one whose decisions change nothing but the interval, see
// decode_band), finds the run of quiet blocks it starts, unless run_end
// already says where that run ends, and takes at once the blocks of the run
// whose decision would go by the fast path. True when the whole run was
// taken and bx is left on its last block.
template <class Z, class Quiet>
static inline bool take_quiet_run(Z &zp, IWMap &map, int by, IWMapBlock *&row, int &bx, int &run_end,
                                  int bcols, const Quiet &quiet, ZPContext &context, int decisions) {
  if (!row)
    row = map.get_block_row(by);
  if (row && !quiet(row[bx]))
    return false;
  if (bx >= run_end) {
    run_end = bx;
    while (row && run_end < bcols && quiet(row[run_end]))
      run_end++;
    if (!row)
      run_end = bcols;
  }
  const int end = run_end;
  if (!(context & 1))
    bx += zp.skip_fast(context, end - bx, decisions);
  if (bx == end) {
    bx--;
    return true;
  }
  return false;
}

// The state of a bucket's coefficients is read from the block's non-zero
// masks, not from the coefficients: a coefficient that is non-zero is
// significant, one that is zero is still undecided (a coefficient of band
// 0 that the slice skips is neither). The buckets themselves are read only
// to refine or to set a coefficient, and the walk over the buckets of a
// block goes by masks of buckets, one bit each, rather than a test a bucket.
template <int N, class Z> void IWCodec::decode_band(ZPCodec &codec, int band) {
  Z zp(codec);
  const int fbucket = iw_band_ranges[band][0];
  const int thr = band_threshold[band];
  const unsigned coded = band ? 0xFFFFu : ~band0_skip & 0xFFFFu;
  ZPContext *const band_contexts = bucket_contexts[band];
  const int bcols = map.get_block_columns(), brows = map.get_block_rows();
  // Words of four buckets' masks, and buckets in a word.
  constexpr int W = (N + 3) / 4, L = N < 4 ? N : 4;
  const uint64_t coded_word = N == 1 ? coded : ~uint64_t(0);
  // A block whose buckets of the band hold nothing yet, and whose parents
  // are all zero, takes N decisions of the band's first bucket context; in
  // bands 7..9 only the block bit, whatever its parents, as does a block
  // without any of the band's buckets. While that context's more probable
  // symbol is "nothing here" and every decision would go by the fast path,
  // a run of such blocks changes nothing but the interval: it is found once
  // and taken at once, so that a large plane that holds little costs what
  // it holds, not what it declares. A block decoded inside the run changes
  // only itself.
  static_assert(N == 4 || N == 16, "bands 0 to 3 go by decode_bucket_band");
  ZPContext &empty_context = N == 16 ? block_context : band_contexts[0];
  const int empty_decisions = N == 16 ? 1 : N;
  const int group = fbucket >> 4, first = fbucket & 15;
  const auto quiet = [&](const IWMapBlock &b) {
    const uint16_t *masks = b.masks(group);
    if (!masks)
      return true;
    uint64_t any = 0;
    for (int w = 0; w < W; w++) {
      uint64_t m;
      std::memcpy(&m, masks + first + 4 * w, sizeof m);
      any |= m;
    }
    // Bands 4..6 are in group 0 with their parents.
    return N == 16 ? !any : !any && !masks[fbucket >> 2];
  };
  for (int by = 0; by < brows; by++) {
    IWMapBlock *row = map.get_block_row(by);
    int run_end = 0;
    for (int bx = 0; bx < bcols; bx++) {
      if (take_quiet_run(zp, map, by, row, bx, run_end, bcols, quiet, empty_context, empty_decisions))
        continue;
      IWMapBlock *blk = row ? row + bx : nullptr;
      const uint32_t *array = blk ? blk->pdata[group] : nullptr;
      uint16_t *masks = blk ? blk->masks(group) : nullptr;
      if (row)
        prefetch_ahead<N>(map, row, bx, bcols, fbucket);
      // Bands 7..9 of a block without any of their buckets: only the block
      // bit, and most often it says that nothing appears.
      if (N == 16 && !array && !zp.decode_bit(block_context))
        continue;

      // 1. Which coefficients are significant and which undecided, the
      // masks of four buckets in a 64-bit word; and which buckets hold any.
      uint64_t significant[W], undecided[W];
      unsigned sig_buckets = 0, open_buckets = 0;
      for (int w = 0; w < W; w++) {
        uint64_t nz = 0;
        if (array) {
          const uint16_t *m = masks + first + 4 * w;
          for (int j = 0; j < L; j++)
            nz |= uint64_t(m[j]) << (16 * j);
        }
        significant[w] = nz & coded_word;
        undecided[w] = ~nz & coded_word;
        sig_buckets |= lanes_in_use(significant[w]) << (4 * w);
        open_buckets |= lanes_in_use(undecided[w]) << (4 * w);
      }

      // 2. Whether anything new may appear in this block band: in bands
      // 7..9 the block bit says, unless something is significant already
      // or it was read above.
      bool may_open = true;
      if (N == 16 && array && !sig_buckets)
        may_open = open_buckets && zp.decode_bit(block_context);

      if (may_open && open_buckets) {
        // 3. Which buckets gain coefficients; the context looks at the parent
        // coefficients one scale coarser (buckets 0 to 15 of the block).
        ZPContext *const contexts = band_contexts + (sig_buckets ? 4 : 0);
        const uint16_t *parents = band && blk ? blk->masks(0) : nullptr;
        unsigned opened = 0;
        for (unsigned todo = open_buckets; todo; todo &= todo - 1) {
          const int k = lowest_set_bit(todo);
          int ctx = 0;
          if (parents) {
            const int q = 4 * (fbucket + k);
            ctx = parent_context[(parents[q >> 4] >> (q & 15)) & 15];
          }
          opened |= unsigned(zp.decode_bit(contexts[ctx])) << k;
        }

        // 4. New coefficients with their signs, four buckets in one mask as
        // in 5 below. The count of a bucket's undecided coefficients still
        // ahead (at most 7 of them matter) starts afresh at each bucket,
        // chosen without a branch.
        for (int w = 0; opened >> (4 * w) && w < W; w++) {
          const unsigned group = (opened >> (4 * w)) & 15;
          if (!group)
            continue;
          uint64_t todo = 0;
          int16_t *bk[4];
          int count[4], side[4];
          for (int j = 0; j < L; j++) {
            const int k = 4 * w + j;
            bk[j] = nullptr;
            if (!((group >> j) & 1))
              continue;
            int16_t *bucket = array ? map.bucket(array[(fbucket + k) & 15]) : nullptr;
            if (!bucket) {
              bucket = map.create_bucket(by * bcols + bx, fbucket + k);
              if (!blk) {
                row = map.get_block_row(by);
                blk = row + bx;
              }
              array = blk->pdata[fbucket >> 4];
              masks = blk->masks(fbucket >> 4);
            }
            bk[j] = bucket;
            const uint64_t lane = uint64_t(0xFFFF) << (16 * j);
            todo |= undecided[w] & lane;
            count[j] = bit_count(unsigned((undecided[w] & lane) >> (16 * j)));
            side[j] = significant[w] & lane ? 8 : 0;
          }
          uint64_t made = 0;
          int at = -1, g = 0;
          while (todo) {
            const int b = lowest_set_bit64(todo);
            todo &= todo - 1;
            const int j = b >> 4, i = b & 15;
            g = j != at ? count[j] : g;
            at = j;
            const int bit = zp.decode_bit(coef_contexts[side[j] + (g < 7 ? g : 7)]);
            if (bit) {
              const int m = iw_new_magnitude(band ? thr : coef_threshold[i]);
              const int16_t c = int16_t(decode_half(zp) ? -m : m);
              bk[j][i] = c;
              made |= uint64_t(c != 0) << b;
            }
            g = bit ? 0 : g - (g > 0);
          }
          if (made) {
            for (int j = 0; j < L; j++)
              masks[first + 4 * w + j] |= uint16_t(made >> (16 * j));
          }
        }
      }

      // 5. One more bit of every coefficient that was already known, the
      // coefficients of four buckets in one 64-bit mask: a loop of its own
      // for each bucket would end at places the processor cannot foresee,
      // and each end it misses costs more than a decision.
      for (int w = 0; sig_buckets >> (4 * w) && w < W; w++) {
        uint64_t todo = significant[w];
        if (!todo)
          continue;
        int16_t *bk[4];
        for (int j = 0; j < L; j++)
          bk[j] = map.bucket(array[(fbucket + 4 * w + j) & 15]);
        uint64_t zeroed = 0;
        while (todo) {
          const int b = lowest_set_bit64(todo);
          todo &= todo - 1;
          const int i = b & 15;
          int16_t *const c = bk[b >> 4] + i;
          const int16_t refined =
              refine_coefficient(zp, *c, band ? thr : coef_threshold[i], refine_context);
          *c = refined;
          zeroed |= uint64_t(refined == 0) << b;
        }
        if (zeroed) {
          for (int j = 0; j < L; j++)
            masks[first + 4 * w + j] &= uint16_t(~(zeroed >> (16 * j)));
        }
      }
    }
  }
}

// Bands 0 to 3, a bucket a block: the walk above with one 16-bit mask for
// the bucket and nothing to choose between buckets. These bands take most
// of the slices of the first chunks, where most blocks cost one decision,
// so what a block costs besides its decisions counts for much.
template <class Z> void IWCodec::decode_bucket_band(ZPCodec &codec, int band) {
  Z zp(codec);
  const int thr = band_threshold[band];
  const unsigned coded = band ? 0xFFFFu : ~band0_skip & 0xFFFFu;
  ZPContext *const contexts = bucket_contexts[band];
  // Bucket band (0 to 3) is in the first group, and its parents, when it
  // has any, are the four bits of bucket 0's mask from 4 * band.
  const int parent_shift = 4 * band;
  const int bcols = map.get_block_columns(), brows = map.get_block_rows();
  // A block whose bucket holds nothing yet, and whose parents are all
  // zero, takes one decision of the band's first context and nothing else:
  // a run of them is taken at once while that decision would go by the
  // fast path. A block decoded inside the run changes only itself.
  const auto quiet = [&](const IWMapBlock &b) {
    const uint16_t *m = b.masks(0);
    if (!m)
      return true;
    return band ? !m[band] && !((m[0] >> parent_shift) & 15) : !(m[0] & coded);
  };
  for (int by = 0; by < brows; by++) {
    IWMapBlock *row = map.get_block_row(by);
    int run_end = 0;
    for (int bx = 0; bx < bcols; bx++) {
      if (take_quiet_run(zp, map, by, row, bx, run_end, bcols, quiet, contexts[0], 1))
        continue;
      IWMapBlock *blk = row ? row + bx : nullptr;
      const uint32_t *array = blk ? blk->pdata[0] : nullptr;
      uint16_t *masks = blk ? blk->masks(0) : nullptr;
      if (row)
        prefetch_ahead<1>(map, row, bx, bcols, band);
      const unsigned nz = masks ? masks[band] : 0;
      const unsigned significant = nz & coded, undecided = ~nz & coded;

      if (undecided) {
        const int ctx = band && masks ? parent_context[(masks[0] >> parent_shift) & 15] : 0;
        if (zp.decode_bit(contexts[(significant ? 4 : 0) + ctx])) {
          int16_t *bucket = array ? map.bucket(array[band]) : nullptr;
          if (!bucket) {
            bucket = map.create_bucket(by * bcols + bx, band);
            if (!blk) {
              row = map.get_block_row(by);
              blk = row + bx;
            }
            array = blk->pdata[0];
            masks = blk->masks(0);
          }
          const int side = significant ? 8 : 0;
          int g = bit_count(undecided);
          unsigned made = 0;
          for (unsigned todo = undecided; todo; todo &= todo - 1) {
            const int i = lowest_set_bit(todo);
            const int bit = zp.decode_bit(coef_contexts[side + (g < 7 ? g : 7)]);
            if (bit) {
              const int m = iw_new_magnitude(band ? thr : coef_threshold[i]);
              const int16_t c = int16_t(decode_half(zp) ? -m : m);
              bucket[i] = c;
              made |= unsigned(c != 0) << i;
            }
            g = bit ? 0 : g - (g > 0);
          }
          masks[band] = uint16_t(masks[band] | made);
        }
      }

      if (significant) {
        int16_t *const bucket = map.bucket(array[band]);
        unsigned zeroed = 0;
        for (unsigned todo = significant; todo; todo &= todo - 1) {
          const int i = lowest_set_bit(todo);
          const int16_t refined =
              refine_coefficient(zp, bucket[i], band ? thr : coef_threshold[i], refine_context);
          bucket[i] = refined;
          zeroed |= unsigned(refined == 0) << i;
        }
        masks[band] = uint16_t(masks[band] & ~zeroed);
      }
    }
  }
}
