#include "IWCodec.h"

#include <cstring>

#include "Bits.h"
#include "IWVectors.h"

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

// Bit i is set for each non-zero coefficient i of a bucket.
inline unsigned nonzero_mask(const int16_t *c) {
#ifdef IW_SSE2
  const __m128i zero = _mm_setzero_si128();
  const __m128i lo = _mm_cmpeq_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i *>(c)), zero);
  const __m128i hi =
      _mm_cmpeq_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i *>(c + 8)), zero);
  return ~unsigned(_mm_movemask_epi8(_mm_packs_epi16(lo, hi))) & 0xFFFFu;
#else
  unsigned m = 0;
  for (int i = 0; i < 16; i++)
    m |= unsigned(c[i] != 0) << i;
  return m;
#endif
}

// Of a 16-bit mask. Without a population count instruction in the base
// instruction set, the builtin would be a library call.
inline int bit_count(unsigned m) {
  m = m - ((m >> 1) & 0x5555u);
  m = (m & 0x3333u) + ((m >> 2) & 0x3333u);
  m = (m + (m >> 4)) & 0x0F0Fu;
  return int((m + (m >> 8)) & 0x1Fu);
}

}  // namespace

// The flags of the coefficients are kept as one 16-bit mask per bucket and
// kind: those that are significant and those still undecided (a coefficient
// of band 0 that the slice skips is in neither).
template <int N, class Z> void IWCodec::decode_band(ZPCodec &codec, int band) {
  Z zp(codec);
  const int fbucket = iw_band_ranges[band][0];
  const int thr = band_threshold[band];
  const unsigned coded = band ? 0xFFFFu : ~band0_skip & 0xFFFFu;
  ZPContext *const band_contexts = bucket_contexts[band];
  const int bcols = map.get_block_columns(), brows = map.get_block_rows();
  // A block without any bucket takes N decisions of the band's first bucket
  // context (it has no parents and nothing significant), in bands 7..9 only
  // the block bit. While that context's more probable symbol is "nothing
  // here" and every decision would go by the fast path, a run of such
  // blocks changes nothing but the interval: it is taken at once, so that a
  // large plane that holds little costs what it holds, not what it declares.
  ZPContext &empty_context = N == 16 ? block_context : band_contexts[0];
  const int empty_decisions = N == 16 ? 1 : N;
  for (int by = 0; by < brows; by++) {
    const IWMapBlock *row = map.get_block_row(by);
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
      const int block = by * bcols + bx;
      const IWMapBlock *blk = row ? row + bx : nullptr;
      // 1. Flags of the coefficients as they stand.
      int bflags = 0;
      int16_t *buckets[N];
      unsigned char bucket_flags[N];
      unsigned significant[N], undecided[N];
      int16_t *const *array = blk ? blk->pdata[fbucket >> 4] : nullptr;
      // Bands 7..9 of a block without any of their buckets: only the block
      // bit, and most often it says that nothing appears.
      if (N == 16 && !array && !zp.decode_bit(block_context))
        continue;
      if (!array) {
        for (int k = 0; k < N; k++) {
          buckets[k] = nullptr;
          bucket_flags[k] = IW_UNDECIDED;
          significant[k] = undecided[k] = 0;
        }
        bflags = IW_UNDECIDED;
      } else {
        for (int k = 0; k < N; k++) {
          int16_t *bucket = array[(fbucket + k) & 15];
          buckets[k] = bucket;
          if (!bucket) {
            bucket_flags[k] = IW_UNDECIDED;
            significant[k] = undecided[k] = 0;
          } else {
            const unsigned nz = nonzero_mask(bucket);
            significant[k] = nz & coded;
            undecided[k] = ~nz & coded;
            bucket_flags[k] = (unsigned char)((significant[k] ? IW_SIGNIFICANT : 0) |
                                              (undecided[k] ? IW_UNDECIDED : 0));
          }
          bflags |= bucket_flags[k];
        }
      }

      // 2. Whether anything new may appear in this block band.
      if (N < 16 || (bflags & IW_SIGNIFICANT)) {
        bflags |= IW_BECOMES_SIGNIFICANT;
      } else if (!array) {
        bflags |= IW_BECOMES_SIGNIFICANT;  // the block bit above said so
      } else if (bflags & IW_UNDECIDED) {
        if (zp.decode_bit(block_context))
          bflags |= IW_BECOMES_SIGNIFICANT;
      }

      if (bflags & IW_BECOMES_SIGNIFICANT) {
        // 3. Which buckets gain coefficients; the context looks at the parent
        // coefficients one scale coarser (buckets 0 to 15 of the block).
        ZPContext *const contexts = band_contexts + ((bflags & IW_SIGNIFICANT) ? 4 : 0);
        int16_t *const *parents = band && blk ? blk->pdata[0] : nullptr;
        int opened = 0;
        for (int k = 0; k < N; k++) {
          if (!(bucket_flags[k] & IW_UNDECIDED))
            continue;
          int ctx = 0;
          if (parents) {
            const int q = 4 * (fbucket + k);
            const int16_t *parent = parents[q >> 4];
            if (parent) {
              const int16_t *pc = parent + (q & 15);
              ctx = (pc[0] != 0) + (pc[1] != 0) + (pc[2] != 0);
              if (ctx < 3 && pc[3] != 0)
                ctx += 1;
            }
          }
          if (zp.decode_bit(contexts[ctx])) {
            bucket_flags[k] |= IW_BECOMES_SIGNIFICANT;
            opened = 1;
          }
        }

        // 4. New coefficients with their signs.
        for (int k = 0; opened && k < N; k++) {
          if (!(bucket_flags[k] & IW_BECOMES_SIGNIFICANT))
            continue;
          int16_t *bucket = buckets[k];
          unsigned todo;
          if (!bucket) {
            bucket = buckets[k] = map.create_bucket(block, fbucket + k);
            todo = coded;
          } else {
            todo = undecided[k];
          }
          int g = bit_count(todo);
          ZPContext *const cc = coef_contexts + ((bucket_flags[k] & IW_SIGNIFICANT) ? 8 : 0);
          while (todo) {
            const int i = lowest_set_bit(todo);
            todo &= todo - 1;
            if (zp.decode_bit(cc[g < 7 ? g : 7])) {
              const int m = iw_new_magnitude(band ? thr : coef_threshold[i]);
              bucket[i] = int16_t(decode_half(zp) ? -m : m);
              g = 0;
            } else if (g > 0) {
              g -= 1;
            }
          }
        }
      }

      // 5. One more bit of every coefficient that was already known.
      if (bflags & IW_SIGNIFICANT) {
        for (int k = 0; k < N; k++) {
          int16_t *bucket = buckets[k];
          for (unsigned todo = significant[k]; todo; todo &= todo - 1) {
            const int i = lowest_set_bit(todo);
            const int t = band ? thr : coef_threshold[i];
            const int v = bucket[i];
            const int m = v < 0 ? -v : v;
            int r;
            if (iw_refines_by_half(m, t))
              r = iw_refined_magnitude(iw_refine_pivot(m, t, true), t, decode_half(zp));
            else
              r = iw_refined_magnitude(iw_refine_pivot(m, t, false), t,
                                       zp.decode_bit(refine_context));
            bucket[i] = int16_t(v > 0 ? r : -r);
          }
        }
      }
    }
  }
}

