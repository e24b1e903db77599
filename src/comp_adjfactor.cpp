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
 *  Past the mode a rate's probabilities fall, and once one is exactly 0 every
 *  later one is 0 too (0 * lambda / k = 0 for a finite lambda).  Adding 0 to a
 *  row sum leaves it as it is, so the recurrence stops there, and the row
 *  sums past the last count any rate reached are 0 without being written.  A
 *  term (w(k) * 0) / G is then +-0, which leaves the total as it is, unless
 *  w(k) is infinite or NaN (or G = 0), when it is NaN: one scan of the
 *  weights past that count decides how far the terms must still be summed.
 *  So the result has the same bits as the full K x G algorithm, and a K far
 *  past where the probabilities end costs little more than that count.
 *
 *  Above lambda = -log(DBL_MIN), about 708.4, exp(-lambda) is subnormal and
 *  past about 745.1 it is 0, so the recurrence would start from a value that
 *  has lost its precision, or from nothing at all, and the whole column would
 *  go with it.  Such a rate starts instead at its mode (or at the last count,
 *  if that comes first), the anchor, and runs the same recurrence down to 0
 *  and up to K - 1 from there.  The probability at the anchor is
 *  exp(-E) with E = -log p in the hundreds, so E is carried in two doubles
 *  (about 106 bits) and exp() only ever sees the part left after whole
 *  powers of 2 are taken out: an error of e in E is an error of e in p
 *  relative, and a rounded E would cost hundreds of units in the last place.
 *
 *  An infinite rate puts all its mass beyond every finite count: its column
 *  is 0 for every K, and it is left out of the row sums (the recurrence would
 *  compute 0 * inf = NaN at count 1).
 *
 *  The recurrences of different rates are independent, so the vector path
 *  runs those of a block of consecutive rates together, one rate per lane,
 *  with the same product and division in every lane.  The block's
 *  probabilities of count k are then added to the row sum one lane at a
 *  time, in rate order, which is the literal row sum to the bit.  A large
 *  rate ends a block and is made and added as before.
 */
#include <cfloat>
#include <cstring>

#include "simd.h"
#include "tarvik_private.h"

