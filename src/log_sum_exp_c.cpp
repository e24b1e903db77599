/*
 *  log_sum_exp_c: log(sum(exp(elems[start + k * stride]))), k = 0 .. len - 1.
 *
 *  The strided form of log_sum_exp, for reducing one row of a column-major
 *  matrix (start = the row, stride = the number of rows) or any other
 *  arithmetic selection; a negative stride walks backwards and a zero stride
 *  repeats one element.  Same maximum, same shift, same order of additions as
 *  log_sum_exp, so on a gathered copy the two agree to the bit.
 *
 *  The element index is formed in 64 bits: start + k * stride exceeds int
 *  range for matrices the host can pass (the last class of the last case of
 *  an N x C matrix sits at N * C - 1).
 */
#include "tarvik_private.h"

double log_sum_exp_c(int start, int len, int stride, double *elems) {
  if (len <= 0) return -HUGE_VAL;
  using tarvik::index_t;
  const double *base = elems + static_cast<index_t>(start);
  const index_t step = stride;

  double m = base[0];
  for (index_t k = 1; k < len; ++k) {
    const double e = base[k * step];
    if (e > m) m = e;
  }
  const double shift = tarvik::lse_shift(m);
  double s = 0.0;
  for (index_t k = 0; k < len; ++k) s += std::exp(base[k * step] - shift);
  return std::log(s) + shift;
}
