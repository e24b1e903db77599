/*
 *  tarvik: class probabilities from posterior draws of a Gaussian classifier.
 *
 *  This header is the library's whole public surface: two host entry points,
 *  called from R through .C, and four numeric kernels for native callers.
 *
 *  Host entry points take every argument by pointer (counts first, then the
 *  input arrays, the output array last) and return nothing.  Kernels take
 *  their counts and indexes by value and the array last, and return a double.
 *  Arrays are column-major.  Nothing is validated: the caller guarantees that
 *  every array holds as many elements as its counts imply.
 */
#ifndef TARVIK_H
#define TARVIK_H

#if defined(_WIN32)
#define TARVIK_EXPORT __declspec(dllexport)
#elif defined(__GNUC__)
#define TARVIK_EXPORT __attribute__((visibility("default")))
#else
#define TARVIK_EXPORT
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Expectation of weight[k] over k = 0 .. *n_counts - 1 when k follows an equal
 * mixture of Poisson distributions with the *n_rates rates in rate[]. */
TARVIK_EXPORT void comp_adjfactor(int *n_counts, int *n_rates, double *weight,
                                  double *rate, double *adjfactor);

/* Largest of elems[0 .. len - 1]; NaN elements after the first are skipped. */
TARVIK_EXPORT double find_double_max(int len, double *elems);

/* log(sum(exp(elems[0 .. len - 1]))), shifted by the maximum. */
TARVIK_EXPORT double log_sum_exp(int len, double *elems);

/* log(sum(exp(elems[start + k * stride]))) over k = 0 .. len - 1. */
TARVIK_EXPORT double log_sum_exp_c(int start, int len, int stride,
                                   double *elems);

/* Class probabilities prob (N x C) for cases x (N x P) under a Gaussian model
 * given as S draws of class means mu (P x C x S) and standard deviations
 * sigma (P x S), with log prior weights log_prior (C). */
TARVIK_EXPORT void pred_gau(int *n_cases, int *n_features, int *n_classes,
                            int *n_draws, double *x, double *mu, double *sigma,
                            double *log_prior, double *prob);

/* Sum of elems[0 .. len - 1] in index order, from +0. */
TARVIK_EXPORT double sum_double(int len, double *elems);

#ifdef __cplusplus
}
#endif

#endif /* TARVIK_H */
