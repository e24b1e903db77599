// find_double_max: the first element replaced only by a strictly greater
// one, to the bit (so NaNs after the first are skipped, a NaN first element
// stays, and of -0 and +0 the first wins).  A count of zero or less is
// outside the contract: then only that nothing is read is checked.
#include "fuzz_input.h"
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

  const double got = find_double_max(len, elems.data());

  if (len >= 1) {
    double want = before[0];
    for (std::int64_t i = 1; i < len; ++i)
      if (before[i] > want) want = before[i];
    FUZZ_CHECK(oracle::same_bits(got, want),
               "len " + std::to_string(len) + "\ngot  " + fuzz::hex(got) +
                   "\nwant " + fuzz::hex(want) + "\n" +
                   fuzz::hex(before, "elems"));
  }
  FUZZ_CHECK(elems.unchanged_from(before),
             "find_double_max wrote to its input");
  return 0;
}
