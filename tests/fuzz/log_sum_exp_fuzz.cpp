// log_sum_exp over a contiguous run: the literal shift-by-the-maximum to the
// bit, and for finite values inside [max, max + log(len)].  A count of zero
// or less gives -inf and reads nothing.
#include "fuzz_input.h"
#include "lse_bounds.h"
#include "tarvik.h"

namespace {
constexpr int kMaxLen = 256;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data,
                                      std::size_t size) {
  fuzz::Input in(data, size);
  const int len = in.count(kMaxLen);
  fuzz::Doubles elems = in.values(len);
  const fuzz::Doubles before(elems);

  const double got = log_sum_exp(len, elems.data());

  const double want = oracle::log_sum_exp(0, len, 1, before.data());
  FUZZ_CHECK(oracle::same_bits(got, want),
             "len " + std::to_string(len) + "\ngot  " + fuzz::hex(got) +
                 "\nwant " + fuzz::hex(want) + "\n" +
                 fuzz::hex(before, "elems"));
  fuzz::check_lse_bounds(before, got);
  FUZZ_CHECK(elems.unchanged_from(before), "log_sum_exp wrote to its input");
  return 0;
}
