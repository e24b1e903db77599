// comp_adjfactor against the literal table-and-recurrence, bit for bit, for
// every rate whose exp(-rate) is a normal double or infinite; the documented
// results at the edges; the start of larger rates against a kept table; and
// what happens when scratch cannot be had.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "oracle.h"
#include "paths.h"
#include "sanitizers.h"
#include "tarvik.h"
#include "tarvik_private.h"

namespace {

using oracle::kInf;
using oracle::kNaN;
using oracle::same_bits;

constexpr int kSizes = INT32_MIN;  // take the counts from the vectors

// The literal algorithm with an infinite rate's column 0 at every count, as
// comp_adjfactor defines it: the recurrence gives exactly that for the
// largest finite rate (exp(-rate) = 0, then 0 * rate / k = 0), where for an
// infinite one it gives 0 * inf = NaN from count 1 on.
double reference(int k_n, int g_n, const double *weight, const double *rate) {
  std::vector<double> r(rate, rate + (g_n > 0 ? g_n : 0));
  for (double &v : r)
    if (v == kInf) v = DBL_MAX;
  return oracle::comp_adjfactor(k_n, g_n, weight, r.data());
}

double run(std::vector<double> weight, std::vector<double> rate,
           int k_n = kSizes, int g_n = kSizes) {
  if (k_n == kSizes) k_n = static_cast<int>(weight.size());
  if (g_n == kSizes) g_n = static_cast<int>(rate.size());
  double out = -7.0;
  comp_adjfactor(&k_n, &g_n, weight.data(), rate.data(), &out);
  return out;
}

TEST(CompAdjfactor, BitIdenticalToOracleOverRandomInputs) {
  std::mt19937_64 rng(31);
  std::normal_distribution<double> z(0.0, 1.0);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  const double weight_specials[] = {kInf, -kInf, 0.0, -0.0, 1e300};
  const double rate_specials[] = {0.0, 708.0, 708.39, 1e-300, 4.9e-324, kInf};
  for (int trial = 0; trial < 600; ++trial) {
    const int k_n = 1 + static_cast<int>(rng() % 90);
    const int g_n = 1 + static_cast<int>(rng() % 40);
    std::vector<double> w(k_n), r(g_n);
    for (double &v : w) v = z(rng) * 3.0;
    const double scale = std::exp(6.0 * u(rng) - 1.0);  // rates 0.4 .. 150
    for (double &v : r) v = scale * u(rng);
    if (trial % 4 == 0) w[rng() % k_n] = weight_specials[rng() % 5];
    if (trial % 3 == 0) r[rng() % g_n] = rate_specials[rng() % 6];
    const double want = reference(k_n, g_n, w.data(), r.data());
    ASSERT_TRUE(same_bits(run(w, r), want))
        << "trial " << trial << ": " << run(w, r) << " vs " << want;
  }
}

TEST(CompAdjfactor, DocumentedResults) {
  EXPECT_NEAR(run({1.0}, {0.0, 1.0}), 0.68394, 5e-6);
  EXPECT_NEAR(run({1.0, 2.0, 3.0}, {0.5, 1.5}), 1.54305, 5e-6);
  std::vector<double> k(60);
  for (int i = 0; i < 60; ++i) k[i] = i;
  EXPECT_NEAR(run(k, {2.0, 4.0}), 3.0, 1e-14);
  EXPECT_NEAR(run(std::vector<double>(40, 1.0), {0.5, 1.5}), 1.0, 1e-14);
}

TEST(CompAdjfactor, CountsAndRatesAtTheEdges) {
  // No counts: 0, and nothing is read.
  int zero = 0, neg = -3, two = 2;
  double out = -7.0;
  comp_adjfactor(&zero, &two, nullptr, nullptr, &out);
  EXPECT_TRUE(same_bits(out, 0.0));
  comp_adjfactor(&neg, &two, nullptr, nullptr, &out);
  EXPECT_TRUE(same_bits(out, 0.0));
  // No rates: 0 / 0.  A negative count of rates: 0 / G, so 0.
  EXPECT_TRUE(std::isnan(run({1.0, 2.0}, {}, 2, 0)));
  EXPECT_TRUE(same_bits(run({1.0, 2.0}, {}, 2, -2), 0.0));
  // An infinite rate: nothing at any count, however many.
  EXPECT_TRUE(same_bits(run({1.0}, {kInf, 1.0}), std::exp(-1.0) / 2.0));
  EXPECT_TRUE(same_bits(run({1.0, 1.0}, {kInf}), 0.0));
  EXPECT_NEAR(run(std::vector<double>(500, 1.0), {1.0, kInf, 2.0}), 2.0 / 3.0,
              1e-15);
  // A rate of 0: all its mass on count 0.
  EXPECT_TRUE(same_bits(run({3.0, 5.0, 8.0}, {0.0}), 3.0));
}

TEST(CompAdjfactor, LargeRatesKeepTheirMass) {
  std::vector<double> w(1500);
  for (int k = 0; k < 1500; ++k) w[k] = 1.0 / (k + 1);
  // The plain recurrence gives 0.113083 here: the columns of 800 and 1000
  // start from exp(-lambda) = 0.
  EXPECT_NEAR(run(w, {2.0, 50.0, 800.0, 1000.0}), 0.1136456, 1e-7);
  for (double lambda : {708.5, 745.2, 800.0, 5000.0, 1e5}) {
    const int k_n = static_cast<int>(2 * lambda) + 100;
    EXPECT_NEAR(run(std::vector<double>(k_n, 1.0), {lambda}), 1.0, 1e-12)
        << lambda;
  }
  // A rate far above every count contributes nothing.
  EXPECT_TRUE(same_bits(run({1.0, 1.0}, {1e300}), 0.0));
}

// Every path through the internal entry; paths this build or CPU cannot run
// are skipped.
class CompAdjfactorPath : public testing::TestWithParam<tarvik::Path> {
 protected:
  void SetUp() override {
    if (!tarvik::path_supported(GetParam()))
      GTEST_SKIP() << "this build or CPU has no such path";
  }
  double run(const std::vector<double> &weight, const std::vector<double> &rate,
             tarvik::Path path) const {
    double out = -7.0;
    EXPECT_TRUE(
        tarvik::comp_adjfactor_run(static_cast<tarvik::index_t>(weight.size()),
                                   static_cast<tarvik::index_t>(rate.size()),
                                   weight.data(), rate.data(), path, &out));
    return out;
  }
  double run(const std::vector<double> &weight,
             const std::vector<double> &rate) const {
    return run(weight, rate, GetParam());
  }
};

INSTANTIATE_TEST_SUITE_P(AllPaths, CompAdjfactorPath, paths::all(),
                         paths::name);

// Rate counts around the blocks of 8 and 16 rates and past them, so that
// blocks end part-full.
TEST_P(CompAdjfactorPath, BitIdenticalToOracle) {
  std::mt19937_64 rng(37);
  std::normal_distribution<double> z(0.0, 1.0);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  const double rate_specials[] = {0.0, 708.0, 708.39, 1e-300, 4.9e-324, kInf};
  for (int g_n = 1; g_n <= 40; ++g_n)
    for (int k_n : {1, 2, 3, 17, 90}) {
      std::vector<double> w(k_n), r(g_n);
      for (double &v : w) v = z(rng) * 3.0;
      const double scale = std::exp(6.0 * u(rng) - 1.0);
      for (double &v : r) v = scale * u(rng);
      if (g_n % 3 == 0) r[rng() % g_n] = rate_specials[rng() % 6];
      ASSERT_TRUE(same_bits(run(w, r), reference(k_n, g_n, w.data(), r.data())))
          << "K=" << k_n << " G=" << g_n;
    }
}

// Rates above 708.4 take the path from the mode; the oracle's plain
// recurrence does not, so hold the vector paths to the literal path there,
// with large rates at the start, the end and inside blocks.
TEST_P(CompAdjfactorPath, LargeRatesAmongOthersAsTheLiteralPath) {
  std::mt19937_64 rng(41);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  const double large[] = {708.4, 708.5, 745.2, 800.0, 1500.0, 1e5, 1e300};
  for (int trial = 0; trial < 200; ++trial) {
    const int g_n = 1 + static_cast<int>(rng() % 40);
    const int k_n = 1 + static_cast<int>(rng() % 1700);
    std::vector<double> w(k_n), r(g_n);
    for (double &v : w) v = u(rng);
    for (double &v : r) v = 100.0 * u(rng);
    const int n_large = static_cast<int>(rng() % 4);
    for (int k = 0; k < n_large; ++k) r[rng() % g_n] = large[rng() % 7];
    ASSERT_TRUE(same_bits(run(w, r), run(w, r, tarvik::Path::literal)))
        << "trial " << trial;
  }
}

// Far more counts than the rates reach: every rate's terms become exactly 0
// and its recurrence stops, yet the result is the literal one to the bit,
// also when a weight past that point is infinite or NaN (0 times it is NaN)
// or there are no rates (0 / 0).  Blocks of rates end at different counts,
// with a NaN rate among them that never reaches 0.
TEST_P(CompAdjfactorPath, LongTailsPastTheTermsAsTheOracle) {
  std::mt19937_64 rng(43);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  const double tail_specials[] = {kInf, -kInf, kNaN, oracle::r_na(), 1e308};
  for (int trial = 0; trial < 60; ++trial) {
    const int k_n = 1500 + static_cast<int>(rng() % 1500);
    const int g_n = trial % 10 == 0 ? 0 : 1 + static_cast<int>(rng() % 20);
    std::vector<double> w(k_n), r(g_n);
    for (double &v : w) v = 4.0 * u(rng) - 1.0;
    for (double &v : r) v = 60.0 * u(rng) * u(rng);
    if (trial % 3 == 1) w[k_n - 1 - rng() % 600] = tail_specials[rng() % 5];
    if (trial % 7 == 2 && g_n > 0) r[rng() % g_n] = kNaN;
    ASSERT_TRUE(same_bits(run(w, r), reference(k_n, g_n, w.data(), r.data())))
        << "trial " << trial << " K=" << k_n << " G=" << g_n;
  }
  // Past count 2000 every term of these rates is exactly 0: the same bits
  // whatever finite weights follow.
  std::vector<double> w(3000, 0.5);
  const std::vector<double> r = {1.5, 30.0, 700.0, 0.0};
  const double short_run =
      run(std::vector<double>(w.begin(), w.begin() + 1000), r);
  EXPECT_TRUE(same_bits(run(w, r), short_run));
  w[2999] = kNaN;
  EXPECT_TRUE(std::isnan(run(w, r)));
  w[2999] = kInf;
  EXPECT_TRUE(std::isnan(run(w, r)));
}

TEST_P(CompAdjfactorPath, NoRatesAndNonFiniteRates) {
  EXPECT_TRUE(std::isnan(run({1.0, 2.0}, {})));
  EXPECT_TRUE(same_bits(run({1.0}, {kInf, 1.0}), std::exp(-1.0) / 2.0));
  const std::vector<double> w = {1.0, 1.0}, r = {kInf, 2.0, 3.0};
  EXPECT_TRUE(same_bits(run(w, r), reference(2, 3, w.data(), r.data())));
  EXPECT_TRUE(std::isnan(run({1.0, 1.0}, {-kInf})));
  EXPECT_TRUE(std::isnan(run({1.0, 1.0}, {1.0, kNaN})));
  EXPECT_TRUE(std::isnan(run({kNaN, 1.0}, {1.0, 2.0})));
}

// With the address space capped, the scratch cannot be had: the result is
// the NaN that marks a failed allocation, and the process carries on.
int adjfactor_under_capped_memory() {
  const rlim_t cap = rlim_t{1} << 32;  // 4 GiB of addresses
  struct rlimit lim = {cap, cap};
  if (setrlimit(RLIMIT_AS, &lim) != 0) return 2;
  int k_n = 1 << 30, g_n = 1;  // 16 GiB of scratch
  double one = 1.0, out = 0.0;
  comp_adjfactor(&k_n, &g_n, nullptr, &one, &out);
  std::uint64_t bits;
  std::memcpy(&bits, &out, sizeof bits);
  return bits == tarvik::no_memory_bits ? 0 : 1;
}

TEST(CompAdjfactorDeathTest, ScratchThatCannotBeAllocatedGivesTheMark) {
  if (sanitizers::kShadowMemory)
    GTEST_SKIP() << "the sanitizer's shadow memory does not fit a capped "
                    "address space (the plain and UBSan builds run this)";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::exit(adjfactor_under_capped_memory()),
              testing::ExitedWithCode(0), "");
}

}  // namespace

