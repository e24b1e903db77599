/*
 *  log_sum_exp: log(sum(exp(elems[i]))) over i = 0 .. len - 1.
 *
 *  Every term is shifted by the exact maximum m, so the largest is exp(0) = 1:
 *  no term overflows, and the sum is at least 1 whenever m is finite, so its
 *  logarithm loses nothing to underflow either ({-800, -800} gives
 *  -800 + log 2, not -inf).  The logarithm is taken first and m added after.
 *
 *  An empty run is the log of an empty sum, -inf.  An infinite maximum is not
 *  used as the shift (see lse_shift): all -inf gives -inf, a +inf element
 *  gives +inf, and any NaN element gives NaN.  The algorithm is the library's
 *  one log-sum-exp, log_sum_exp_of in tarvik_private.h.
 */
#include "tarvik_private.h"

double log_sum_exp(int len, double *elems) {
  return tarvik::log_sum_exp_of(elems, len, 1);
}
