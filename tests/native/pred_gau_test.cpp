// pred_gau against the literal oracle, bit for bit, over random shapes and
// non-finite values, plus the documented results at the edges.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/resource.h>

#include <cfloat>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "dnorm_count.h"
#include "oracle.h"
#include "paths.h"
#include "sanitizers.h"
#include "tarvik.h"
#include "tarvik_private.h"

namespace {

using oracle::kInf;
using oracle::kNaN;
using oracle::same_bits;

struct Model {
  int n, p, c, s;
  std::vector<double> x, mu, sigma, log_prior;
};

// The model as the internal entry points take it, writing into prob.
tarvik::GauProblem problem_of(const Model &m, std::vector<double> &prob) {
  return {m.n,
          m.p,
          m.c,
          m.s,
          m.x.data(),
          m.mu.data(),
          m.sigma.data(),
          m.log_prior.data(),
          prob.data()};
}

std::vector<double> run_library(Model m, double fill = -7.0) {
  std::vector<double> prob(static_cast<std::size_t>(m.n) * m.c, fill);
  pred_gau(&m.n, &m.p, &m.c, &m.s, m.x.data(), m.mu.data(), m.sigma.data(),
           m.log_prior.data(), prob.data());
  return prob;
}

std::vector<double> run_oracle(const Model &m, double fill = -7.0) {
  std::vector<double> prob(static_cast<std::size_t>(m.n) * m.c, fill);
  oracle::pred_gau(m.n, m.p, m.c, m.s, m.x.data(), m.mu.data(), m.sigma.data(),
                   m.log_prior.data(), prob.data());
  return prob;
}

// A random model; with `specials` some values are replaced by the
// non-finite and edge values that R's normal density treats specially.
Model random_model(std::mt19937_64 &rng, int n, int p, int c, int s,
                   bool specials) {
  std::normal_distribution<double> z(0.0, 1.0);
  Model m{n, p, c, s, {}, {}, {}, {}};
  m.x.resize(static_cast<std::size_t>(n) * p);
  m.mu.resize(static_cast<std::size_t>(p) * c * s);
  m.sigma.resize(static_cast<std::size_t>(p) * s);
  m.log_prior.resize(c);
  for (double &v : m.x) v = 2.0 * z(rng);
  for (double &v : m.mu) v = 2.0 * z(rng);
  for (double &v : m.sigma) v = std::exp(0.5 * z(rng));
  for (double &v : m.log_prior) v = z(rng);
  if (specials) {
    const double value_specials[] = {kNaN,  oracle::r_na(), kInf,
                                     -kInf, DBL_MAX,        -0.0};
    const double sd_specials[] = {0.0,     -1.0, kInf,  4.9e-324,
                                  DBL_MIN, kNaN, 1e-300};
    std::uniform_real_distribution<double> u(0.0, 1.0);
    for (double &v : m.x)
      if (u(rng) < 0.08) v = value_specials[rng() % 6];
    for (double &v : m.mu)
      if (u(rng) < 0.08) v = value_specials[rng() % 6];
    for (double &v : m.sigma)
      if (u(rng) < 0.1) v = sd_specials[rng() % 7];
    for (double &v : m.log_prior)
      if (u(rng) < 0.15) v = -kInf;
    // x equal to mu with sigma 0 gives an infinite density: make it happen.
    if (n > 0 && p > 0 && c > 0 && s > 0 && u(rng) < 0.3) {
      m.x[0] = m.mu[0];
      m.sigma[0] = 0.0;
    }
  }
  return m;
}

// One value that R's normal density treats specially, put at a random
// place of x, mu or sigma, so that one block of cases or one draw leaves the
// vector path and the rest stays on it.
enum class Plant { none, x, mu, sigma, x_equals_mu };

void plant_special(std::mt19937_64 &rng, Model &m, Plant where) {
  const double value_specials[] = {kNaN, oracle::r_na(), kInf, -kInf};
  const double sd_specials[] = {0.0, -1.0, kInf, kNaN};
  if (m.n == 0 || m.p == 0 || m.s == 0) return;
  switch (where) {
    case Plant::none:
      return;
    case Plant::x:
      m.x[rng() % m.x.size()] = value_specials[rng() % 4];
      return;
    case Plant::mu:
      m.mu[rng() % m.mu.size()] = value_specials[rng() % 4];
      return;
    case Plant::sigma:
      m.sigma[rng() % m.sigma.size()] = sd_specials[rng() % 4];
      return;
    case Plant::x_equals_mu: {
      // Case i, feature j, class 0, draw s: an infinite log density.
      const std::size_t i = rng() % m.n, j = rng() % m.p, s = rng() % m.s;
      m.x[i + j * m.n] = m.mu[j + s * m.p * m.c];
      m.sigma[j + s * m.p] = 0.0;
      return;
    }
  }
}

// Every path on the same inputs, through the internal entry, against the
// oracle; paths this build or CPU cannot run are skipped.  The AVX-512 path
// runs in each of its blocks (8 cases, 16 cases, AVX2's code, and what the
// shape chooses), and every one must give the same bits.
class PredGauPath : public testing::TestWithParam<tarvik::Path> {
 protected:
  void SetUp() override {
    if (!tarvik::path_supported(GetParam()))
      GTEST_SKIP() << "this build or CPU has no such path (AVX-512 needs "
                      "AVX-512F and DQ)";
  }
  std::vector<tarvik::Blocks> blocks() const {
    if (GetParam() != tarvik::Path::avx512) return {tarvik::Blocks::chosen};
    return {tarvik::Blocks::chosen, tarvik::Blocks::eight,
            tarvik::Blocks::sixteen, tarvik::Blocks::avx2};
  }
  std::vector<double> run(Model &m, double fill = -7.0) const {
    std::vector<double> first;
    for (tarvik::Blocks b : blocks()) {
      std::vector<double> prob(static_cast<std::size_t>(m.n) * m.c, fill);
      const tarvik::GauProblem problem = problem_of(m, prob);
      EXPECT_TRUE(tarvik::pred_gau_run(problem, GetParam(), b));
      if (b == tarvik::Blocks::chosen) {
        first = prob;
        continue;
      }
      for (std::size_t k = 0; k < prob.size(); ++k)
        if (oracle::bits_of(prob[k]) != oracle::bits_of(first[k])) {
          ADD_FAILURE() << "blocks " << static_cast<int>(b) << " element " << k
                        << ": " << prob[k] << " against " << first[k];
          break;
        }
    }
    return first;
  }
};

INSTANTIATE_TEST_SUITE_P(AllPaths, PredGauPath, paths::all(), paths::name);

TEST_P(PredGauPath, BitIdenticalToOracleOverRandomShapes) {
  // Case counts around the block sizes (4, 8 and 16 lanes) and past them.
  std::vector<int> ns;
  for (int n = 1; n <= 17; ++n) ns.push_back(n);
  for (int n : {23, 31, 32, 33, 47, 65}) ns.push_back(n);
  const int ps[] = {0, 1, 2, 5, 11};
  const int cs[] = {1, 2, 3};
  const int ss[] = {0, 1, 2, 5};
  const Plant plants[] = {Plant::none, Plant::x, Plant::mu, Plant::sigma,
                          Plant::x_equals_mu};
  std::mt19937_64 rng(101);
  for (int n : ns)
    for (int p : ps)
      for (int c : cs)
        for (int s : ss) {
          for (Plant plant : plants) {
            Model m = random_model(rng, n, p, c, s, false);
            plant_special(rng, m, plant);
            ASSERT_EQ(oracle::first_difference(run(m), run_oracle(m)), -1)
                << "n=" << n << " p=" << p << " c=" << c << " s=" << s
                << " plant=" << static_cast<int>(plant);
          }
          Model m = random_model(rng, n, p, c, s, true);
          ASSERT_EQ(oracle::first_difference(run(m), run_oracle(m)), -1)
              << "n=" << n << " p=" << p << " c=" << c << " s=" << s
              << " with specials throughout";
        }
}

// Shapes that cut the cases into several tiles (the last one short) and
// the draws into several chunks (the last one short, and with a planted
// value in a chunk past the first, which is checked a chunk ahead), and
// ones with many draws for few cases.
TEST_P(PredGauPath, BitIdenticalAtLargerShapes) {
  struct Shape {
    int n, p, c, s;
  };
  const Shape shapes[] = {
      {100, 20, 4, 40},  {257, 3, 2, 33},   {19, 64, 5, 7},   {300, 70, 3, 50},
      {21, 2, 2, 40000}, {150, 100, 2, 61}, {40, 20, 4, 3000}};
  std::mt19937_64 rng(103);
  for (const Shape &sh : shapes)
    for (Plant plant : {Plant::none, Plant::x, Plant::mu, Plant::sigma}) {
      Model m = random_model(rng, sh.n, sh.p, sh.c, sh.s, false);
      plant_special(rng, m, plant);
      ASSERT_EQ(oracle::first_difference(run(m), run_oracle(m)), -1)
          << sh.n << "," << sh.p << "," << sh.c << "," << sh.s;
    }
}

// Values at the edges of the range the vector path computes itself: tiny,
// subnormal and huge sds, x and mu far apart so that z or (0.5 z) z
// overflow, and differences between draws beyond exp's range, so that some
// terms of the log-sum-exp are exactly 0.
TEST_P(PredGauPath, BitIdenticalAtTheEdgesOfTheFiniteRange) {
  const double sds[] = {4.9e-324, DBL_MIN, 1e-300, 1e-160, 1e-5,
                        1.0,      1e5,     1e160,  1e300,  DBL_MAX};
  const double values[] = {0.0,   -0.0,     1e-310, -1e-310, 1.0,
                           1e154, -1.4e154, 1e300,  DBL_MAX, -DBL_MAX};
  std::mt19937_64 rng(107);
  for (int trial = 0; trial < 200; ++trial) {
    const int n = 1 + static_cast<int>(rng() % 20),
              p = 1 + static_cast<int>(rng() % 4),
              c = 1 + static_cast<int>(rng() % 3),
              s = 1 + static_cast<int>(rng() % 6);
    Model m = random_model(rng, n, p, c, s, false);
    for (double &v : m.x)
      if (rng() % 3 == 0) v = values[rng() % 10];
    for (double &v : m.mu)
      if (rng() % 3 == 0) v = values[rng() % 10];
    for (double &v : m.sigma)
      if (rng() % 3 == 0) v = sds[rng() % 10];
    ASSERT_EQ(oracle::first_difference(run(m), run_oracle(m)), -1)
        << "trial " << trial;
  }
  // One draw far from the others: its terms in the log-sum-exp are exp of
  // about -5e5, exactly 0.
  Model m = random_model(rng, 13, 3, 2, 4, false);
  for (int j = 0; j < 3; ++j) m.sigma[j + 2 * 3] = 1e-3;
  ASSERT_EQ(oracle::first_difference(run(m), run_oracle(m)), -1);
}

// The vector paths agree with the literal path on every bit, NaN payloads
// included: R tells NA from NaN by the payload.
TEST_P(PredGauPath, SameBitsAsTheLiteralPathNaNPayloadsIncluded) {
  std::mt19937_64 rng(109);
  for (int trial = 0; trial < 300; ++trial) {
    const int n = 1 + static_cast<int>(rng() % 20),
              p = static_cast<int>(rng() % 5),
              c = 1 + static_cast<int>(rng() % 3),
              s = static_cast<int>(rng() % 5);
    Model m = random_model(rng, n, p, c, s, trial % 2 == 0);
    plant_special(rng, m, Plant::x);
    const std::vector<double> got = run(m);
    std::vector<double> want(got.size(), -7.0);
    const tarvik::GauProblem problem = problem_of(m, want);
    ASSERT_TRUE(tarvik::pred_gau_run(problem, tarvik::Path::literal));
    for (std::size_t k = 0; k < got.size(); ++k)
      ASSERT_EQ(oracle::bits_of(got[k]), oracle::bits_of(want[k]))
          << "trial " << trial << " element " << k;
  }
}

TEST_P(PredGauPath, NoCasesNoFeaturesNoDrawsOneClass) {
  // P = 0: the priors.  S = 0: NaN.  C = 1: 1.
  Model priors{9, 0, 3, 4, {}, {}, {}, {std::log(0.2), std::log(0.3), 0.0}};
  EXPECT_EQ(oracle::first_difference(run(priors), run_oracle(priors)), -1);
  Model no_draws{9, 2, 2, 0, std::vector<double>(18, 1.0), {}, {}, {0.0, 0.0}};
  for (double v : run(no_draws)) EXPECT_TRUE(std::isnan(v));
  std::mt19937_64 rng(113);
  Model one_class = random_model(rng, 11, 3, 1, 5, false);
  for (double v : run(one_class)) EXPECT_EQ(v, 1.0);
}

// The row normalisation as the term-by-term rule alone gives it:
// exp(score - lse), lse the log-sum-exp of the row.
std::vector<double> term_by_term(const Model &m) {
  std::vector<double> prob(static_cast<std::size_t>(m.n) * m.c);
  oracle::pred_gau_scores(m.n, m.p, m.c, m.s, m.x.data(), m.mu.data(),
                          m.sigma.data(), m.log_prior.data(), prob.data());
  for (int i = 0; i < m.n; ++i) {
    const double lse = oracle::log_sum_exp(i, m.c, m.n, prob.data());
    for (int c = 0; c < m.c; ++c)
      prob[i + c * m.n] = std::exp(prob[i + c * m.n] - lse);
  }
  return prob;
}

// How far the rounding of max + log(sum) moves the row's lse from the
// max: (lse - max) - log(sum).
double lse_rounding(const std::vector<double> &scores) {
  double m = scores[0];
  for (double v : scores) m = v > m ? v : m;
  double s = 0.0;
  for (double v : scores) s += std::exp(v - m);
  const double lse = oracle::log_sum_exp(0, scores.size(), 1, scores.data());
  return (lse - m) - std::log(s);
}

// Rows of scores at every magnitude: with no features and one draw, a
// class's score is its log prior exactly.  The term-by-term rule holds
// while the rounding of max + log(sum) stays within 2^-47 (always below
// 128) and keeps its bits there; past it (from about 2^53 log 2 it loses
// log(sum) entirely: two equal scores of 1e16 gave 1 and 1) the row is
// normalised by its sum.  Either way every row sums to 1 and each
// probability is the one the scores' differences give.
TEST_P(PredGauPath, RowsSumToOneAtEveryMagnitude) {
  std::vector<double> magnitudes = {
      1.0, 2.0,    60.0,   100.0, 127.9, 128.0, 200.0, 999.0,
      5e5, 0x1p52, 0x1p53, 1e16,  1e20,  1e100, 1e300, DBL_MAX / 2};
  for (int e = 0; e <= 300; e += 15) magnitudes.push_back(std::pow(10.0, e));
  bool kept_past_128 = false, mended = false;
  for (double a : magnitudes)
    for (double sign : {1.0, -1.0}) {
      const double m = sign * a;
      const std::vector<std::vector<double>> rows = {
          {m, m},        {m, m, m}, {m, m - 1.0}, {m - 2.0, m, m - 0.5},
          {m, -kInf, m}, {m, m / 2}};
      for (const std::vector<double> &scores : rows) {
        const int c = static_cast<int>(scores.size());
        Model model{1, 0, c, 1, {}, {}, {}, scores};
        const std::vector<double> got = run(model);
        // The probabilities from the differences, which are exact here.
        double top = scores[0], total = 0.0, want_total = 0.0;
        for (double v : scores) top = v > top ? v : top;
        for (double v : scores) want_total += std::exp(v - top);
        std::string where = "scores";
        for (double v : scores) where += " " + std::to_string(v);
        for (int k = 0; k < c; ++k) {
          total += got[k];
          // The term-by-term rule is off by up to 2^-47 of each.
          EXPECT_NEAR(got[k], std::exp(scores[k] - top) / want_total, 1e-14)
              << where << " class " << k;
          if (scores[k] == -kInf) EXPECT_TRUE(same_bits(got[k], 0.0));
        }
        EXPECT_NEAR(total, 1.0, 1e-14) << where;
        const double lse =
            oracle::log_sum_exp(0, scores.size(), 1, scores.data());
        if (std::fabs(lse_rounding(scores)) <= oracle::kRowSumSlack) {
          EXPECT_EQ(oracle::first_difference(got, term_by_term(model)), -1)
              << where;
          kept_past_128 = kept_past_128 || std::fabs(lse) >= 128.0;
        } else {
          EXPECT_GE(std::fabs(lse), 128.0) << where;
          mended = true;
        }
      }
    }
  // Both sides of the switch are reached past 128.
  EXPECT_TRUE(kept_past_128);
  EXPECT_TRUE(mended);
  // Where the term-by-term rule alone loses the row, as it did.
  Model priors{1, 0, 2, 1, {}, {}, {}, {1e16, 1e16}};
  const std::vector<double> old_rule = term_by_term(priors);
  EXPECT_EQ(old_rule[0] + old_rule[1], 2.0);
  const std::vector<double> got = run(priors);
  EXPECT_EQ(got[0], 0.5);
  EXPECT_EQ(got[1], 0.5);
}

// Through the densities: three classes sharing their means, a case 2e8 sds
// out (scores of -2e16, equal), and two classes that differ on feature 1
// only, the case far out on feature 2 where they share the mean: the
// probabilities do not depend on how far.
TEST_P(PredGauPath, FarCasesSharingTheHugePartSumToOne) {
  for (double x : {1e3, 1e6, 2e8, 1e12, 1e150}) {
    Model equal{1, 1, 3, 2, {x}, {0, 0, 0, 1, 1, 1}, {1, 2}, {0, 0, 0}};
    for (double v : run(equal)) EXPECT_NEAR(v, 1.0 / 3.0, 1e-15) << x;
  }
  Model near{1, 2, 2, 1, {0.3, 0.0}, {0, 0, 1, 0}, {1, 1}, {0, 0}};
  const std::vector<double> want = run(near);
  for (double f2 : {1e3, 1e6, 5e7, 2e8}) {
    Model far = near;
    far.x[1] = f2;
    const std::vector<double> got = run(far);
    EXPECT_NEAR(got[0] + got[1], 1.0, 1e-14) << f2;
    // The scores' own rounding, about |score| 2^-52, bounds the ratio.
    const double score_ulps = 0.5 * f2 * f2 * DBL_EPSILON;
    for (int k = 0; k < 2; ++k)
      EXPECT_NEAR(got[k], want[k], 4 * score_ulps + 1e-15) << f2;
  }
}

// Ordinary inputs, every score well under 128 in magnitude, keep the
// term-by-term bits.
TEST_P(PredGauPath, OrdinaryRowsKeepTheTermByTermBits) {
  std::mt19937_64 rng(131);
  for (int trial = 0; trial < 100; ++trial) {
    const int n = 1 + static_cast<int>(rng() % 20),
              p = 1 + static_cast<int>(rng() % 5),
              c = 2 + static_cast<int>(rng() % 4),
              s = 1 + static_cast<int>(rng() % 6);
    Model m = random_model(rng, n, p, c, s, false);
    for (double &v : m.x) v *= 0.5;
    for (double &v : m.mu) v *= 0.5;
    std::vector<double> score(static_cast<std::size_t>(n) * c);
    oracle::pred_gau_scores(n, p, c, s, m.x.data(), m.mu.data(), m.sigma.data(),
                            m.log_prior.data(), score.data());
    for (double v : score) ASSERT_LT(std::fabs(v), 120.0);
    ASSERT_EQ(oracle::first_difference(run(m), term_by_term(m)), -1)
        << "trial " << trial;
  }
}

TEST(PredGauPaths, TheFastestPathIsChosenFromTheCpu) {
  const tarvik::Path best = tarvik::fastest_path();
  EXPECT_TRUE(tarvik::path_supported(best));
  if (tarvik::path_supported(tarvik::Path::avx512))
    EXPECT_EQ(best, tarvik::Path::avx512);
  else if (tarvik::path_supported(tarvik::Path::avx2))
    EXPECT_EQ(best, tarvik::Path::avx2);
  else if (tarvik::path_supported(tarvik::Path::baseline))
    EXPECT_EQ(best, tarvik::Path::baseline);
}

// The probes tell a density rounded after each operation from one with a
// fused multiply-add, at the standard normal and at other means and sds, and
// this R rounds after each operation, so pred_gau takes the vector path here.
TEST(PredGauPaths, DnormProbesTellFusedFromUnfused) {
  const double c = 0.918938533204672741780329736406;
  const double probes[][3] = {{-0x1.aa1400cp+0, 0.0, 1.0},
                              {0x1.3d3d9a2p+2, 0.0, 1.0},
                              {0x1.e2eb134p+1, 0.0, 1.0},
                              {-0x1.d0fead4p+0, 0.0, 1.0},
                              {-0x1.654p-1, 0x1.8p+0, 0x1.8p-1},
                              {0x1.968p-2, -0x1.2p+1, 0x1.4p+1},
                              {-0x1.69ep+0, 0x1.8p-2, 0x1.4p+0},
                              {0x1.f918p+1, 0x1.8p+1, 0x1.3333333333333p-2}};
  for (const auto &probe : probes) {
    const double z = std::fabs((probe[0] - probe[1]) / probe[2]);
    const double h = 0.5 * z, log_sd = std::log(probe[2]);
    volatile double product = h * z;  // rounded on its own
    const double unfused = -((c + product) + log_sd);
    const double fused = -(std::fma(h, z, c) + log_sd);
    EXPECT_NE(unfused, fused) << probe[0];
    EXPECT_EQ(Rf_dnorm4(probe[0], probe[1], probe[2], 1), unfused) << probe[0];
  }
  if (tarvik::path_supported(tarvik::Path::baseline)) {
    EXPECT_TRUE(tarvik::dnorm_is_unfused());
    EXPECT_EQ(tarvik::entry_path(tarvik::Entry::pred_gau),
              tarvik::fastest_path());
  }
}

// The public entry point computes finite input on the vector path: R's
// normal density is then called by the probe of its rounding only, not once
// per term.  A block with an NA takes its terms from R's density again, and
// the case with the NA, whose scores are NaN, is scored once more on the
// literal path, for the literal path's payload.
TEST(PredGauPaths, PublicEntryTakesTheVectorPathOnFiniteInput) {
  if (!tarvik::path_supported(tarvik::Path::baseline))
    GTEST_SKIP() << "this build has no vector path";
  std::mt19937_64 rng(127);
  const int n = 40, p = 5, c = 3, s = 6;  // 3600 terms
  Model m = random_model(rng, n, p, c, s, false);
  const long before = dnorm_count::calls();
  const std::vector<double> prob = run_library(m);
  const long probe_calls = dnorm_count::calls() - before;
  EXPECT_LE(probe_calls, 8) << "the literal path would make 3600";
  EXPECT_EQ(oracle::first_difference(prob, run_oracle(m)), -1);

  m.x[3] = oracle::r_na();  // case 3, in the first block
  std::vector<double> unused(static_cast<std::size_t>(n) * c);
  const tarvik::Path path = tarvik::entry_path(tarvik::Entry::pred_gau);
  const tarvik::GauProblem problem = problem_of(m, unused);
  const long block =
      tarvik::pred_gau_blocks(problem, path) == tarvik::Blocks::sixteen ? 16
                                                                        : 8;
  const long before_na = dnorm_count::calls();
  run_library(m);
  EXPECT_EQ(dnorm_count::calls() - before_na,
            probe_calls + block * p * c * s + p * c * s);
}

// Terms below -750 are left out of the log-sum-exp because exp gives
// exactly 0 for them; hold this libm to it.
TEST(PredGauPaths, ExpIsExactlyZeroBelowMinus750) {
  for (double d = -750.0; d > -2000.0; d -= 0.37)
    ASSERT_TRUE(same_bits(std::exp(d), 0.0)) << d;
  for (double d :
       {std::nextafter(-750.0, 0.0), -750.0, -745.2, -1e300, -DBL_MAX, -kInf})
    EXPECT_TRUE(same_bits(std::exp(d < -750.0 ? d : -750.0), 0.0)) << d;
}

TEST(PredGau, BitIdenticalToOracleOverRandomShapes) {
  std::mt19937_64 rng(7);
  const int ns[] = {1, 2, 3, 5, 7, 9, 13, 31};
  const int ps[] = {0, 1, 2, 5, 11};
  const int cs[] = {1, 2, 3, 6};
  const int ss[] = {0, 1, 2, 4, 17};
  int compared = 0;
  for (int n : ns)
    for (int p : ps)
      for (int c : cs)
        for (int s : ss)
          for (bool specials : {false, true}) {
            const Model m = random_model(rng, n, p, c, s, specials);
            const std::vector<double> got = run_library(m);
            const std::vector<double> want = run_oracle(m);
            ASSERT_EQ(oracle::first_difference(got, want), -1)
                << "n=" << n << " p=" << p << " c=" << c << " s=" << s
                << " specials=" << specials;
            ++compared;
          }
  EXPECT_EQ(compared, 8 * 5 * 4 * 5 * 2);
}

TEST(PredGau, InternalCaseRangesAgreeWithTheWholeCall) {
  std::mt19937_64 rng(11);
  Model m = random_model(rng, 23, 4, 3, 6, true);
  const std::vector<double> whole = run_library(m);
  std::vector<double> pieces(whole.size(), -7.0);
  std::vector<double> scratch(m.s);  // one (case, class) pair's draws
  const tarvik::GauProblem problem = problem_of(m, pieces);
  for (int first = 0; first < m.n; first += 5)
    tarvik::pred_gau_literal(problem, first, std::min(first + 5, m.n),
                             scratch.data());
  EXPECT_EQ(oracle::first_difference(pieces, whole), -1);
}

TEST(PredGau, NoCasesOrNoClassesWritesNothing) {
  std::mt19937_64 rng(3);
  for (int n : {0, -2}) {
    Model m = random_model(rng, 0, 2, 2, 3, false);
    m.n = n;
    std::vector<double> prob(4, -7.0);
    pred_gau(&m.n, &m.p, &m.c, &m.s, nullptr, m.mu.data(), m.sigma.data(),
             m.log_prior.data(), prob.data());
    for (double v : prob) EXPECT_EQ(v, -7.0);
  }
  for (int c : {0, -1}) {
    Model m = random_model(rng, 4, 2, 0, 3, false);
    m.c = c;
    std::vector<double> prob(4, -7.0);
    pred_gau(&m.n, &m.p, &m.c, &m.s, m.x.data(), nullptr, m.sigma.data(),
             nullptr, prob.data());
    for (double v : prob) EXPECT_EQ(v, -7.0);
  }
}

TEST(PredGau, NoFeaturesGivesThePriors) {
  Model m{2, 0, 3, 4, {}, {}, {}, {std::log(0.2), std::log(0.3), 0.0}};
  const std::vector<double> prob = run_library(m);
  const double want[] = {0.2 / 1.5, 0.3 / 1.5, 1.0 / 1.5};
  for (int i = 0; i < 2; ++i)
    for (int c = 0; c < 3; ++c) EXPECT_NEAR(prob[i + 2 * c], want[c], 1e-15);
}

TEST(PredGau, NoDrawsGivesNaNEverywhere) {
  Model m{3, 2, 2, 0, {1, 2, 3, 4, 5, 6}, {}, {}, {0.0, 0.0}};
  for (double v : run_library(m)) EXPECT_TRUE(std::isnan(v));
}

TEST(PredGau, OneClassGivesOne) {
  std::mt19937_64 rng(5);
  const Model m = random_model(rng, 9, 3, 1, 5, false);
  for (double v : run_library(m)) EXPECT_EQ(v, 1.0);
}

TEST(PredGau, FarCaseStillGetsProperProbabilities) {
  // Both densities underflow to 0: log densities about -800.92 and -841.42.
  Model m{1, 1, 2, 1, {0.0}, {40.0, 41.0}, {1.0}, {0.0, 0.0}};
  const std::vector<double> prob = run_library(m);
  EXPECT_EQ(prob[0], 1.0);
  // The log densities differ by exactly 40.5: prob[1] is about 2.58e-18.
  EXPECT_NEAR(prob[1] / std::exp(-40.5), 1.0, 1e-12);
}

TEST(PredGau, ClassWithZeroDensityInEveryDrawGetsZero) {
  // Class 1's mean is infinite in both draws, so its density is 0: it gets
  // probability 0 and the case keeps proper probabilities.
  Model m{1, 1, 2, 2, {0.5}, {0.0, kInf, 0.3, kInf}, {1.0, 1.0}, {0.0, 0.0}};
  const std::vector<double> prob = run_library(m);
  EXPECT_EQ(prob[0], 1.0);
  EXPECT_EQ(prob[1], 0.0);
}

TEST(PredGau, MinusInfinityPriorGivesExactlyZero) {
  std::mt19937_64 rng(9);
  Model m = random_model(rng, 6, 3, 3, 4, false);
  m.log_prior[1] = -kInf;
  const std::vector<double> prob = run_library(m);
  for (int i = 0; i < m.n; ++i) EXPECT_TRUE(same_bits(prob[i + m.n], 0.0));
}

TEST(PredGau, ConstantAddedToEveryPriorChangesNothing) {
  std::mt19937_64 rng(13);
  Model m = random_model(rng, 8, 4, 3, 5, false);
  const std::vector<double> before = run_library(m);
  for (double &v : m.log_prior) v += 123.0;
  const std::vector<double> after = run_library(m);
  for (std::size_t k = 0; k < before.size(); ++k)
    EXPECT_NEAR(after[k], before[k], 1e-13);
}

TEST(PredGau, NaInOneCaseStaysInThatCase) {
  std::mt19937_64 rng(17);
  Model m = random_model(rng, 4, 3, 2, 3, false);
  m.x[2 + 1 * 4] = oracle::r_na();  // case 2, feature 1
  const std::vector<double> prob = run_library(m);
  for (int i = 0; i < 4; ++i)
    for (int c = 0; c < 2; ++c)
      EXPECT_EQ(std::isnan(prob[i + 4 * c]), i == 2) << i << "," << c;
}

// With the address space capped, neither path's scratch can be had: every
// element of prob holds the no-memory NaN, which R turns into an error, and
// the process goes on computing.
int pred_gau_under_capped_memory() {
  const rlim_t cap = rlim_t{1} << 32;  // 4 GiB of addresses
  struct rlimit lim = {cap, cap};
  if (setrlimit(RLIMIT_AS, &lim) != 0) return 2;
  // 2^30 draws: the literal path's 8 GiB of log densities, and more for
  // the vector path.  With no features mu and sigma are empty.
  int n = 3, p = 0, c = 2, s = 1 << 30;
  double prior[] = {0.0, 0.0}, prob[6] = {-7, -7, -7, -7, -7, -7};
  pred_gau(&n, &p, &c, &s, nullptr, nullptr, nullptr, prior, prob);
  for (double v : prob)
    if (oracle::bits_of(v) != tarvik::no_memory_bits) return 3;
  Model small{1, 1, 2, 1, {0.0}, {0.0, 1.0}, {1.0}, {0.0, 0.0}};
  return oracle::first_difference(run_library(small), run_oracle(small)) == -1
             ? 0
             : 4;
}

TEST(PredGauDeathTest, ScratchThatCannotBeAllocatedGivesTheNoMemoryNaN) {
  if (sanitizers::kShadowMemory)
    GTEST_SKIP() << "the sanitizer's shadow memory does not fit a capped "
                    "address space (the plain and UBSan builds run this)";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::exit(pred_gau_under_capped_memory()),
              testing::ExitedWithCode(0), "");
}

