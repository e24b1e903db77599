// The bracket every log-sum-exp of finite values must fall in:
//   max <= log(sum(exp(e))) <= max + log(len),
// since the sum of the shifted terms lies in [1, len].  Both ends are
// widened by a few ulps for the rounding of log and of the final addition.
#ifndef TARVIK_FUZZ_LSE_BOUNDS_H
#define TARVIK_FUZZ_LSE_BOUNDS_H

#include "fuzz_input.h"

namespace fuzz {

inline constexpr int kLseSlackUlps = 4;

inline void check_lse_bounds(const Doubles &e, double got) {
  if (e.size() == 0 || !e.all_finite()) return;
  double m = e[0];
  for (std::int64_t k = 1; k < e.size(); ++k)
    if (e[k] > m) m = e[k];
  const double lo = step_ulps(m, -kLseSlackUlps);
  const double hi =
      step_ulps(m + std::log(static_cast<double>(e.size())), kLseSlackUlps);
  FUZZ_CHECK(got >= lo && got <= hi, "got " + hex(got) + "\nmax " + hex(m) +
                                         "\nlen " + std::to_string(e.size()) +
                                         "\n" + hex(e, "elems"));
}

}  // namespace fuzz

#endif  // TARVIK_FUZZ_LSE_BOUNDS_H
