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
    decode_band<1, Z>(zp, current_band);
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

inline int lowest_set_bit64(uint64_t m) {
#if defined(__GNUC__)
  return __builtin_ctzll(m);
#else
  int i = 0;
  while (!(m & 1)) {
    m >>= 1;
    i++;
  }
  return i;
#endif
}

// The context of a bucket's opening from the non-zero bits of its four
// parent coefficients: how many are non-zero, three at most.
const uint8_t parent_context[16] = {0, 1, 1, 2, 1, 2, 2, 3, 1, 2, 2, 3, 2, 3, 3, 3};

}  // namespace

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
  const unsigned all = (1u << N) - 1;
  // A block without any bucket takes N decisions of the band's first bucket
  // context (it has no parents and nothing significant), in bands 7..9 only
  // the block bit. While that context's more probable symbol is "nothing
  // here" and every decision would go by the fast path, a run of such
  // blocks changes nothing but the interval: it is taken at once, so that a
  // large plane that holds little costs what it holds, not what it declares.
  ZPContext &empty_context = N == 16 ? block_context : band_contexts[0];
  const int empty_decisions = N == 16 ? 1 : N;
  for (int by = 0; by < brows; by++) {
    IWMapBlock *row = map.get_block_row(by);
    for (int bx = 0; bx < bcols; bx++) {
      if (!row)
        row = map.get_block_row(by);  // perhaps made by the block before
      if (!row || !map.block_in_use(row, bx)) {
        const int end = map.next_block_in_use(by, bx);
        if (!(empty_context & 1))
          bx += zp.skip_fast(empty_context, end - bx, empty_decisions);
        if (bx == end) {
          bx--;
          continue;
        }
      }
      IWMapBlock *blk = row ? row + bx : nullptr;
      int16_t *const *array = blk ? blk->pdata[fbucket >> 4] : nullptr;
      // Bands 7..9 of a block without any of their buckets: only the block
      // bit, and most often it says that nothing appears.
      if (N == 16 && !array && !zp.decode_bit(block_context))
        continue;

      // 1. Which buckets hold significant coefficients, which undecided ones.
      unsigned significant[N], undecided[N];
      unsigned sig_buckets = 0, open_buckets = 0;
      if (!array) {
        for (int k = 0; k < N; k++) {
          significant[k] = 0;
          undecided[k] = coded;
        }
        open_buckets = all;
      } else {
        const uint16_t *nz = blk->nonzero + fbucket;
        for (int k = 0; k < N; k++) {
          significant[k] = nz[k] & coded;
          undecided[k] = ~unsigned(nz[k]) & coded;
          sig_buckets |= unsigned(significant[k] != 0) << k;
          open_buckets |= unsigned(undecided[k] != 0) << k;
        }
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
        const uint16_t *parents = band && blk ? blk->nonzero : nullptr;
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
        for (int w = 0; opened && w < (N + 3) / 4; w++) {
          const int nk = N < 4 ? N : 4;
          uint64_t todo = 0;
          int16_t *bk[4];
          int count[4], side[4];
          for (int j = 0; j < nk; j++) {
            const int k = 4 * w + j;
            bk[j] = nullptr;
            if (!((opened >> k) & 1))
              continue;
            int16_t *bucket = array ? array[(fbucket + k) & 15] : nullptr;
            if (!bucket) {
              bucket = map.create_bucket(by * bcols + bx, fbucket + k);
              if (!blk) {
                row = map.get_block_row(by);
                blk = row + bx;
              }
              array = blk->pdata[fbucket >> 4];
            }
            bk[j] = bucket;
            todo |= uint64_t(undecided[k]) << (16 * j);
            count[j] = bit_count(undecided[k]);
            side[j] = significant[k] ? 8 : 0;
          }
          uint64_t made = 0;
          int at = -1, g = 0;
          while (todo) {
            const int b = lowest_set_bit64(todo);
            todo &= todo - 1;
            const int j = b >> 4, i = b & 15;
            g = j != at ? count[j] : g;
            at = j;
            if (zp.decode_bit(coef_contexts[side[j] + (g < 7 ? g : 7)])) {
              const int m = iw_new_magnitude(band ? thr : coef_threshold[i]);
              const int16_t c = int16_t(decode_half(zp) ? -m : m);
              bk[j][i] = c;
              made |= uint64_t(c != 0) << b;
              g = 0;
            } else if (g > 0) {
              g -= 1;
            }
          }
          if (made) {
            for (int j = 0; j < nk; j++)
              blk->nonzero[fbucket + 4 * w + j] |= uint16_t(made >> (16 * j));
          }
        }
      }

      // 5. One more bit of every coefficient that was already known, the
      // coefficients of four buckets in one 64-bit mask: a loop of its own
      // for each bucket would end at places the processor cannot foresee,
      // and each end it misses costs more than a decision.
      for (int w = 0; sig_buckets && w < (N + 3) / 4; w++) {
        const int nk = N < 4 ? N : 4;
        uint64_t todo = 0;
        int16_t *bk[4];
        for (int j = 0; j < nk; j++) {
          todo |= uint64_t(significant[4 * w + j]) << (16 * j);
          bk[j] = array[(fbucket + 4 * w + j) & 15];
        }
        uint64_t zeroed = 0;
        while (todo) {
          const int b = lowest_set_bit64(todo);
          todo &= todo - 1;
          const int i = b & 15;
          int16_t *const c = bk[b >> 4] + i;
          const int t = band ? thr : coef_threshold[i];
          const int v = *c;
          const int m = v < 0 ? -v : v;
          int r;
          if (iw_refines_by_half(m, t))
            r = iw_refined_magnitude(iw_refine_pivot(m, t, true), t, decode_half(zp));
          else
            r = iw_refined_magnitude(iw_refine_pivot(m, t, false), t,
                                     zp.decode_bit(refine_context));
          *c = int16_t(v > 0 ? r : -r);
          zeroed |= uint64_t(*c == 0) << b;
        }
        if (zeroed) {
          for (int j = 0; j < nk; j++)
            blk->nonzero[fbucket + 4 * w + j] &= uint16_t(~(zeroed >> (16 * j)));
        }
      }
    }
  }
}
