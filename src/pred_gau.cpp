/*
 *  pred_gau: class probabilities for new cases under a Gaussian classifier
 *  given as S equally weighted parameter draws.
 *
 *  In draw s, feature j of a case from class c is normal with mean
 *  mu(j, c, s) and standard deviation sigma(j, s), features independent.  For
 *  case i the probability of class c is w_c / sum_c' w_c' with
 *
 *      w_c = exp(log_prior[c])
 *            * sum_s prod_j phi(x(i, j); mu(j, c, s), sigma(j, s)).
 *
 *  Densities of many features easily underflow (a case 40 standard deviations
 *  from every class has density exp(-800) = 0 in double precision), so all
 *  of it stays on the log scale: the log densities of the P features are
 *  summed per draw, the draws of a class are combined with log_sum_exp, the
 *  class's log prior is added, and the scores of a case are normalised with
 *  log_sum_exp_c across its row of prob before the one exp at the end.  The
 *  1/S of the draw average is the same for every class and cancels there.
 *
 *  Loops nest case, class, draw, feature, and every accumulation runs in that
 *  index order, so the result is reproducible to the bit.
 *
 *  The literal algorithm takes every term from Rf_dnorm4.  For a finite x and
 *  mu and a finite sigma > 0 that routine returns
 *
 *      -((log(sqrt(2 pi)) + (0.5 z) z) + log(sigma)),   z = |x - mu| / sigma,
 *
 *  rounded after every operation (-inf when z overflows or is at least
 *  2 sqrt(DBL_MAX), which the same expression gives too, since then
 *  (0.5 z) z is +inf).  The sign of z does not change (0.5 z) z, so no
 *  absolute value is needed.  The vector path evaluates exactly that, in that
 *  order, for a block of consecutive cases at once: x is column-major, so a
 *  feature's values for the block are contiguous, and each lane accumulates
 *  its own case's terms in feature order from 0, as the literal loop does.
 *  log(sigma) depends on the feature and the draw only and is computed once
 *  per call.  A block whose x holds a non-finite value, or a draw whose mu or
 *  sigma holds one (or a sigma <= 0), takes every term of that block and draw
 *  from Rf_dnorm4 itself.  The log-sum-exp over draws is the one of
 *  log_sum_exp, operation for operation, except that a term whose shifted
 *  value is below -750 is not added: exp of it is exactly 0, and adding +0 to
 *  a sum of non-negative terms changes nothing.
 */
#include "simd.h"
#include "tarvik_private.h"

namespace tarvik {
namespace {

/* The three steps of the literal algorithm, each compiled once and called by
 * both paths.  Where two different NaNs meet (an NA in x and a NaN in mu,
 * say), which payload the result keeps depends on the operand order the
 * compiler picked; with one copy of the code the paths keep the same one,
 * and R, which tells NA from NaN by the payload, sees the same result. */

/* The log density of one case under one draw of one class: Rf_dnorm4 of
 * each feature, x[j * stride] against mu[j] and sd[j], added in feature
 * order from 0. */
TARVIK_NOINLINE double draw_log_density(const double *x, index_t stride,
                                        const double *mu, const double *sd,
                                        index_t p) {
  double acc = 0.0;
  for (index_t j = 0; j < p; ++j) acc += Rf_dnorm4(x[j * stride], mu[j], sd[j], 1);
  return acc;
}

/* A class's score from its S draw log densities: log-sum-exp, then the log
 * prior added. */
TARVIK_NOINLINE double class_score(index_t s_n, double *ld, double log_prior) {
  return log_sum_exp(static_cast<int>(s_n), ld) + log_prior;
}

/* Turns row i of prob from class scores into probabilities. */
TARVIK_NOINLINE void normalise_row(const GauProblem &g, index_t i) {
  const double lse = log_sum_exp_c(static_cast<int>(i), static_cast<int>(g.c),
                                   static_cast<int>(g.n), g.prob);
  for (index_t c = 0; c < g.c; ++c) {
    double *pr = g.prob + i + c * g.n;
    *pr = std::exp(*pr - lse);
  }
}

}  // namespace

void pred_gau_cases(const GauProblem &g, index_t first, index_t last,
                    double *log_dens) {
  const index_t n = g.n, p = g.p, c_n = g.c, s_n = g.s;
  for (index_t i = first; i < last; ++i) {
    for (index_t c = 0; c < c_n; ++c) {
      double *ld = log_dens + c * s_n;
      for (index_t s = 0; s < s_n; ++s)
        ld[s] = draw_log_density(g.x + i, n, g.mu + c * p + s * p * c_n,
                                 g.sigma + s * p, p);
      // Row i of prob holds the class scores until they are normalised.
      g.prob[i + c * n] = class_score(s_n, ld, g.log_prior[c]);
    }
    normalise_row(g, i);
  }
}

#ifdef TARVIK_VECTOR
namespace {

constexpr double kLnSqrt2Pi =
    0.918938533204672741780329736406;  // log(sqrt(2 pi)), as R has it

/* exp(d) for d < -750 is exactly 0: e^-750 is about 0.003 of the smallest
 * subnormal, far below the half of it that would round up. */
constexpr double kExpIsZero = -750.0;

/* The class scores of one (block, class) pair whose S log densities per
 * case are all in, while its exps are being done: the log-sum-exp of
 * log_sum_exp, per lane, operation for operation, with the terms added in
 * draw order. */
template <int B>
struct PendingScores {
  const double *ld = nullptr;  // S * B log densities, lane fastest
  double shift[B], sum[B];
  int lanes = 0;  // 0 when nothing is pending
  index_t i0 = 0, c = 0;

