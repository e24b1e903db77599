// comp_adjfactor for up to 64 counts and 64 rates, or 700 to 1339 counts and
// up to 8 rates (enough counts to reach the mode of a rate past 708, where
// large rates start their column), arrays exactly as long as the counts
// imply:
//   - while every rate has exp(-rate) >= DBL_MIN (or is not finite), the
//     literal table-and-recurrence oracle, to the bit, with an infinite
//     rate's column 0 at every count (the oracle's recurrence gives that for
//     the largest finite rate, and NaN from count 1 on for an infinite one);
//   - otherwise, for finite weights and rates >= 0, infinite ones included,
//     a reference on the log scale in long double,
//     p(k) = exp(-rate + k log(rate) - lgamma(k+1)) and 0 for rate = inf,
//     within 1e-10 of sum_k |w(k)| r(k) / G (the size of the sum, not of its
//     possibly cancelled value) plus a few subnormal ulps per count for
//     what underflows;
//   - no input array or count written, one output element written.
#include <algorithm>

#include "fuzz_input.h"
#include "tarvik.h"

namespace {

constexpr int kMaxCounts = 64, kMaxRates = 64;
constexpr int kLongFirst = 700, kLongSpan = 640, kMaxRatesLong = 8;
constexpr long double kRelTol = 1e-10L;

bool by_recurrence(double rate) {
  return std::exp(-rate) >= DBL_MIN || !std::isfinite(rate);
}

// The rates as the oracle takes them: an infinite one as DBL_MAX.
fuzz::Doubles for_oracle(const fuzz::Doubles &rate) {
  fuzz::Doubles r(rate);
  for (std::int64_t g = 0; g < r.size(); ++g)
    if (r[g] == HUGE_VAL) r[g] = DBL_MAX;
  return r;
}

std::string shape(int k, int g) {
  return "K " + std::to_string(k) + " G " + std::to_string(g) + "\n";
}

void check_log_scale(int k_n, int g_n, const fuzz::Doubles &weight,
                     const fuzz::Doubles &rate, double got) {
  std::vector<long double> lfact(static_cast<std::size_t>(k_n)),
      row(static_cast<std::size_t>(k_n), 0.0L);
  for (int k = 0; k < k_n; ++k) lfact[k] = lgammal(k + 1.0L);
  for (int g = 0; g < g_n; ++g) {
    const long double lambda = rate[g];
    if (std::isinf(lambda)) continue;  // 0 at every count
    if (lambda == 0) {
      row[0] += 1;
      continue;
    }
    const long double log_lambda = logl(lambda);
    for (int k = 0; k < k_n; ++k)
      row[k] += expl(-lambda + k * log_lambda - lfact[k]);
  }
  long double ref = 0, size = 0, biggest = 0, weights = 0;
  for (int k = 0; k < k_n; ++k) {
    ref += weight[k] * row[k];
    const long double t = fabsl(weight[k]) * row[k];
    size += t;
    biggest = std::max(biggest, t);
    weights += fabsl(weight[k]);
  }
  ref /= g_n;
  size /= g_n;
  // Where w(k) * r(k) or the sum may overflow in double precision, an
  // infinite result is right and the comparison says nothing.
  if (biggest > DBL_MAX / 4 || size > DBL_MAX / 4) return;
  // Below DBL_MIN every rounding is absolute, half the smallest subnormal:
  // in each probability (then scaled by its weight) and in each product,
  // quotient and sum of the terms.
  const long double tol =
      kRelTol * size + (k_n + 2.0L) *
                           std::numeric_limits<double>::denorm_min() *
                           (2 * weights + 4);
  char buf[160];
  std::snprintf(buf, sizeof buf, "reference %.21Lg\nsize      %.21Lg\n", ref,
                size);
  FUZZ_CHECK(std::isfinite(got) && fabsl(got - ref) <= tol,
             shape(k_n, g_n) + "got " + fuzz::hex(got) + "\n" + buf +
                 fuzz::hex(rate, "rate") + fuzz::hex(weight, "weight"));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data,
                                      std::size_t size) {
  fuzz::Input in(data, size);
  const int k_n = in.wide_count(kMaxCounts, kLongFirst, kLongSpan);
  const int g_n = in.count(k_n > kMaxCounts ? kMaxRatesLong : kMaxRates);
  fuzz::Doubles weight = in.values(k_n), rate = in.values(g_n);
  const fuzz::Doubles weight0(weight), rate0(rate);
  fuzz::Doubles out(1);
  out[0] = -7.25;

  int k_arg = k_n, g_arg = g_n;
  comp_adjfactor(&k_arg, &g_arg, weight.data(), rate.data(), out.data());
  const double got = out[0];

  FUZZ_CHECK(k_arg == k_n && g_arg == g_n, "comp_adjfactor wrote to a count");
  FUZZ_CHECK(weight.unchanged_from(weight0) && rate.unchanged_from(rate0),
             "comp_adjfactor wrote to an input array");

  bool literal = true;
  for (std::int64_t g = 0; g < rate.size(); ++g)
    literal = literal && by_recurrence(rate[g]);
  if (k_n <= 0 || literal) {
    const double want = oracle::comp_adjfactor(k_n, g_n, weight0.data(),
                                               for_oracle(rate0).data());
    FUZZ_CHECK(oracle::same_bits(got, want),
               shape(k_n, g_n) + "got  " + fuzz::hex(got) + "\nwant " +
                   fuzz::hex(want) + "\n" + fuzz::hex(rate0, "rate") +
                   fuzz::hex(weight0, "weight"));
    return 0;
  }
  bool finite_nonnegative = weight.all_finite();
  for (std::int64_t g = 0; g < rate.size(); ++g)
    finite_nonnegative = finite_nonnegative && rate[g] >= 0;  // not NaN
  if (finite_nonnegative) check_log_scale(k_n, g_n, weight0, rate0, got);
  return 0;
}