namespace {

#include "poisson_reference.h"

// Distance from the exact value in units in the last place of the double
// nearest to it (the smallest subnormal below DBL_MIN).
double ulps_from(double got, long double exact) {
  const double nearest = static_cast<double>(exact);
  const double ulp =
      std::nextafter(std::fabs(nearest), kInf) - std::fabs(nearest);
  return static_cast<double>(std::fabs(static_cast<long double>(got) - exact) /
                             ulp);
}

// The probability at the anchor of a rate whose exp(-rate) is not a normal
// double, against the kept table: with one count more than the anchor, the
// anchor is K - 1, and with a rate's mode below K - 1 it is the mode.  A
// one-hot weight and G = 1 make the result that probability itself.
TEST_P(CompAdjfactorPath, AnchorWithinFourUlpsOfTheTable) {
  for (const PoissonReference &ref : kPoissonReference) {
    const long double exact = std::strtold(ref.p, nullptr);
    const bool at_mode = ref.count == static_cast<int>(ref.rate);
    for (int extra : {1, 30}) {
      if (extra > 1 && !at_mode) continue;
      std::vector<double> w(static_cast<std::size_t>(ref.count) + extra, 0.0);
      w[ref.count] = 1.0;
      const double got = run(w, {ref.rate});
      EXPECT_LE(ulps_from(got, exact), 4.0)
          << "rate " << ref.rate << " count " << ref.count << " K " << w.size()
          << ": " << got << " vs " << ref.p;
    }
  }
}

}  // namespace
