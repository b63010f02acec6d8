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
public:
  // Only decoding is built into the converter; encoding lives with the encoders.
  ZPCodec(ByteStream &stream, bool encoding = false);
  ~ZPCodec() {}
  ZPCodec(const ZPCodec &) = delete;
  ZPCodec &operator=(const ZPCodec &) = delete;

  // Kept inline so that the codecs' inner loops take the fast path without a call.
  int decode_bit(ZPContext &ctx) {
    uint32_t z = interval + lps_size[ctx];
    if (z <= fence) {
      interval = z;
      return ctx & 1;
    }
    return decode_bit_slow(ctx, z);
  }
  // Decodes with the caller's split z; nothing adapts. Inline: the IW44
  // decoder takes one for every sign and large refinement.
  int decode_fixed(int mps, uint32_t z) {
    if (z > code) {
      uint32_t w = 0x10000 - z;
      interval += w;
      code += w;
      lps_renormalize();
      return mps ^ 1;
    }
    mps_renormalize(z);
    return mps;
  }

  // The interval register, read by the IW44 decoder to compute its fixed splits.
  uint32_t get_interval() const { return interval; }

  // Fails with "EOF" now when n more decisions cannot be decoded before the
  // data runs out: every 0x8000 decisions consume at least one bit. Callers
  // use it before allocating room for what a stream only claims to hold.
  void expect_decisions(uint64_t n);

private:
  // Out of line: the slow path is cold next to the fast one.
  int decode_bit_slow(ZPContext &ctx, uint32_t z);
  inline void lps_renormalize();
  void mps_renormalize(uint32_t z) {
    bit_count = uint8_t(bit_count - 1);
    interval = (z << 1) & 0xFFFF;
    code = ((code << 1) & 0xFFFF) | ((bit_buffer >> bit_count) & 1);
    if (bit_count < 16)
      refill();
    fence = code < 0x8000 ? code : 0x7FFF;
  }
  // Out of line, so that the paths above stay short.
#if defined(__GNUC__)
  __attribute__((noinline))
#endif
  void refill();
  int next_byte();
  // Refills the read-ahead block; false when the stream has no more bytes.
  bool fill_block();

  ByteStream &stream;
  bool encoding;
  uint8_t last_byte = 0;
  uint8_t bit_count = 0;
  uint8_t eof_budget = 25;
  uint32_t interval = 0;
  uint32_t code = 0;
  uint32_t fence = 0;
  uint32_t bit_buffer = 0;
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

inline void ZPCodec::lps_renormalize() {
#if defined(__GNUC__)
  // The leading ones of the 16-bit interval (none after some fixed splits).
  const int shift = __builtin_clz(~(interval << 16));
#else
  int shift = interval >= 0xFF00 ? 8 + leading_ones[interval & 0xFF]
                                 : leading_ones[(interval >> 8) & 0xFF];
#endif
  bit_count = uint8_t(bit_count - shift);
  interval = (interval << shift) & 0xFFFF;
  // Widened so that a shift of 0 (a fixed split more than 0x8000 above the
  // interval) with all 32 bits buffered stays defined.
  code = ((code << shift) & 0xFFFF) |
         (uint32_t(uint64_t(bit_buffer) >> bit_count) & ((1u << shift) - 1));
  if (bit_count < 16)
    refill();
  fence = code < 0x8000 ? code : 0x7FFF;
}

#endif
