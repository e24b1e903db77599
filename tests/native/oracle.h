// Literal reference implementations, written straight from the definitions
// and kept apart from the library's code, plus helpers for comparing bits.
#ifndef TARVIK_TESTS_ORACLE_H
#define TARVIK_TESTS_ORACLE_H

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

extern "C" double Rf_dnorm4(double x, double mu, double sigma, int give_log);

namespace oracle {

inline constexpr double kInf = std::numeric_limits<double>::infinity();
inline constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// R's NA_real_: a NaN whose low word is 1954.
inline double r_na() {
  const std::uint64_t bits = 0x7FF00000000007A2ULL;
  double v;
  std::memcpy(&v, &bits, sizeof v);
  return v;
}

inline std::uint64_t bits_of(double v) {
  std::uint64_t b;
  std::memcpy(&b, &v, sizeof b);
  return b;
}

// Equal to the bit, except that any NaN equals any NaN; +0 and -0 differ.
inline bool same_bits(double a, double b) {
  if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
  return bits_of(a) == bits_of(b);
}

// Index of the first element that differs, or -1.
inline long first_difference(const std::vector<double> &a,
                             const std::vector<double> &b) {
  if (a.size() != b.size()) return 0;
  for (std::size_t k = 0; k < a.size(); ++k)
    if (!same_bits(a[k], b[k])) return static_cast<long>(k);
  return -1;
}

// log(sum(exp(e_k))) over e_k = elems[start + k * stride]: maximum by strict
// ordered comparison, shift by it (by 0 when it is infinite), log then add.
inline double log_sum_exp(std::int64_t start, std::int64_t len,
                          std::int64_t stride, const double *elems) {
  if (len <= 0) return -kInf;
  double m = elems[start];
  for (std::int64_t k = 1; k < len; ++k)
    if (elems[start + k * stride] > m) m = elems[start + k * stride];
  const double shift = std::isfinite(m) ? m : 0.0;
  double s = 0.0;
  for (std::int64_t k = 0; k < len; ++k)
    s += std::exp(elems[start + k * stride] - shift);
  return std::log(s) + shift;
}

// The class scores of pred_gau, literally: for case i and class c, the
// log-sum-exp over draws of the summed Rf_dnorm4 log densities, plus the
// class's log prior, into score[i + c * N].
inline void pred_gau_scores(int n, int p, int c_n, int s_n, const double *x,
                            const double *mu, const double *sigma,
                            const double *log_prior, double *score) {
  const std::int64_t N = n > 0 ? n : 0, P = p > 0 ? p : 0,
                     C = c_n > 0 ? c_n : 0, S = s_n > 0 ? s_n : 0;
  std::vector<double> log_dens(static_cast<std::size_t>(S));
  for (std::int64_t i = 0; i < N; ++i)
    for (std::int64_t c = 0; c < C; ++c) {
      for (std::int64_t s = 0; s < S; ++s) {
        double acc = 0.0;
        for (std::int64_t j = 0; j < P; ++j)
          acc += Rf_dnorm4(x[i + j * N], mu[j + c * P + s * P * C],
                           sigma[j + s * P], 1);
        log_dens[s] = acc;
      }
      score[i + c * N] = log_sum_exp(0, S, 1, log_dens.data()) + log_prior[c];
    }
}

// The largest row-sum error the rounding of max + log(sum) may leave in a
// row normalised by exp(score - lse): 2^-47.
inline constexpr double kRowSumSlack = 0x1p-47;

// One row of C scores, elems[start + k * stride], turned into
// probabilities: exp(score - lse), lse = log(s) + m as log_sum_exp computes
// it (m the maximum, s the sum of exp(score - m)), unless lse - m has moved
// from log(s) by more than kRowSumSlack; then exp(score - m) / s.
inline void normalise_row(std::int64_t start, std::int64_t len,
                          std::int64_t stride, double *elems) {
  double m = elems[start];
  for (std::int64_t k = 1; k < len; ++k)
    if (elems[start + k * stride] > m) m = elems[start + k * stride];
  const double shift = std::isfinite(m) ? m : 0.0;
  double s = 0.0;
  for (std::int64_t k = 0; k < len; ++k)
    s += std::exp(elems[start + k * stride] - shift);
  const double log_s = std::log(s);
  const double lse = log_s + shift;
  const bool by_sum = std::fabs((lse - shift) - log_s) > kRowSumSlack;
  for (std::int64_t k = 0; k < len; ++k) {
    double &e = elems[start + k * stride];
    e = by_sum ? std::exp(e - shift) / s : std::exp(e - lse);
  }
}

// pred_gau, literally: case, class, draw, feature, every term from
// Rf_dnorm4, scores in prob, normalised across the row.
inline void pred_gau(int n, int p, int c_n, int s_n, const double *x,
                     const double *mu, const double *sigma,
                     const double *log_prior, double *prob) {
  if (n <= 0 || c_n <= 0) return;
  pred_gau_scores(n, p, c_n, s_n, x, mu, sigma, log_prior, prob);
  const std::int64_t N = n, C = c_n;
  for (std::int64_t i = 0; i < N; ++i) normalise_row(i, C, N, prob);
}

// comp_adjfactor, literally: the K x G table of Poisson probabilities by the
// recurrence, row sums in rate order, terms (w * r) / G, summed in count
// order.
inline double comp_adjfactor(int k_n, int g_n, const double *weight,
                             const double *rate) {
  if (k_n <= 0) return 0.0;
  const std::int64_t K = k_n, G = g_n > 0 ? g_n : 0;
  std::vector<double> pois(static_cast<std::size_t>(K * G));
  for (std::int64_t g = 0; g < G; ++g) {
    pois[g] = std::exp(-rate[g]);
    for (std::int64_t k = 1; k < K; ++k)
      pois[k * G + g] =
          (pois[(k - 1) * G + g] * rate[g]) / static_cast<double>(k);
  }
  double total = 0.0;
  for (std::int64_t k = 0; k < K; ++k) {
    double row = 0.0;
    for (std::int64_t g = 0; g < G; ++g) row += pois[k * G + g];
    total += (weight[k] * row) / static_cast<double>(g_n);
  }
  return total;
}

}  // namespace oracle

#endif  // TARVIK_TESTS_ORACLE_H
