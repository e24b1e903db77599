/*
 *  pred_gau: class probabilities for new cases under a Gaussian classifier
 *  given as S equally weighted parameter draws.
 *
 *  In draw s, feature j of a case from class c is normal with mean
 *  mu(j, c, s) and standard deviation sigma(j, s), features independent.  For
 *  case i the probability of class c is w_c / sum_c' w_c' with
 *
 *      w_c = exp(log_prior[c]) * sum_s prod_j phi(x(i, j); mu(j, c, s),
 * sigma(j, s)).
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
 */
#include "tarvik_private.h"

namespace tarvik {

void pred_gau_cases(const GauProblem &g, index_t first, index_t last,
                    double *log_dens) {
  const index_t n = g.n, p = g.p, c_n = g.c, s_n = g.s;
  for (index_t i = first; i < last; ++i) {
    for (index_t c = 0; c < c_n; ++c) {
      double *ld = log_dens + c * s_n;
      for (index_t s = 0; s < s_n; ++s) {
        const double *mu = g.mu + c * p + s * p * c_n;
        const double *sigma = g.sigma + s * p;
        double acc = 0.0;
        for (index_t j = 0; j < p; ++j)
          acc += Rf_dnorm4(g.x[i + j * n], mu[j], sigma[j], 1);
        ld[s] = acc;
      }
      // Row i of prob holds the class scores until they are normalised.
      g.prob[i + c * n] =
          log_sum_exp(static_cast<int>(s_n), ld) + g.log_prior[c];
    }
    const double lse = log_sum_exp_c(static_cast<int>(i), static_cast<int>(c_n),
                                     static_cast<int>(n), g.prob);
    for (index_t c = 0; c < c_n; ++c) {
      double *pr = g.prob + i + c * n;
      *pr = std::exp(*pr - lse);
    }
  }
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

  double *log_dens = nullptr;
  if (s > 0) {
    log_dens = tarvik::alloc_doubles(c * s);
    if (log_dens == nullptr) {
      // Without scratch there is no result; say so in every element rather
      // than leave whatever the host put there.
      const index_t total = n * c;
      for (index_t k = 0; k < total; ++k) prob[k] = NAN;
      return;
    }
  }

  const tarvik::GauProblem g{n, p, c, s, x, mu, sigma, log_prior, prob};
  tarvik::pred_gau_cases(g, 0, n, log_dens);
  std::free(log_dens);
}
