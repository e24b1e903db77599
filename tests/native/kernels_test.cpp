// The four exported kernels: the documented results at the edges, the
// infinite maxima, and the strided kernel against the contiguous one.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cmath>
#include <random>
#include <vector>

#include "oracle.h"
#include "tarvik.h"

namespace {

using oracle::kInf;
using oracle::kNaN;
using oracle::same_bits;

TEST(SumDouble, EmptyAndSignedZero) {
  double one = 5.0;
  EXPECT_TRUE(same_bits(sum_double(0, &one), 0.0));
  // A negative count must act as an empty run, not wrap to a huge length.
  EXPECT_TRUE(same_bits(sum_double(-3, &one), 0.0));
  double neg_zero = -0.0;
  EXPECT_TRUE(same_bits(sum_double(1, &neg_zero), 0.0));  // starts at +0
}

TEST(SumDouble, AddsInIndexOrder) {
  // 1e16 + 1 + 1 loses both ones in order; a pairwise sum would not.
  std::vector<double> v = {1e16, 1.0, 1.0, -1e16};
  EXPECT_TRUE(same_bits(sum_double(4, v.data()), 0.0));
  // Here the ones add to 2 first, and 1e16 + 2 is exact because doubles near 1e16 are 2 apart, so
  // 2 survives the cancellation.
  std::vector<double> w = {1.0, 1.0, 1e16, -1e16};
  EXPECT_TRUE(same_bits(sum_double(4, w.data()), 2.0));
}

TEST(FindDoubleMax, TableOfCases) {
  struct Case {
    std::vector<double> elems;
    double expected;
  };
  const std::vector<Case> cases = {
      {{1.5, 0.7}, 1.5},
      {{-2.5, -7.0}, -2.5},
      {{-0.0, +0.0}, -0.0},  // an equal element does not replace
      {{+0.0, -0.0}, +0.0},
      {{1.0, kNaN, 3.0}, 3.0},  // NaN after the first is skipped
      {{kNaN, 3.0}, kNaN},      // a NaN first element is kept
      {{-kInf, -kInf}, -kInf},
      {{2.0, kInf, kNaN}, kInf},
      {{4.25}, 4.25},
  };
  for (const Case &c : cases) {
    std::vector<double> e = c.elems;
    // Only a bitwise comparison can tell the two zero cases apart, since -0.0 == +0.0; same_bits
    // also lets NaN match NaN.
    EXPECT_TRUE(same_bits(find_double_max(static_cast<int>(e.size()), e.data()),
                          c.expected))
        << "case starting " << c.elems[0] << " of size " << c.elems.size();
  }
}

struct LseCase {
  const char *name;
  std::vector<double> elems;
  double expected;  // compared to the bit
};

// Finite expectations follow the kernel's own rounding, log of the shifted sum and then plus the
// maximum: {800, 800} gives exp(0) + exp(0) = 2, hence l2 + 800, where exp(800) itself would
// overflow. The -3e9 case lies below INT_MIN, so a shift squeezed through an int would show.
std::vector<LseCase> lse_cases() {
  const double l2 = std::log(2.0);
  return {
      {"single finite element is exact", {-123.456}, -123.456},
      {"two zeros", {0.0, 0.0}, std::log(2.0) + 0.0},
      {"no overflow", {800.0, 800.0}, l2 + 800.0},
      {"no underflow", {-800.0, -800.0}, l2 + -800.0},
      {"shift is the exact maximum", {-3e9, -3e9}, l2 + -3e9},
      {"all -inf is -inf", {-kInf, -kInf}, -kInf},
      {"one -inf term adds nothing", {-kInf, 2.5}, 2.5},
      {"+inf wins", {1.0, kInf}, kInf},
      {"+inf and -inf", {-kInf, kInf}, kInf},
      {"NaN stays NaN", {1.0, kNaN}, kNaN},
      {"NaN first stays NaN", {kNaN, 1.0}, kNaN},
      {"NaN beside +inf is NaN", {kInf, kNaN}, kNaN},
      {"NaN beside -inf is NaN", {-kInf, kNaN}, kNaN},
  };
}

TEST(LogSumExp, TableOfCases) {
  for (const LseCase &c : lse_cases()) {
    std::vector<double> e = c.elems;
    const int len = static_cast<int>(e.size());
    EXPECT_TRUE(same_bits(log_sum_exp(len, e.data()), c.expected)) << c.name;
    // Start 0 with stride 1 is the contiguous run, so both entry points must meet the same table.
    EXPECT_TRUE(same_bits(log_sum_exp_c(0, len, 1, e.data()), c.expected))
        << c.name << " (strided)";
  }
  // The table takes its logarithms from std::log; this literal checks log 2 without it.
  EXPECT_NEAR(log_sum_exp(2, std::vector<double>{0.0, 0.0}.data()),
              0.6931471805599453, 1e-15);
}

// The null pointers make the test crash if a kernel reads an element before it checks the length.
TEST(LogSumExp, EmptyRunIsMinusInfinityAndUnread) {
  EXPECT_EQ(log_sum_exp(0, nullptr), -kInf);
  EXPECT_EQ(log_sum_exp(-1, nullptr), -kInf);
  EXPECT_EQ(log_sum_exp_c(5, 0, 3, nullptr), -kInf);
  EXPECT_EQ(log_sum_exp_c(5, -2, 3, nullptr), -kInf);
}

// Arguments are start, length, stride. Start 4, length 3, stride -2 reads elements 4, 2, 0, and
// lse_of lists them in that same order because the rounding of the sum depends on it. Stride 0
// reads one element repeatedly.
TEST(LogSumExpC, StridesSelectTheRightElements) {
  std::vector<double> a = {0.5, -1.0, 2.0, 3.5, -0.25, 1.25};
  auto lse_of = [](std::vector<double> v) {
    return log_sum_exp(static_cast<int>(v.size()), v.data());
  };
  EXPECT_TRUE(
      same_bits(log_sum_exp_c(1, 3, 2, a.data()), lse_of({a[1], a[3], a[5]})));
  EXPECT_TRUE(
      same_bits(log_sum_exp_c(4, 3, -2, a.data()), lse_of({a[4], a[2], a[0]})));
  EXPECT_TRUE(same_bits(log_sum_exp_c(3, 4, 0, a.data()),
                        lse_of({a[3], a[3], a[3], a[3]})));
  EXPECT_NEAR(log_sum_exp_c(3, 4, 0, a.data()), a[3] + std::log(4.0), 1e-15);
}

TEST(LogSumExpC, MatchesContiguousOnGatheredCopies) {
  std::mt19937_64 rng(20261222);
  // With a spread of 300, many values exceed 709.78, where an unshifted exp overflows, and some
  // terms vanish beside the maximum.
  std::normal_distribution<double> z(0.0, 300.0);
  std::uniform_int_distribution<int> len_d(1, 40), stride_d(-7, 7);
  const double specials[] = {kInf, -kInf, kNaN, oracle::r_na(), -0.0};
  for (int trial = 0; trial < 2000; ++trial) {
    const int len = len_d(rng), stride = stride_d(rng);
    // The array is just long enough for the run: length 4 and stride -3 give span 10, start 9 and
    // reads at 9, 6, 3, 0. Stride 0 gives span 1.
    const int span = (len - 1) * std::abs(stride) + 1;
    std::vector<double> a(span);
    for (double &v : a) v = z(rng);
    // The special value may land on an element the stride skips, which must then leave the result
    // alone.
    if (trial % 3 == 0) a[rng() % span] = specials[rng() % 5];
    const int start = stride < 0 ? span - 1 : 0;
    std::vector<double> gathered(len);
    for (int k = 0; k < len; ++k) gathered[k] = a[start + k * stride];
    const double strided = log_sum_exp_c(start, len, stride, a.data());
    ASSERT_TRUE(same_bits(strided, log_sum_exp(len, gathered.data())))
        << "trial " << trial;
    // The oracle catches an error that both library kernels share.
    ASSERT_TRUE(
        same_bits(strided, oracle::log_sum_exp(start, len, stride, a.data())))
        << "trial " << trial;
  }
}

// Element indexes past INT_MAX: a 16 GiB array reserved but never backed,
// with only the three elements read ever touched.
TEST(LogSumExpC, IndexesPastIntRange) {
  const std::size_t n = (std::size_t{1} << 31) + 8;
  void *mem = mmap(nullptr, n * sizeof(double), PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (mem == MAP_FAILED) GTEST_SKIP() << "cannot reserve 16 GiB of addresses";
  double *a = static_cast<double *>(mem);
  // The last offset, 2 * 2^30 = 2^31, does not fit an int, so the kernel must form its indexes in
  // a wider type.
  const int stride = 1 << 30;  // elements 4, 2^30 + 4, 2^31 + 4
  a[4] = 1.0;
  a[(std::size_t{1} << 30) + 4] = 2.0;
  a[(std::size_t{1} << 31) + 4] = 3.0;
  const double got = log_sum_exp_c(4, 3, stride, a);
  std::vector<double> expected = {1.0, 2.0, 3.0};
  // EXPECT rather than ASSERT, so that a mismatch still reaches munmap.
  EXPECT_TRUE(same_bits(got, log_sum_exp(3, expected.data())));
  munmap(mem, n * sizeof(double));
}

}  // namespace