  /* Adds term s of lane l: exp(ld - shift), unless that is exactly 0. */
  TARVIK_INLINE void add(index_t s, int l) {
    const double d = ld[s * B + l] - shift[l];
    if (!(d < kExpIsZero)) sum[l] += std::exp(d);
  }
};

/* Log densities of the block's B = R * W cases under one draw of one class,
 * into out[0 .. B - 1].  xb holds the block's x feature by feature, B values
 * each; mu, sd and log_sd the draw's P values.  Every value is finite and
 * every sd > 0. */
template <class V, int R>
TARVIK_INLINE void block_log_density(const double *xb, const double *mu,
                                     const double *sd, const double *log_sd,
                                     index_t p, double *out) {
  constexpr int W = lanes_of<V>;
  V acc[R];
  TARVIK_UNROLL for (int r = 0; r < R; ++r) acc[r] = V{};
  for (index_t j = 0; j < p; ++j) {
    const double m = mu[j], s = sd[j], l = log_sd[j];
    const double *xj = xb + j * (R * W);
    TARVIK_UNROLL for (int r = 0; r < R; ++r) {
      V xv;
      vload(xv, xj + r * W);
      const V z = (xv - m) / s;
      // acc + (-t) is acc - t, to the bit.
      acc[r] = acc[r] - ((kLnSqrt2Pi + (0.5 * z) * z) + l);
    }
  }
  TARVIK_UNROLL for (int r = 0; r < R; ++r) vstore(out + r * W, acc[r]);
}

/* Scratch of the vector path, in doubles, or -1 when it cannot be sized:
 * log sd (P * S), the finite-draw flags (C * S), the block's x (P * B),
 * two tables of log densities under one class (S * B each) and one case's
 * (S). */
index_t vector_scratch_size(const GauProblem &g, index_t b) {
  const std::uint64_t p = g.p, c = g.c, s = g.s, ub = b;
  const std::uint64_t total = p * s + c * s + p * ub + (2 * ub + 1) * s;
  return total <= (std::uint64_t{1} << 60) ? static_cast<index_t>(total) : -1;
}

/* pred_gau on vectors of type V, R of them per block of cases, for S >= 1.
 *
 * The (block, class) pairs are a pipeline of two stages: while the log
 * densities of one pair are computed draw by draw, the exps of the pair
 * before it are done, draw by draw too, so that the processor can run the
 * scalar exps alongside the vector divisions rather than after them.  Each
 * case still gets its terms added in feature order, its draws combined in
 * draw order and its classes scored before they are normalised, all as in
 * the literal loop. */
template <class V, int R>
TARVIK_INLINE void pred_gau_blocks(const GauProblem &g, double *scratch) {
  constexpr int W = lanes_of<V>, B = R * W;
  const index_t n = g.n, p = g.p, c_n = g.c, s_n = g.s;
  double *log_sd = scratch;
  double *draw_ok = log_sd + p * s_n;
  double *xb = draw_ok + c_n * s_n;
  double *tables[2] = {xb + p * B, xb + p * B + s_n * B};
  double *lane_ld = tables[1] + s_n * B;

  // Draw (c, s) is finite when its P means and P sds are, and every sd > 0.
  for (index_t s = 0; s < s_n; ++s) {
    const double *sd = g.sigma + s * p;
    bool sd_ok = true;
    for (index_t j = 0; j < p; ++j) {
      const bool ok = std::isfinite(sd[j]) && sd[j] > 0.0;
      log_sd[j + s * p] = ok ? std::log(sd[j]) : 0.0;
      sd_ok = sd_ok && ok;
    }
    for (index_t c = 0; c < c_n; ++c) {
      const double *mu = g.mu + c * p + s * p * c_n;
      bool ok = sd_ok;
      for (index_t j = 0; j < p && ok; ++j) ok = std::isfinite(mu[j]);
      draw_ok[c * s_n + s] = ok ? 1.0 : 0.0;
    }
  }

  PendingScores<B> pend;
  // Scores the pending pair; after a block's last class, normalises the
  // block's rows.
  // A NaN score is made again by class_score from a copy of the lane's log
  // densities, for its payload to be the literal path's.
  auto finish = [&]() {
    for (int l = 0; l < pend.lanes; ++l) {
      double score =
          (std::log(pend.sum[l]) + pend.shift[l]) + g.log_prior[pend.c];
      if (std::isnan(score)) {
        for (index_t s = 0; s < s_n; ++s) lane_ld[s] = pend.ld[s * B + l];
        score = class_score(s_n, lane_ld, g.log_prior[pend.c]);
      }
      g.prob[pend.i0 + l + pend.c * n] = score;
    }
    if (pend.c == c_n - 1)
      for (int l = 0; l < pend.lanes; ++l) normalise_row(g, pend.i0 + l);
    pend.lanes = 0;
  };

  int table = 0;
  for (index_t i0 = 0; i0 < n; i0 += B) {
    const int lanes = n - i0 < B ? static_cast<int>(n - i0) : B;
    // The block's x, padded with zeros past the last case.
    bool x_ok = true;
    for (index_t j = 0; j < p; ++j) {
      const double *xc = g.x + i0 + j * n;
      double *xr = xb + j * B;
      for (int l = 0; l < lanes; ++l) {
        xr[l] = xc[l];
        x_ok = x_ok && std::isfinite(xc[l]);
      }
      for (int l = lanes; l < B; ++l) xr[l] = 0.0;
    }

    for (index_t c = 0; c < c_n; ++c) {
      double *ld = tables[table];
      table ^= 1;
      V mx[R];  // set by draw 0: S >= 1
      TARVIK_UNROLL for (int r = 0; r < R; ++r) mx[r] = V{};
      for (index_t s = 0; s < s_n; ++s) {
        const double *mu = g.mu + c * p + s * p * c_n;
        const double *sd = g.sigma + s * p;
        double *out = ld + s * B;
        if (x_ok && draw_ok[c * s_n + s] != 0.0) {
          block_log_density<V, R>(xb, mu, sd, log_sd + s * p, p, out);
        } else {
          for (int l = 0; l < lanes; ++l)
            out[l] = draw_log_density(xb + l, B, mu, sd, p);
          for (int l = lanes; l < B; ++l) out[l] = 0.0;
        }
        for (int l = 0; l < pend.lanes; ++l) pend.add(s, l);
        // Each case's maximum over the draws so far, all lanes at once.
        TARVIK_UNROLL for (int r = 0; r < R; ++r) {
          V v;
          vload(v, out + r * W);
          if (s == 0)
            mx[r] = v;
          else
            vmax_first(mx[r], v);
        }
      }
      if (pend.lanes > 0) finish();

      double m[B];
      TARVIK_UNROLL for (int r = 0; r < R; ++r) vstore(m + r * W, mx[r]);
      pend.ld = ld;
      pend.lanes = lanes;
      pend.i0 = i0;
      pend.c = c;
      for (int l = 0; l < B; ++l) {
        pend.shift[l] = lse_shift(m[l]);
        pend.sum[l] = 0.0;
      }
    }
  }
  for (index_t s = 0; s < s_n; ++s)
    for (int l = 0; l < pend.lanes; ++l) pend.add(s, l);
  finish();
}

constexpr int kBaselineRegs = 4;  // blocks of 8 cases in SSE2 registers
constexpr int kAvx2Regs = 2;      // blocks of 8 cases in AVX registers

void pred_gau_baseline(const GauProblem &g, double *scratch) {
  pred_gau_blocks<v2d, kBaselineRegs>(g, scratch);
}

#ifdef TARVIK_AVX2
TARVIK_AVX2_FN void pred_gau_avx2(const GauProblem &g, double *scratch) {
  pred_gau_blocks<v4d, kAvx2Regs>(g, scratch);
}
#endif

}  // namespace
#endif /* TARVIK_VECTOR */

bool dnorm_is_unfused() {
  // x with mu = 0, sigma = 1, and the log density rounded after each
  // operation; a fused multiply-add gives the next double instead.
  static constexpr double probes[][2] = {
      {-0x1.aa1400cp+0, -0x1.26e96c255a7afp+1},
      {0x1.3d3d9a2p+2, -0x1.a689904e74c93p+3},
      {0x1.e2eb134p+1, -0x1.012674debafb5p+3},
      {-0x1.d0fead4p+0, -0x1.48c6d37aa30abp+1}};
  for (const auto &probe : probes)
    if (Rf_dnorm4(probe[0], 0.0, 1.0, 1) != probe[1]) return false;
  return true;
}

bool pred_gau_run(const GauProblem &g, Path path) {
#ifdef TARVIK_VECTOR
  if (path != Path::literal && g.s > 0 && path_supported(path)) {
    const index_t b = path == Path::avx2 ? 4 * kAvx2Regs : 2 * kBaselineRegs;
    double *scratch = alloc_doubles(vector_scratch_size(g, b));
    if (scratch != nullptr) {
#ifdef TARVIK_AVX2
      if (path == Path::avx2)
        pred_gau_avx2(g, scratch);
      else
#endif
        pred_gau_baseline(g, scratch);
      std::free(scratch);
      return true;
    }
    // The literal path needs less scratch; it may still be had.
  }
#endif
  double *log_dens = nullptr;
  if (g.s > 0) {
    log_dens = alloc_doubles(g.c * g.s);
    if (log_dens == nullptr) return false;
  }
  pred_gau_cases(g, 0, g.n, log_dens);
  std::free(log_dens);
  return true;
}

}  // namespace tarvik

void pred_gau(int *n_cases, int *n_features, int *n_classes, int *n_draws,
              double *x, double *mu, double *sigma, double *log_prior,
              double *prob) {
  using tarvik::index_t;
  const index_t n = *n_cases, c = *n_classes;
  // No cases or no classes: prob has no elements, nothing is read or written.
  if (n <= 0 || c <= 0) return;
  const index_t p = *n_features > 0 ? *n_features : 0;
  const index_t s = *n_draws > 0 ? *n_draws : 0;

  const tarvik::GauProblem g{n, p, c, s, x, mu, sigma, log_prior, prob};
  tarvik::Path path = tarvik::fastest_path();
  if (path != tarvik::Path::literal && !tarvik::dnorm_is_unfused())
    path = tarvik::Path::literal;
  if (!tarvik::pred_gau_run(g, path)) {
    // Without scratch there is no result; say so in every element rather
    // than leave whatever the host put there.
    const index_t total = n * c;
    for (index_t k = 0; k < total; ++k) prob[k] = NAN;
  }
}
