// log_sum_exp over a contiguous run: the literal shift-by-the-maximum to the
// bit, and for finite values inside [max, max + log(len)].  A count of zero
// or less gives -inf and reads nothing.
#include "contiguous_kernel.h"
#include "lse_bounds.h"
#include "tarvik.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data,
                                      std::size_t size) {
  const fuzz::KernelCall call =
      fuzz::call_contiguous_kernel(data, size, log_sum_exp, "log_sum_exp");
  fuzz::check_same_bits(
      call, oracle::log_sum_exp(0, call.len, 1, call.before.data()));
  fuzz::check_lse_bounds(call.before, call.got);
  return 0;
}
