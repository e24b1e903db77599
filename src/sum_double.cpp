/*
 *  sum_double: the sum of elems[0 .. len - 1].
 *
 *  A plain running sum in index order, starting from +0, so that the result
 *  is reproducible to the bit and an empty or all -0 run gives +0.
 */
#include "tarvik_private.h"

double sum_double(int len, double *elems) {
  double total = 0.0;
  for (int i = 0; i < len; ++i) total += elems[i];
  return total;
}