namespace {

using tarvik::index_t;

/* ---- Numbers carried in two doubles ------------------------------------
 * A Twice is hi + lo with |lo| at most half an ulp of hi: about 106 bits.
 * The error-free steps below use only additions and products whose results
 * are exact, so a compiler that fuses a product into an addition computes
 * the same values. */
struct Twice {
  double hi, lo;
};

/* a + b exactly, as the rounded sum and its error. */
inline Twice two_sum(double a, double b) {
  const double s = a + b, bb = s - a;
  return {s, (a - (s - bb)) + (b - bb)};
}

/* a + b exactly when |a| >= |b| (or a = 0). */
inline Twice quick_two_sum(double a, double b) {
  const double s = a + b;
  return {s, b - (s - a)};
}

/* a with the low 27 bits of its significand cleared: 26 significant bits,
 * and a - high_part(a) has at most 27.  Done on the bits, not by the usual
 * multiply-and-subtract, which a fused multiply-add would spoil. */
inline double high_part(double a) {
  std::uint64_t bits;
  std::memcpy(&bits, &a, sizeof bits);
  bits &= ~((std::uint64_t{1} << 27) - 1);
  double h;
  std::memcpy(&h, &bits, sizeof h);
  return h;
}

/* a * b as the rounded product and its error.  The four partial products
 * are exact but the last, whose error is below 2^-104 |a b|. */
inline Twice two_product(double a, double b) {
  const double p = a * b;
  const double ah = high_part(a), al = a - ah;
  const double bh = high_part(b), bl = b - bh;
  return {p, ((ah * bh - p) + ah * bl + al * bh) + al * bl};
}

inline Twice add(Twice a, Twice b) {
  Twice s = two_sum(a.hi, b.hi);
  const Twice t = two_sum(a.lo, b.lo);
  s = quick_two_sum(s.hi, s.lo + t.hi);
  return quick_two_sum(s.hi, s.lo + t.lo);
}

inline Twice mul(Twice a, Twice b) {
  const Twice p = two_product(a.hi, b.hi);
  return quick_two_sum(p.hi, p.lo + (a.hi * b.lo + a.lo * b.hi));
}

inline Twice mul(Twice a, double b) {
  const Twice p = two_product(a.hi, b);
  return quick_two_sum(p.hi, p.lo + a.lo * b);
}

/* a / b: the quotient of the high parts, then the remainder's. */
inline Twice div(Twice a, Twice b) {
  const double q1 = a.hi / b.hi;
  const Twice r = add(a, mul(b, -q1));
  return quick_two_sum(q1, r.hi / b.hi);
}

constexpr Twice kLn2 = {0x1.62e42fefa39efp-1, 0x1.abc9e3b39803fp-56};
constexpr Twice kLog2Pi = {0x1.d67f1c864beb5p+0, -0x1.65b5a1b7ff5dfp-54};

/* log(x) for x > 0 finite.  x = 2^e m with m in [sqrt(1/2), sqrt(2)), and
 * log m = 2 atanh(s) = 2 (s + s^3/3 + s^5/5 + ...), s = (m - 1) / (m + 1),
 * |s| <= 0.1716: sixteen terms leave out less than 1e-26 of it. */
Twice log_twice(Twice x) {
  int e;
  double m = std::frexp(x.hi, &e);
  if (m < M_SQRT1_2) {
    m *= 2.0;
    --e;
  }
  const double lo = std::ldexp(x.lo, -e);
  const Twice num = two_sum(m - 1.0, lo);  // m - 1 is exact
  const Twice den = add(two_sum(m, 1.0), Twice{lo, 0.0});
  const Twice s = div(num, den), s2 = mul(s, s);
  constexpr int kTerms = 16;
  Twice series = div(Twice{1.0, 0.0}, Twice{2.0 * kTerms - 1.0, 0.0});
  for (int j = kTerms - 2; j >= 0; --j)
    series =
        add(mul(series, s2), div(Twice{1.0, 0.0}, Twice{2.0 * j + 1, 0.0}));
  const Twice log_m = mul(mul(s, series), 2.0);
  return add(mul(kLn2, static_cast<double>(e)), log_m);
}

/* exp(-x) for x = x.hi + x.lo >= 0: exp(-x) = 2^-n exp(-t), t = x - n log 2
 * in [-0.35, 0.35] carried in two parts, exp(-t) = exp(-t.hi) (1 - t.lo). */
double exp_of_minus(Twice x) {
  if (!(x.hi <= 1e4)) return 0.0;  // far below the smallest subnormal
  const double n = std::floor(x.hi / kLn2.hi + 0.5);
  const Twice t = add(x, mul(kLn2, -n));
  const double y = std::exp(-t.hi);
  return std::ldexp(y - y * t.lo, -static_cast<int>(n));
}

/* The error of Stirling's approximation to log(k!),
 *   log(k!) - ((k + 0.5) log(k) - k + log(sqrt(2 pi))),
 * for k >= 16, from its asymptotic series: the first term left out is below
 * 2e-18 there. */
double stirling_error(double k) {
  const double s0 = 1.0 / 12, s1 = 1.0 / 360, s2 = 1.0 / 1260, s3 = 1.0 / 1680,
               s4 = 1.0 / 1188, s5 = 691.0 / 360360;
  const double kk = k * k;
  return (s0 - (s1 - (s2 - (s3 - (s4 - s5 / kk) / kk) / kk) / kk) / kk) / k;
}

/* The Poisson probability of count k >= 1 under a finite rate lambda >= k,
 * p = exp(-E).  For k <= 15, E = lambda - k log(lambda) + log(k!) with k!
 * exact; beyond, E = (lambda - k) + k log(k / lambda) + stirling_error(k) +
 * log(2 pi k) / 2, where the deviance (lambda - k) + k log(k / lambda) is
 * small near the mode and its two parts, each carried in two doubles, cancel
 * without loss. */
double poisson_at(double k, double lambda) {
  Twice e;
  if (k <= 15.0) {
    double factorial = 1.0;
    for (double j = 2.0; j <= k; j += 1.0) factorial *= j;
    e = add(add(Twice{lambda, 0.0}, mul(log_twice(Twice{lambda, 0.0}), -k)),
            log_twice(Twice{factorial, 0.0}));
  } else {
    const Twice ratio = div(Twice{k, 0.0}, Twice{lambda, 0.0});
    const Twice deviance = add(two_sum(lambda, -k), mul(log_twice(ratio), k));
    const Twice half_log = mul(add(kLog2Pi, log_twice(Twice{k, 0.0})), 0.5);
    e = add(add(deviance, half_log), Twice{stirling_error(k), 0.0});
  }
  return exp_of_minus(e);
}

/* The row sums r_0 .. r_{K-1}, of which only the first `filled` have been
 * set: the rest are 0 and have not been written, so a long tail of counts
 * that no rate reaches costs neither time nor memory traffic. */
class RowSums {
 public:
  RowSums(double *row, index_t k_n) : row_(row), k_n_(k_n) {}
  double *data() const { return row_; }
  index_t filled() const { return filled_; }
  /* Makes r_0 .. r_{end - 1} writable, zeroing ahead in steps that grow with
   * what has been needed so far. */
  void reach(index_t end) {
    if (end <= filled_) return;
    index_t next = filled_ + (filled_ > 1024 ? filled_ : 1024);
    if (next < end) next = end;
    if (next > k_n_) next = k_n_;
    for (index_t k = filled_; k < next; ++k) row_[k] = 0.0;
    filled_ = next;
  }

