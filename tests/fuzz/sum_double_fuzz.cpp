// sum_double: the plain running sum in index order from +0, to the bit, for
// any count (none or negative included) and any values; the array is only
// read, and never past its end.
#include "contiguous_kernel.h"
#include "tarvik.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data,
                                      std::size_t size) {
  const fuzz::KernelCall call =
      fuzz::call_contiguous_kernel(data, size, sum_double, "sum_double");
  double want = 0.0;
  for (std::int64_t i = 0; i < call.before.size(); ++i) want += call.before[i];
  fuzz::check_same_bits(call, want);
  return 0;
}
