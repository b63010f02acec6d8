// The ZP adaptive binary arithmetic decoder under both codecs.
#ifndef ZPCODEC_H
#define ZPCODEC_H

#include <cstdint>

#include "ByteStream.h"

// One adaptive context: the number of a state of the ZP state table (0..250);
// its low bit is the value of the more probable symbol.
typedef unsigned char ZPContext;

struct ZPTableRow {
  uint16_t p;   // amount added to the interval for the MPS
  uint16_t m;   // interval threshold above which an MPS adapts the context
  uint8_t up;   // successor after an adapting MPS
  uint8_t dn;   // successor after an LPS
};

// The state table, 256 rows (251..255 are zero and never reached).
extern const ZPTableRow zp_default_table[256];

class ZPCodec {
  // The registers that every decision reads and writes.
  struct State {
    uint32_t interval = 0;
    uint32_t code = 0;
    uint32_t fence = 0;
    uint32_t bit_buffer = 0;
    unsigned bit_count = 0;
  };
  // What a refill leaves in the bit buffer.
  struct Fill {
    uint32_t bit_buffer;
    unsigned bit_count;
  };

public:
  // Decoding only: encoding lives with the encoders (tools/ZPEncoder).
  explicit ZPCodec(ByteStream &stream);
  ~ZPCodec() {}
  ZPCodec(const ZPCodec &) = delete;
  ZPCodec &operator=(const ZPCodec &) = delete;

  // Kept inline so that the codecs' inner loops take the fast path without a call.
  int decode_bit(ZPContext &ctx) {
    uint32_t z;
    return fast(s, ctx, z) ? ctx & 1 : decode_bit_slow(ctx, z);
  }
  // Decodes with the caller's split z; nothing adapts. Inline: the IW44
  // decoder takes one for every sign and large refinement.
  int decode_fixed(int mps, uint32_t z) { return fixed(s, mps, z); }

  // The interval register, read by the IW44 decoder to compute its fixed splits.
  uint32_t get_interval() const { return s.interval; }

  // Fails with "EOF" now when n more decisions cannot be decoded before the
  // data runs out: every 0x8000 decisions consume at least one bit. Callers
  // use it before allocating room for what a stream only claims to hold.
  void expect_decisions(uint64_t n);

  // The same decisions with the decoder's registers copied into a local
  // object for the length of a hot loop, the slow path inline too: the
  // registers then stay in the processor's registers instead of going to
  // memory and back at every decision. The codec is not to be used while
  // a Local of it exists; the registers go back when the Local ends.
  class Local {
  public:
    explicit Local(ZPCodec &zp) : zp(zp), s(zp.s) {}
    ~Local() { zp.s = s; }
    Local(const Local &) = delete;
    Local &operator=(const Local &) = delete;
    int decode_bit(ZPContext &ctx) {
      uint32_t z;
      return zp.fast(s, ctx, z) ? ctx & 1 : zp.slow(s, ctx, z);
    }
    int decode_fixed(int mps, uint32_t z) { return zp.fixed(s, mps, z); }
    // Either decode_fixed(0, split) with the split at 0x8000 + 3/8 of the
    // interval (fixed true) or decode_bit(ctx), the same registers and
    // context after either, chosen without a branch of its own: where the
    // choice changes from one decision to the next as the data goes, one
    // hard-to-foresee branch fewer a decision.
    int decode_fixed_or_bit(bool fixed, ZPContext &ctx) {
      uint32_t z = s.interval + zp.lps_size[ctx];
      if (!fixed && z <= s.fence) {
        s.interval = z;
        return ctx & 1;
      }
      const uint32_t d = 0x6000 + ((z + s.interval) >> 2);
      const uint32_t adaptive = z > d ? d : z;
      const uint32_t split = 0x8000 + ((3 * s.interval) >> 3);
      z = fixed ? split : adaptive;
      const int mps = fixed ? 0 : ctx & 1;
      const ZPContext c = ctx;
      if (z > s.code) {
        const uint32_t w = 0x10000 - z;
        s.interval += w;
        s.code += w;
        ctx = fixed ? c : zp.next_on_lps[c];
        zp.lps_renormalize(s);
        return mps ^ 1;
      }
      ctx = !fixed && s.interval >= zp.mps_limit[c] ? zp.next_on_mps[c] : c;
      zp.mps_renormalize(s, z);
      return mps;
    }
    uint32_t get_interval() const { return s.interval; }
    // Takes at once as many as n runs of per decisions of ctx as would all
    // go by the fast path (each the more probable symbol, nothing adapting),
    // and returns how many runs it took: the same registers as decoding them
    // one by one.
    int skip_fast(ZPContext ctx, int n, int per) {
      const uint32_t step = zp.lps_size[ctx] * uint32_t(per);
      if (s.interval >= s.fence || step == 0)
        return 0;
      uint32_t k = (s.fence - s.interval) / step;
      if (k > uint32_t(n))
        k = uint32_t(n);
      s.interval += k * step;
      return int(k);
    }

