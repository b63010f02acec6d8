// libFuzzer target: a bare JB2 stream, decoded and rendered at several reductions.
#include "FuzzHarness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  try {
    fuzz::decode_jb2(data, size);
  } catch (const GException &) {
    // A refusal by the one error mechanism is the expected outcome.
  }
  return 0;
}
