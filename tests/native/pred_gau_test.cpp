// pred_gau against the literal oracle, bit for bit, over random shapes and
// non-finite values, plus the stated results at the edges.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cfloat>
#include <cmath>
#include <random>
#include <vector>

#include "oracle.h"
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
  std::vector<double> scratch(static_cast<std::size_t>(m.c) * m.s);
  const tarvik::GauProblem g{m.n,
                             m.p,
                             m.c,
                             m.s,
                             m.x.data(),
                             m.mu.data(),
                             m.sigma.data(),
                             m.log_prior.data(),
                             pieces.data()};
  for (int first = 0; first < m.n; first += 5)
    tarvik::pred_gau_cases(g, first, std::min(first + 5, m.n), scratch.data());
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

TEST(PredGau, ScratchThatCannotBeAllocatedGivesNaN) {
  // C * S doubles are 2^50 bytes, more than any address space holds.
  int n = 3, p = 0, c = 1 << 16, s = INT32_MAX;
  std::vector<double> prior(c, 0.0),
      prob(static_cast<std::size_t>(n) * c, -7.0);
  pred_gau(&n, &p, &c, &s, nullptr, nullptr, nullptr, prior.data(),
           prob.data());
  for (double v : prob) ASSERT_TRUE(std::isnan(v));
}

TEST(AllocDoubles, RefusesWhatCannotBeSized) {
  EXPECT_EQ(tarvik::alloc_doubles(0), nullptr);
  EXPECT_EQ(tarvik::alloc_doubles(-5), nullptr);
  // (2^31 - 1)^2 doubles overflow a 64-bit byte count.
  EXPECT_EQ(tarvik::alloc_doubles(tarvik::index_t{INT32_MAX} * INT32_MAX),
            nullptr);
  double *one = tarvik::alloc_doubles(1);
  EXPECT_NE(one, nullptr);
  std::free(one);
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
  x[last] = 0.25;
  x[last + n] = 0.75;
  const tarvik::GauProblem g{n, 2, c, 1, x, mu, sigma, prior, prob};
  double scratch[2];
  tarvik::pred_gau_cases(g, last, n, scratch);

  Model small{1, 2, 2, 1, {0.25, 0.75}, {0, 0, 1, 1}, {1, 1}, {0, 0}};
  const std::vector<double> want = run_oracle(small);
  EXPECT_TRUE(same_bits(prob[last], want[0]));
  EXPECT_TRUE(same_bits(prob[last + n], want[1]));
  munmap(xm, bytes);
  munmap(pm, bytes);
}

}  // namespace
