/*
 *  comp_adjfactor: the expectation of a weight over counts k = 0 .. K - 1
 *  when k follows an equal mixture of G Poisson distributions,
 *
 *      sum_{k < K} w(k) * (1/G) sum_g exp(-lambda_g) lambda_g^k / k!,
 *
 *  counts of K and above left out.
 *
 *  Each rate's Poisson probabilities come from the recurrence
 *  p(0) = exp(-lambda), p(k) = (p(k - 1) * lambda) / k: no factorial, power or
 *  logarithm, one multiplication and one division per count.  The mixture
 *  probability of count k is the sum over rates, in rate order, from 0; the
 *  term of count k is (w(k) * r_k) / G; the result is the sum of the terms in
 *  count order.
 *
 *  The sums over rates are kept one per count and each rate's column is added
 *  into them as it is made, which gives every row sum in rate order without
 *  a K x G table: the scratch is O(K) whatever the number of rates.
 *
 *  Above lambda = -log(DBL_MIN), about 708.4, exp(-lambda) is subnormal and
 *  past about 745.1 it is 0, so the recurrence would start from a value that
 *  has lost its precision, or from nothing at all, and the whole column would
 *  go with it.  Such a rate starts instead at its mode (or at the last count,
 *  if that comes first), where the probability is computed on the log scale
 *  without underflow, and runs the same recurrence down to 0 and up to K - 1
 *  from there.
 *
 *  The recurrences of different rates are independent, so the vector path
 *  runs those of a block of consecutive rates together, one rate per lane,
 *  with the same product and division in every lane.  The block's
 *  probabilities of count k are then added to the row sum one lane at a
 *  time, in rate order, which is the literal row sum to the bit.  A large
 *  rate ends a block and is made and added as before.
 */
#include <cfloat>

#include "simd.h"
#include "tarvik_private.h"

namespace {

using tarvik::index_t;

constexpr double kLnSqrt2Pi =
    0.918938533204672741780329736406;  // log(sqrt(2 pi))

/* The error of Stirling's approximation to log(n!),
 *   log(n!) - ((n + 0.5) log(n) - n + log(sqrt(2 pi))),
 * from n! itself where it is exact in double precision, and from the
 * asymptotic series (error below 1e-16 for n > 15) beyond. */
double stirling_error(double n) {
  if (n <= 15.0) {
    double factorial = 1.0;
    for (double k = 2.0; k <= n; k += 1.0) factorial *= k;
    return std::log(factorial) - (n + 0.5) * std::log(n) + n - kLnSqrt2Pi;
  }
  const double s0 = 1.0 / 12, s1 = 1.0 / 360, s2 = 1.0 / 1260, s3 = 1.0 / 1680,
               s4 = 1.0 / 1188;
  const double nn = n * n;
  return (s0 - (s1 - (s2 - (s3 - s4 / nn) / nn) / nn) / nn) / n;
}

/* The deviance term x log(x / m) + m - x, which is small near x = m where
 * its terms cancel.  There it is summed as a series in v = (x - m) / (x + m):
 *   (x - m) v + 2 x (v^3 / 3 + v^5 / 5 + ...). */
double poisson_deviance(double x, double m) {
  if (std::fabs(x - m) < 0.1 * (x + m)) {
    const double v = (x - m) / (x + m), v2 = v * v;
    double sum = (x - m) * v, term = 2.0 * x * v;
    for (int j = 1; j < 1000; ++j) {
      term *= v2;
      const double next = sum + term / (2 * j + 1);
      if (next == sum) break;
      sum = next;
    }
    return sum;
  }
  return x * std::log(x / m) + m - x;
}

/* log of the Poisson probability of count k >= 1 under rate lambda > 0. */
double log_poisson(double k, double lambda) {
  return -stirling_error(k) - poisson_deviance(k, lambda) -
         0.5 * std::log(2.0 * M_PI * k);
}

/* The column of a rate whose exp(-lambda) is not a normal double, into
 * col[0 .. k_n - 1]: from the anchor outwards with the same recurrence. */
void large_rate_column(double lambda, index_t k_n, double *col) {
  const double mode = std::floor(lambda);
  const index_t anchor = mode < static_cast<double>(k_n - 1)
                             ? static_cast<index_t>(mode)
                             : k_n - 1;
  col[anchor] =
      anchor == 0 ? std::exp(-lambda)
                  : std::exp(log_poisson(static_cast<double>(anchor), lambda));
  for (index_t k = anchor; k > 0; --k)
    col[k - 1] = (col[k] * static_cast<double>(k)) / lambda;
  for (index_t k = anchor + 1; k < k_n; ++k)
    col[k] = (col[k - 1] * lambda) / static_cast<double>(k);
}

/* Whether a rate's column comes from the plain recurrence from p(0): when
 * exp(-lambda) is a normal double, and when lambda is not finite (its
 * column is then the recurrence's NaN or 0 as it stands). */
inline bool plain_rate(double lambda, double p0) {
  return p0 >= DBL_MIN || !std::isfinite(lambda);
}

/* Adds the column of rate lambda to the row sums, the literal way. */
void add_rate_literal(double lambda, index_t k_n, double *row, double *col) {
  double p = std::exp(-lambda);
  if (plain_rate(lambda, p)) {
    row[0] += p;
    for (index_t k = 1; k < k_n; ++k) {
      p = (p * lambda) / static_cast<double>(k);
      row[k] += p;
    }
  } else {
    large_rate_column(lambda, k_n, col);
    for (index_t k = 0; k < k_n; ++k) row[k] += col[k];
  }
}

#ifdef TARVIK_VECTOR

using tarvik::lanes_of;
using tarvik::v2d;
using tarvik::v4d;
using tarvik::vload;
using tarvik::vstore;

/* Adds the columns of the m plain rates lambda[0 .. m - 1], 1 <= m <= B =
 * R * W, whose exp(-lambda) are p0[0 .. m - 1], to the row sums.  Unused
 * lanes run the recurrence from 0 with rate 0 and are never added. */
template <class V, int R>
TARVIK_INLINE void add_rate_block(const double *lambda, const double *p0, int m,
                                  index_t k_n, double *row) {
  constexpr int W = lanes_of<V>, B = R * W;
  double buf[B];
  V lam[R], p[R];
  for (int l = 0; l < B; ++l) buf[l] = l < m ? lambda[l] : 0.0;
  TARVIK_UNROLL for (int r = 0; r < R; ++r) vload(lam[r], buf + r * W);
  for (int l = 0; l < B; ++l) buf[l] = l < m ? p0[l] : 0.0;
  TARVIK_UNROLL for (int r = 0; r < R; ++r) vload(p[r], buf + r * W);
  for (int l = 0; l < m; ++l) row[0] += buf[l];

  for (index_t k = 1; k < k_n; ++k) {
    const double kd = static_cast<double>(k);
    TARVIK_UNROLL for (int r = 0; r < R; ++r) p[r] = (p[r] * lam[r]) / kd;
    double acc = row[k];
    if (m == B) {
      TARVIK_UNROLL for (int r = 0; r < R; ++r)
          TARVIK_UNROLL for (int l = 0; l < W; ++l) acc += p[r][l];
    } else {
      TARVIK_UNROLL for (int r = 0; r < R; ++r) vstore(buf + r * W, p[r]);
      for (int l = 0; l < m; ++l) acc += buf[l];
    }
    row[k] = acc;
  }
}

/* The row sums over all rates, in rate order: runs of up to B plain rates
 * as blocks, each large rate on its own. */
template <class V, int R>
TARVIK_INLINE void add_rates_vector(index_t k_n, index_t g_n,
                                    const double *rate, double *row,
                                    double *col) {
  constexpr int B = R * lanes_of<V>;
  double p0[B];
  index_t g = 0;
  while (g < g_n) {
    int m = 0;
    while (m < B && g + m < g_n) {
      const double p = std::exp(-rate[g + m]);
      if (!plain_rate(rate[g + m], p)) break;
      p0[m++] = p;
    }
    if (m > 0) {
      add_rate_block<V, R>(rate + g, p0, m, k_n, row);
      g += m;
    } else {
      add_rate_literal(rate[g], k_n, row, col);
      ++g;
    }
  }
}

void add_rates_baseline(index_t k_n, index_t g_n, const double *rate,
                        double *row, double *col) {
  add_rates_vector<v2d, 4>(k_n, g_n, rate, row, col);
}

#ifdef TARVIK_AVX2
TARVIK_AVX2_FN void add_rates_avx2(index_t k_n, index_t g_n, const double *rate,
                                   double *row, double *col) {
  add_rates_vector<v4d, 4>(k_n, g_n, rate, row, col);
}
#endif

#endif /* TARVIK_VECTOR */

}  // namespace