  private:
    ZPCodec &zp;
    State s;
  };

private:
  // The fast path: the MPS, with nothing to renormalise or adapt, while the
  // interval plus the context's p stays within the fence; else false, with
  // that sum in z for the slow path.
  bool fast(State &r, ZPContext ctx, uint32_t &z) const {
    z = r.interval + lps_size[ctx];
    if (z > r.fence)
      return false;
    r.interval = z;
    return true;
  }
  // Out of line: the slow path is cold next to the fast one.
  int decode_bit_slow(ZPContext &ctx, uint32_t z);
  inline int slow(State &r, ZPContext &ctx, uint32_t z);
  int fixed(State &r, int mps, uint32_t z) {
    if (z > r.code) {
      uint32_t w = 0x10000 - z;
      r.interval += w;
      r.code += w;
      lps_renormalize(r);
      return mps ^ 1;
    }
    mps_renormalize(r, z);
    return mps;
  }
  inline void lps_renormalize(State &r);
  void mps_renormalize(State &r, uint32_t z) {
    r.bit_count -= 1;
    r.interval = (z << 1) & 0xFFFF;
    r.code = ((r.code << 1) & 0xFFFF) | ((r.bit_buffer >> r.bit_count) & 1);
    if (r.bit_count < 16)
      refill(r);
    r.fence = r.code < 0x8000 ? r.code : 0x7FFF;
  }
  void refill(State &r) {
    const Fill f = refill(r.bit_buffer, r.bit_count);
    r.bit_buffer = f.bit_buffer;
    r.bit_count = f.bit_count;
  }
  // Out of line, so that the paths above stay short. It takes and gives the
  // buffer by value, so that a Local's registers never need an address.
#if defined(__GNUC__)
  __attribute__((noinline))
#endif
  Fill refill(uint32_t bit_buffer, unsigned bit_count);
  int next_byte();
  // Refills the read-ahead block; false when the stream has no more bytes.
  bool fill_block();

  ByteStream &stream;
  uint8_t last_byte = 0;
  uint8_t eof_budget = 25;
  State s;
  uint32_t lps_size[256];
  uint32_t mps_limit[256];
  uint8_t next_on_mps[256];
  uint8_t next_on_lps[256];
  uint8_t leading_ones[256];
  // Bytes are taken from the stream a block at a time rather than one read
  // per byte; a read that delivers nothing still stands for one missing byte.
  const unsigned char *block_next = nullptr;
  const unsigned char *block_end = nullptr;
  unsigned char block[512];
};

inline int ZPCodec::slow(State &r, ZPContext &ctx, uint32_t z) {
  int bit = ctx & 1;
  uint32_t d = 0x6000 + ((z + r.interval) >> 2);
  if (z > d)
    z = d;
  if (z > r.code) {
    uint32_t w = 0x10000 - z;
    r.interval += w;
    r.code += w;
    ctx = next_on_lps[ctx];
    lps_renormalize(r);
    return 1 - bit;
  }
  if (r.interval >= mps_limit[ctx])
    ctx = next_on_mps[ctx];
  mps_renormalize(r, z);
  return bit;
}

inline void ZPCodec::lps_renormalize(State &r) {
#if defined(__GNUC__) && !defined(YALO_SCALAR)
  // The leading ones of the 16-bit interval (none after some fixed splits).
  const int shift = __builtin_clz(~(r.interval << 16));
#else
  // The same count from the table, of the same 16 bits.
  const uint32_t v = r.interval & 0xFFFF;
  const int shift = v >= 0xFF00 ? 8 + leading_ones[v & 0xFF] : leading_ones[v >> 8];
#endif
  r.bit_count -= unsigned(shift);
  r.interval = (r.interval << shift) & 0xFFFF;
  // Widened so that a shift of 0 (a fixed split more than 0x8000 above the
  // interval) with all 32 bits buffered stays defined.
  r.code = ((r.code << shift) & 0xFFFF) |
           (uint32_t(uint64_t(r.bit_buffer) >> r.bit_count) & ((1u << shift) - 1));
  if (r.bit_count < 16)
    refill(r);
  r.fence = r.code < 0x8000 ? r.code : 0x7FFF;
}

#endif
