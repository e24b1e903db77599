/*
 *  find_double_max: the largest of elems[0 .. len - 1].
 *
 *  The candidate is replaced only by a strictly greater element.  The
 *  comparison is ordered, so a NaN never replaces the candidate (NaNs after
 *  the first element are skipped; a NaN first element is kept), and of equal
 *  elements the first wins (max{-0, +0} is -0).
 *
 *  len <= 0 is outside the contract; the array is then left unread and the
 *  result is -inf, the maximum of nothing.
 */
#include "tarvik_private.h"

double find_double_max(int len, double *elems) {
  if (len <= 0) return -HUGE_VAL;
  return tarvik::first_max(elems, len, 1);
}
