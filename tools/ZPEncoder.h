// The ZP adaptive binary arithmetic encoder: the exact mirror of ZPCodec's decoder.
//
// The encoder runs the decoder's interval register step for step and keeps the
// exact lower bound of the coding interval (bytes settled so far plus a pending
// register), so that the decoder, whatever the code value it reads, takes the
// same branch, the same renormalising shifts and the same context transitions.
#ifndef ZPENCODER_H
#define ZPENCODER_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "ByteStream.h"
#include "ZPCodec.h"

class ZPEncoder {
public:
  // Settled bytes go out in blocks of about write_block bytes (at least 1):
  // smaller blocks tell the stream more often how far the data has come,
  // larger ones write less often. The data is the same either way.
  explicit ZPEncoder(ByteStream &out, size_t write_block = 4096);
  // Carries on from where another stands, into out, which must hold what
  // from's stream does: flushing the copy ends the data there while from
  // codes on.
  ZPEncoder(const ZPEncoder &from, ByteStream &out);
  // Flushes if flush() has not been called, unless an exception is unwinding.
  ~ZPEncoder() noexcept(false);
  ZPEncoder(const ZPEncoder &) = delete;
  ZPEncoder &operator=(const ZPEncoder &) = delete;

  // Codes one bit with the context's adaptive probability and adapts the
  // context exactly as decode_bit will.
  void encode_bit(ZPContext &ctx, int bit) {
    uint32_t z = interval + zp_default_table[ctx].p;
    // An MPS whose split stays at or below 0x7FFF is the decoder's fast path:
    // its fence is min(code, 0x7FFF) and an MPS code is at least z, so it takes
    // the branch without clamp, shift or adaptation. Every other case is slow
    // for the decoder whatever the code value.
    if ((bit != 0) == ((ctx & 1) != 0) && z <= 0x7FFF) {
      low += z - interval;
      interval = z;
      return;
    }
    encode_bit_slow(ctx, bit != 0, z);
  }

  // Codes bits[0..n) one after the other, bit c with contexts[ctx[c]], as
  // encode_bit would: the register and the lower bound stay in locals
  // between the bits, where encode_bit must write them back after each bit
  // (a context is a byte, and a store to it may be a store to them).
  void encode_bits(ZPContext *contexts, const uint16_t *ctx, const unsigned char *bits, int n) {
    uint32_t a = interval;
    uint64_t l = low;
    for (int c = 0; c < n; c++) {
      ZPContext &cx = contexts[ctx[c]];
      const uint32_t z = a + zp_default_table[cx].p;
      if ((bits[c] != 0) == ((cx & 1) != 0) && z <= 0x7FFF) {
        l += z - a;
        a = z;
        continue;
      }
      interval = a;
      low = l;
      encode_bit_slow(cx, bits[c] != 0, z);
      a = interval;
      l = low;
    }
    interval = a;
    low = l;
  }

  // Codes one bit with the split z, as decode_fixed(0, z) decodes it: 0 above
  // the split, 1 below. Nothing adapts. z must lie in [0x8000, 0xC000), which
  // holds for 0x8000 + ((3 * get_interval()) >> 3).
  void encode_fixed(int bit, uint32_t z);

  // The bits coded so far: the data flushed here takes their bytes and
  // one or two more.
  uint64_t bits_coded() const { return 8 * uint64_t(written + held.size()) + uint64_t(low_bits) - 16; }

  // Bytes that flush() will have written at least, however the coding goes
  // on: the decoder reads as far as the bits coded so far, and the data
  // reach all but the last 22 of those reads (see flush).
  size_t least_size() const { return decoder_reads > 22 ? decoder_reads - 22 : 0; }

  // The interval register, equal to the decoder's get_interval() at the same point.
  uint32_t get_interval() const { return interval; }

  // Ends the data: picks the code value with the longest run of trailing ones
  // in the final interval, drops the trailing 0xFF bytes (the decoder reads
  // 0xFF past the end) and appends 0xFF bytes again only as far as the
  // decoder's 24 tolerated fill reads require. Further calls do nothing.
  void flush();

private:
  // Out of line: the slow path is cold next to the fast one.
  void encode_bit_slow(ZPContext &ctx, bool bit, uint32_t z);
  void code_lps(uint32_t z);
  void code_mps(uint32_t z);
  void shift(int count);
  void settle_byte();
  void carry();
  void put_byte(unsigned char byte);
  void write_held(size_t count);

  ByteStream &out;
  size_t write_block;
  bool flushed = false;
  uint32_t interval = 0;
  // The bits of the interval's lower bound below the settled bytes; bit
  // low_bits is a carry not yet propagated into them.
  uint64_t low = 0;
  int low_bits = 16;
  // Settled bytes not yet written: a carry may still reach them, and a
  // trailing run of 0xFF among them is dropped by flush. Written bytes are final.
  std::vector<unsigned char> held;
  size_t written = 0;
  // The decoder's bit count and the bytes its refills will have asked for,
  // tracked to know how many fill reads it needs at the end.
  int decoder_bits = 32;
  size_t decoder_reads = 4;
};

#endif
