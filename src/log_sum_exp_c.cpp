/*
 *  log_sum_exp_c: log(sum(exp(elems[start + k * stride]))), k = 0 .. len - 1.
 *
 *  The strided form of log_sum_exp, for reducing one row of a column-major
 *  matrix (start = the row, stride = the number of rows) or any other
 *  arithmetic selection; a negative stride walks backwards and a zero stride
 *  repeats one element.  It is the same algorithm (log_sum_exp_of in
 *  tarvik_private.h), so on a gathered copy the two agree to the bit.
 *
 *  The element index is formed in 64 bits: start + k * stride exceeds int
 *  range for matrices the host can pass (the last class of the last case of
 *  an N x C matrix sits at N * C - 1).  An empty run leaves elems unread.
 */
#include "tarvik_private.h"

double log_sum_exp_c(int start, int len, int stride, double *elems) {
  if (len <= 0) return -HUGE_VAL;
  return tarvik::log_sum_exp_of(elems + static_cast<tarvik::index_t>(start),
                                len, stride);
}
