// pred_gau for up to 16 cases, features, classes and draws (and the empty
// and negative counts; fewer cases where the others are large), every array
// exactly as long as its counts imply:
//   - the literal oracle, to the bit, in every element of prob;
//   - every element of prob NaN or in [0, 1];
//   - in each case whose class scores hold no NaN and no +inf and at least
//     one finite value, a class scoring -inf gets exactly 0 and the row sums
//     to 1 whatever the size of the scores: within the 2^-47 that the
//     rounding of max + log(sum) may leave in a row normalised term by term,
//     and two ulps of 1 per class for the exps, the sum, the divisions and
//     the adding up here;
//   - no input array written, and the output's contents on entry not read
//     (prob starts filled differently from the oracle's).
#include <algorithm>

#include "fuzz_input.h"
#include "tarvik.h"

namespace {

constexpr int kMaxCount = 16;
constexpr std::int64_t kMaxTerms = 2048;

std::string shape(int n, int p, int c, int s) {
  return "N " + std::to_string(n) + " P " + std::to_string(p) + " C " +
         std::to_string(c) + " S " + std::to_string(s) + "\n";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data,
                                      std::size_t size) {
  fuzz::Input in(data, size);
  int n = in.count(kMaxCount), p = in.count(kMaxCount), c = in.count(kMaxCount),
      s = in.count(kMaxCount);
  // Cases are computed independently of each other: past kMaxTerms density
  // terms, more cases add time and no new arithmetic.
  const std::int64_t per_case =
      fuzz::extent(p) * fuzz::extent(c) * fuzz::extent(s);
  if (n > 1 && per_case * n > kMaxTerms)
    n = static_cast<int>(std::max<std::int64_t>(1, kMaxTerms / per_case));
  const std::int64_t N = fuzz::extent(n), P = fuzz::extent(p),
                     C = fuzz::extent(c), S = fuzz::extent(s);
  fuzz::Doubles x = in.values(N * P), mu = in.values(P * C * S),
                sigma = in.values(P * S), log_prior = in.values(C);
  const fuzz::Doubles x0(x), mu0(mu), sigma0(sigma), log_prior0(log_prior);
  fuzz::Doubles prob(N * C), want(N * C), score(N * C);
  prob.fill(-7.25);
  want.fill(3.5);

  int n_arg = n, p_arg = p, c_arg = c, s_arg = s;
  pred_gau(&n_arg, &p_arg, &c_arg, &s_arg, x.data(), mu.data(), sigma.data(),
           log_prior.data(), prob.data());

  FUZZ_CHECK(n_arg == n && p_arg == p && c_arg == c && s_arg == s,
             "pred_gau wrote to a count");
  FUZZ_CHECK(x.unchanged_from(x0) && mu.unchanged_from(mu0) &&
                 sigma.unchanged_from(sigma0) &&
                 log_prior.unchanged_from(log_prior0),
             "pred_gau wrote to an input array");

  oracle::pred_gau(n, p, c, s, x0.data(), mu0.data(), sigma0.data(),
                   log_prior0.data(), want.data());
  oracle::pred_gau_scores(n, p, c, s, x0.data(), mu0.data(), sigma0.data(),
                          log_prior0.data(), score.data());

  for (std::int64_t i = 0; i < N; ++i) {
    bool proper = true, any_finite = false;
    for (std::int64_t k = 0; k < C; ++k) {
      const std::int64_t at = i + k * N;
      // The report is only built when a check fails.
      auto cell = [&] {
        return shape(n, p, c, s) + "case " + std::to_string(i) + " class " +
               std::to_string(k) + "\ngot    " + fuzz::hex(prob[at]) +
               "\noracle " + fuzz::hex(want[at]) + "\nscore  " +
               fuzz::hex(score[at]);
      };
      FUZZ_CHECK(oracle::same_bits(prob[at], want[at]), cell());
      FUZZ_CHECK(std::isnan(prob[at]) || (prob[at] >= 0.0 && prob[at] <= 1.0),
                 cell());
      const double sc = score[at];
      if (std::isnan(sc) || sc == HUGE_VAL) proper = false;
      if (std::isfinite(sc)) any_finite = true;
    }
    if (!proper || !any_finite) continue;
    double total = 0.0;
    for (std::int64_t k = 0; k < C; ++k) {
      const std::int64_t at = i + k * N;
      if (score[at] == -HUGE_VAL)
        FUZZ_CHECK(oracle::same_bits(prob[at], 0.0),
                   shape(n, p, c, s) + "case " + std::to_string(i) + " class " +
                       std::to_string(k) + " scores -inf, probability " +
                       fuzz::hex(prob[at]));
      total += prob[at];
    }
    const double tol =
        oracle::kRowSumSlack + 2 * static_cast<double>(C + 1) * DBL_EPSILON;
    auto row = [&] {
      std::string r = shape(n, p, c, s) + "case " + std::to_string(i) +
                      ": probabilities sum to " + fuzz::hex(total) +
                      ", tolerance " + fuzz::hex(tol) + "\n";
      for (std::int64_t k = 0; k < C; ++k)
        r += "  score " + fuzz::hex(score[i + k * N]) + "  prob " +
             fuzz::hex(prob[i + k * N]) + "\n";
      return r;
    };
    FUZZ_CHECK(std::fabs(total - 1.0) <= tol, row());
  }
  return 0;
}