namespace tarvik {

bool comp_adjfactor_run(index_t k_n, index_t g_n, const double *weight,
                        const double *rate, Path path, double *adjfactor) {
  // row[k] is the running sum over rates of count k's probabilities; col
  // holds one large rate's column while it is made.
  double *row = alloc_doubles(2 * k_n);
  if (row == nullptr) return false;
  double *col = row + k_n;
  for (index_t k = 0; k < k_n; ++k) row[k] = 0.0;

  if (!path_supported(path)) path = Path::literal;
  switch (path) {
#ifdef TARVIK_VECTOR
    case Path::baseline:
      add_rates_baseline(k_n, g_n, rate, row, col);
      break;
#endif
#ifdef TARVIK_AVX2
    case Path::avx2:
      add_rates_avx2(k_n, g_n, rate, row, col);
      break;
#endif
    default:
      for (index_t g = 0; g < g_n; ++g)
        add_rate_literal(rate[g], k_n, row, col);
  }

  // G as a double whatever its sign: G = 0 gives 0 / 0 = NaN, a negative G
  // divides the empty sums and gives 0.
  const double g_d = static_cast<double>(g_n);
  double total = 0.0;
  for (index_t k = 0; k < k_n; ++k) total += (weight[k] * row[k]) / g_d;
  *adjfactor = total;
  std::free(row);
  return true;
}

}  // namespace tarvik

void comp_adjfactor(int *n_counts, int *n_rates, double *weight, double *rate,
                    double *adjfactor) {
  const index_t k_n = *n_counts, g_n = *n_rates;
  if (k_n <= 0) {
    *adjfactor = 0.0;
    return;
  }
  const tarvik::Path path = tarvik::entry_path(tarvik::Entry::comp_adjfactor);
  if (!tarvik::comp_adjfactor_run(k_n, g_n, weight, rate, path, adjfactor))
    *adjfactor = NAN;
}
