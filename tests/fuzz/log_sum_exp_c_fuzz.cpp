// log_sum_exp_c over elems[start + k * stride], k < len, for strides from -8
// to 8 (backwards, repeated, forwards) in an array just long enough to hold
// every index, with a few spare elements on either side: the literal oracle
// to the bit, the contiguous kernel on a gathered copy to the bit, and the
// [max, max + log(len)] bracket for finite values.
//
// The elements the selection skips hold 1000 + index: larger than any value
// the selection tends to hold, so reading one in place of a selected element
// changes the result.
#include "fuzz_input.h"
#include "lse_bounds.h"
#include "tarvik.h"

namespace {
constexpr int kMaxLen = 256;
constexpr int kMaxStride = 8;
constexpr int kMaxSpare = 7;
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data,
                                      std::size_t size) {
  fuzz::Input in(data, size);
  const int len = in.count(kMaxLen);
  const int stride = in.byte() % (2 * kMaxStride + 1) - kMaxStride;
  const int spare = in.byte() % (kMaxSpare + 1);
  const int lead = in.byte() % (spare + 1);

  // The selection spans |stride| * (len - 1) + 1 elements; with a negative
  // stride it starts at its far end.
  const std::int64_t reach =
      len >= 1 ? std::int64_t{std::abs(stride)} * (len - 1) : 0;
  const std::int64_t n = len >= 1 ? reach + 1 + spare : spare;
  std::int64_t start = lead + (stride < 0 ? reach : 0);
  // With nothing to reduce, start is arbitrary: nothing may be read.
  if (len <= 0) start = static_cast<std::int32_t>(in.u16() * 65537u);

  fuzz::Doubles elems(n);
  for (std::int64_t i = 0; i < n; ++i) elems[i] = 1000.0 + i;
  fuzz::Doubles gathered(len);
  for (std::int64_t k = 0; k < gathered.size(); ++k) {
    gathered[k] = in.value();
    elems[start + k * stride] = gathered[k];
  }
  // A repeated index (stride 0) holds the last value written to it.
  for (std::int64_t k = 0; k < gathered.size(); ++k)
    gathered[k] = elems[start + k * stride];
  const fuzz::Doubles before(elems);

  const double got =
      log_sum_exp_c(static_cast<int>(start), len, stride, elems.data());

  // The report is only built when a check fails.
  auto where = [&] {
    return "start " + std::to_string(start) + " len " + std::to_string(len) +
           " stride " + std::to_string(stride) + "\ngot " + fuzz::hex(got) +
           "\n";
  };
  const double want = oracle::log_sum_exp(start, len, stride, before.data());
  FUZZ_CHECK(oracle::same_bits(got, want), where() + "oracle " +
                                               fuzz::hex(want) + "\n" +
                                               fuzz::hex(gathered, "selected"));
  const double contiguous = log_sum_exp(len, gathered.data());
  FUZZ_CHECK(oracle::same_bits(got, contiguous),
             where() + "contiguous " + fuzz::hex(contiguous) + "\n" +
                 fuzz::hex(gathered, "selected"));
  fuzz::check_lse_bounds(gathered, got);
  FUZZ_CHECK(elems.unchanged_from(before), "log_sum_exp_c wrote to its input");
  return 0;
}
