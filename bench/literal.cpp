/*
 *  The literal algorithms, as a benchmark baseline: pred_gau with one
 *  Rf_dnorm4 call per term, and comp_adjfactor with its whole K x G table of
 *  Poisson probabilities, both from the reference implementations the native
 *  tests hold the library against.  Built into its own shared object at
 *  benchmark time and called through .C like the library's entry points.
 *
 *  The references keep their scratch in std::vector; an allocation failure
 *  is reported as NaN results, since no exception may cross .C.
 */
#include <cmath>
#include <new>

#include "oracle.h"

extern "C" {

void bench_literal_pred_gau(int *n_cases, int *n_features, int *n_classes,
                            int *n_draws, double *x, double *mu, double *sigma,
                            double *log_prior, double *prob) {
  try {
    oracle::pred_gau(*n_cases, *n_features, *n_classes, *n_draws, x, mu, sigma,
                     log_prior, prob);
  } catch (const std::bad_alloc &) {
    const long total = static_cast<long>(*n_cases) * *n_classes;
    for (long k = 0; k < total; ++k) prob[k] = NAN;
  }
}

void bench_literal_comp_adjfactor(int *n_counts, int *n_rates, double *weight,
                                  double *rate, double *adjfactor) {
  try {
    *adjfactor = oracle::comp_adjfactor(*n_counts, *n_rates, weight, rate);
  } catch (const std::bad_alloc &) {
    *adjfactor = NAN;
  }
}

}  // extern "C"
