// libFuzzer target: IW44 chunks (each after a two-byte length), decoded and
// reconstructed whole and in parts at every subsampling.
#include "FuzzHarness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  try {
    fuzz::decode_iw44(data, size);
  } catch (const GException &) {
    // A refusal by the one error mechanism is the expected outcome.
  }
  return 0;
}
