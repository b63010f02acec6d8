// libFuzzer target: the IFF chunk walk, every chunk opened at every depth.
#include "FuzzHarness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  try {
    fuzz::walk_iff(data, size);
  } catch (const GException &) {
    // A refusal by the one error mechanism is the expected outcome.
  }
  return 0;
}