TEST(Scratch, RefusesWhatCannotBeSized) {
  EXPECT_FALSE(tarvik::Scratch<double>(0).ok());
  EXPECT_FALSE(tarvik::Scratch<double>(-5).ok());
  // (2^31 - 1)^2 doubles overflow a 64-bit byte count.
  EXPECT_FALSE(
      tarvik::Scratch<double>(tarvik::index_t{INT32_MAX} * INT32_MAX).ok());
  tarvik::Scratch<unsigned char> one(1);
  ASSERT_TRUE(one.ok());
  one.get()[0] = 1;
}

// Cases at the end of N = 2^31 - 1: x and prob indexes run past INT_MAX.
// The arrays are reserved but never backed; only what is read is touched.
TEST(PredGau, IndexesPastIntRange) {
  const tarvik::index_t n = INT32_MAX, c = 2;
  const std::size_t bytes = static_cast<std::size_t>(n * c) * sizeof(double);
  void *xm = mmap(nullptr, bytes, PROT_READ | PROT_WRITE,
                  MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  void *pm = mmap(nullptr, bytes, PROT_READ | PROT_WRITE,
                  MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (xm == MAP_FAILED || pm == MAP_FAILED)
    GTEST_SKIP() << "cannot reserve 32 GiB of addresses";
  double *x = static_cast<double *>(xm), *prob = static_cast<double *>(pm);
  // P = 2 features: x(i, 1) sits at i + N, past INT_MAX.
  const double mu[] = {0.0, 0.0, 1.0, 1.0};  // P x C, one draw
  const double sigma[] = {1.0, 1.0};
  const double prior[] = {0.0, 0.0};
  const tarvik::index_t last = n - 1;
  // Stored through volatile: clang 14's SLP vectorizer merges these two
  // stores, 2^31 - 1 elements apart, into one pair at the wrong address.
  volatile double *xv = x;
  xv[last] = 0.25;
  xv[last + n] = 0.75;
  const tarvik::GauProblem problem{n, 2, c, 1, x, mu, sigma, prior, prob};
  double scratch[1];
  tarvik::pred_gau_literal(problem, last, n, scratch);

  Model small{1, 2, 2, 1, {0.25, 0.75}, {0, 0, 1, 1}, {1, 1}, {0, 0}};
  const std::vector<double> want = run_oracle(small);
  EXPECT_TRUE(same_bits(prob[last], want[0]));
  EXPECT_TRUE(same_bits(prob[last + n], want[1]));
  munmap(xm, bytes);
  munmap(pm, bytes);
}

}  // namespace
