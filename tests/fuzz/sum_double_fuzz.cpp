// sum_double: the plain running sum in index order from +0, to the bit, for
// any count (none or negative included) and any values; the array is only
// read, and never past its end.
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

  const double got = sum_double(len, elems.data());

  double want = 0.0;
  for (std::int64_t i = 0; i < elems.size(); ++i) want += before[i];
  FUZZ_CHECK(oracle::same_bits(got, want),
             "len " + std::to_string(len) + "\ngot  " + fuzz::hex(got) +
                 "\nwant " + fuzz::hex(want) + "\n" +
                 fuzz::hex(before, "elems"));
  FUZZ_CHECK(elems.unchanged_from(before), "sum_double wrote to its input");
  return 0;
}