 private:
  double *row_;
  index_t k_n_, filled_ = 0;
};

/* Counts per stretch of a recurrence between checks of whether its terms
 * have all become 0. */
constexpr index_t kStretch = 16;

/* The column of a finite rate whose exp(-lambda) is not a normal double,
 * from the anchor outwards with the same recurrence, into col[first .. end -
 * 1]; it is 0 outside.  Both ways the terms only fall away from the anchor,
 * so the first 0 ends that way. */
void large_rate_column(double lambda, index_t k_n, double *col, index_t *first,
                       index_t *end) {
  const double mode = std::floor(lambda);
  const index_t anchor = mode < static_cast<double>(k_n - 1)
                             ? static_cast<index_t>(mode)
                             : k_n - 1;
  const double start = anchor == 0
                           ? std::exp(-lambda)
                           : poisson_at(static_cast<double>(anchor), lambda);
  *first = *end = anchor;
  if (start == 0.0) return;
  col[anchor] = start;
  index_t k = anchor;
  for (; k > 0; --k) {
    const double p = (col[k] * static_cast<double>(k)) / lambda;
    if (p == 0.0) break;
    col[k - 1] = p;
  }
  *first = k;
  for (k = anchor + 1; k < k_n; ++k) {
    const double p = (col[k - 1] * lambda) / static_cast<double>(k);
    if (p == 0.0) break;
    col[k] = p;
  }
  *end = k;
}

/* How a rate's column is made. */
enum class Rate {
  plain,  // the recurrence from p(0): exp(-lambda) is a normal double, or
          // lambda is NaN or -inf (the recurrence's NaN or infinities)
  large,  // finite, with exp(-lambda) subnormal or 0: from the anchor
  none    // +inf: 0 at every count
};

inline Rate kind_of(double lambda, double p0) {
  if (p0 >= DBL_MIN || std::isnan(lambda)) return Rate::plain;
  return lambda == HUGE_VAL ? Rate::none : Rate::large;
}

void add_large_rate(double lambda, RowSums &rows, index_t k_n, double *col) {
  index_t first, end;
  large_rate_column(lambda, k_n, col, &first, &end);
  if (first == end) return;  // 0 at every count: nothing to add
  rows.reach(end);
  double *row = rows.data();
  for (index_t k = first; k < end; ++k) row[k] += col[k];
}

/* Adds the column of rate lambda to the row sums, the literal way. */
void add_rate_literal(double lambda, RowSums &rows, index_t k_n, double *col) {
  double p = std::exp(-lambda);
  switch (kind_of(lambda, p)) {
    case Rate::none:
      return;
    case Rate::large:
      add_large_rate(lambda, rows, k_n, col);
      return;
    case Rate::plain:
      break;
  }
  rows.reach(1);
  double *row = rows.data();
  row[0] += p;
  for (index_t k = 1; k < k_n; ++k) {
    p = (p * lambda) / static_cast<double>(k);
    if (p == 0.0) return;
    if (k == rows.filled()) rows.reach(k + kStretch);
    row[k] += p;
  }
}

#ifdef TARVIK_VECTOR

using tarvik::lanes_of;
using tarvik::v2d;
using tarvik::v4d;
using tarvik::vload;
using tarvik::vstore;

/* Whether every lane of p[0 .. R - 1] is 0 (or -0). */
template <class V, int R>
TARVIK_INLINE bool all_zero(const V *p) {
  using M = decltype(p[0] != 0.0);
  M any = p[0] != 0.0;
  TARVIK_UNROLL for (int r = 1; r < R; ++r) any |= p[r] != 0.0;
  for (int l = 0; l < lanes_of<V>; ++l)
    if (any[l] != 0) return false;
  return true;
}

/* Adds the columns of the m plain rates lambda[0 .. m - 1], 1 <= m <= B =
 * R * W, whose exp(-lambda) are p0[0 .. m - 1], to the row sums.  Unused
 * lanes run the recurrence from 0 with rate 0 and are never added.  The
 * block stops when every lane's term is 0, checked once a stretch. */
template <class V, int R>
TARVIK_INLINE void add_rate_block(const double *lambda, const double *p0, int m,
                                  RowSums &rows, index_t k_n) {
  constexpr int W = lanes_of<V>, B = R * W;
  double buf[B];
  V lam[R], p[R];
  for (int l = 0; l < B; ++l) buf[l] = l < m ? lambda[l] : 0.0;
  TARVIK_UNROLL for (int r = 0; r < R; ++r) vload(lam[r], buf + r * W);
  for (int l = 0; l < B; ++l) buf[l] = l < m ? p0[l] : 0.0;
  TARVIK_UNROLL for (int r = 0; r < R; ++r) vload(p[r], buf + r * W);
  rows.reach(1);
  double *row = rows.data();
  for (int l = 0; l < m; ++l) row[0] += buf[l];

  for (index_t k0 = 1; k0 < k_n; k0 += kStretch) {
    const index_t k1 = k_n - k0 < kStretch ? k_n : k0 + kStretch;
    rows.reach(k1);
    for (index_t k = k0; k < k1; ++k) {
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
    if (all_zero<V, R>(p)) return;
  }
}

/* The row sums over all rates, in rate order: runs of up to B plain rates
 * as blocks, each large rate on its own, infinite ones left out. */
template <class V, int R>
TARVIK_INLINE void add_rates_vector(index_t k_n, index_t g_n,
                                    const double *rate, RowSums &rows,
                                    double *col) {
  constexpr int B = R * lanes_of<V>;
  double p0[B];
  index_t g = 0;
  while (g < g_n) {
    int m = 0;
    while (m < B && g + m < g_n) {
      const double p = std::exp(-rate[g + m]);
      if (kind_of(rate[g + m], p) != Rate::plain) break;
      p0[m++] = p;
    }
    if (m > 0) {
      add_rate_block<V, R>(rate + g, p0, m, rows, k_n);
      g += m;
    } else {
      add_rate_literal(rate[g], rows, k_n, col);
      ++g;
    }
  }
}

void add_rates_baseline(index_t k_n, index_t g_n, const double *rate,
                        RowSums &rows, double *col) {
  add_rates_vector<v2d, 4>(k_n, g_n, rate, rows, col);
}

#ifdef TARVIK_AVX2
TARVIK_AVX2_FN void add_rates_avx2(index_t k_n, index_t g_n, const double *rate,
                                   RowSums &rows, double *col) {
  add_rates_vector<v4d, 4>(k_n, g_n, rate, rows, col);
}
#endif

#endif /* TARVIK_VECTOR */

/* Whether any of w[0 .. n - 1] is infinite or NaN: x - x is NaN for those
 * and +0 for every finite x, and a sum that meets a NaN stays NaN.  Eight
 * partial sums (four vectors of two where the baseline ISA has them) keep
 * the scan as fast as reading the weights. */
bool any_nonfinite(const double *w, index_t n) {
  index_t k = 0;
  double sum = 0.0;
#ifdef TARVIK_VECTOR
  tarvik::v2d acc[4] = {};
  for (; k + 8 <= n; k += 8) {
    TARVIK_UNROLL for (int r = 0; r < 4; ++r) {
      tarvik::v2d x;
      tarvik::vload(x, w + k + 2 * r);
      acc[r] += x - x;
    }
  }
  for (int r = 0; r < 4; ++r) sum += acc[r][0] + acc[r][1];
#endif
  for (; k < n; ++k) sum += w[k] - w[k];
  return std::isnan(sum);
}

/* One past the last count k >= from whose weight is infinite or NaN, or
 * `from` if there is none: runs of the weights from the end, the first run
 * that holds one searched for it. */
index_t end_of_nonfinite_weights(const double *weight, index_t from,
                                 index_t k_n) {
  constexpr index_t kRun = 256;
  for (index_t k1 = k_n; k1 > from;) {
    const index_t k0 = k1 - from > kRun ? k1 - kRun : from;
    if (any_nonfinite(weight + k0, k1 - k0)) {
      for (index_t k = k1; k > k0; --k)
        if (!std::isfinite(weight[k - 1])) return k;
    }
    k1 = k0;
  }
  return from;
}

}  // namespace

namespace tarvik {

bool comp_adjfactor_run(index_t k_n, index_t g_n, const double *weight,
                        const double *rate, Path path, double *adjfactor) {
  // row[k] is the running sum over rates of count k's probabilities; col
  // holds one large rate's column while it is made.
  Scratch<double> scratch(2 * k_n);
  if (!scratch.ok()) return false;
  RowSums rows(scratch.get(), k_n);
  double *col = scratch.get() + k_n;

  if (!path_supported(path)) path = Path::literal;
  switch (path) {
#ifdef TARVIK_VECTOR
    case Path::baseline:
      add_rates_baseline(k_n, g_n, rate, rows, col);
      break;
#endif
#ifdef TARVIK_AVX2
    case Path::avx512:  // no wider code: AVX2's
    case Path::avx2:
      add_rates_avx2(k_n, g_n, rate, rows, col);
      break;
#endif
    default:
      for (index_t g = 0; g < g_n; ++g)
        add_rate_literal(rate[g], rows, k_n, col);
  }

  // G as a double whatever its sign: G = 0 gives 0 / 0 = NaN, a negative G
  // divides the empty sums and gives 0.  Past the filled row sums each term
  // is (w(k) * 0) / G, +-0 and no change to the total, but for an infinite
  // or NaN weight, or G = 0: the terms are summed up to the last of those.
  const double g_d = static_cast<double>(g_n);
  const index_t end =
      g_n == 0 ? k_n : end_of_nonfinite_weights(weight, rows.filled(), k_n);
  rows.reach(end);
  const double *row = rows.data();
  double total = 0.0;
  for (index_t k = 0; k < end; ++k) total += (weight[k] * row[k]) / g_d;
  *adjfactor = total;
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
    *adjfactor = tarvik::no_memory_nan();
}
