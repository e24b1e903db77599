// What the harnesses of the contiguous kernels (len, elems) share: the
// input decoded to a count of at most kMaxKernelLen (none and negative ones
// included) and exactly that many values, one call of the kernel, the check
// that it left its input as it was, and the bitwise comparison with the
// reference result.
#ifndef TARVIK_FUZZ_CONTIGUOUS_KERNEL_H
#define TARVIK_FUZZ_CONTIGUOUS_KERNEL_H

#include <string>

#include "fuzz_input.h"

namespace fuzz {

inline constexpr int kMaxKernelLen = 256;

struct KernelCall {
  int len;
  Doubles before;  // the values as decoded, before the call
  double got;
};

template <class Kernel>
KernelCall call_contiguous_kernel(const std::uint8_t *data, std::size_t size,
                                  Kernel kernel, const char *name) {
  Input in(data, size);
  const int len = in.count(kMaxKernelLen);
  Doubles elems = in.values(len);
  KernelCall call{len, Doubles(elems), 0.0};
  call.got = kernel(len, elems.data());
  FUZZ_CHECK(elems.unchanged_from(call.before),
             std::string(name) + " wrote to its input");
  return call;
}

inline void check_same_bits(const KernelCall &call, double want) {
  FUZZ_CHECK(oracle::same_bits(call.got, want),
             "len " + std::to_string(call.len) + "\ngot  " + hex(call.got) +
                 "\nwant " + hex(want) + "\n" + hex(call.before, "elems"));
}

}  // namespace fuzz

#endif  // TARVIK_FUZZ_CONTIGUOUS_KERNEL_H
