// find_double_max: the first element replaced only by a strictly greater
// one, to the bit (so NaNs after the first are skipped, a NaN first element
// stays, and of -0 and +0 the first wins).  A count of zero or less is
// outside the contract: then only that nothing is read is checked.
#include "contiguous_kernel.h"
#include "tarvik.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data,
                                      std::size_t size) {
  const fuzz::KernelCall call = fuzz::call_contiguous_kernel(
      data, size, find_double_max, "find_double_max");
  if (call.len >= 1) {
    double want = call.before[0];
    for (std::int64_t i = 1; i < call.len; ++i)
      if (call.before[i] > want) want = call.before[i];
    fuzz::check_same_bits(call, want);
  }
  return 0;
}
