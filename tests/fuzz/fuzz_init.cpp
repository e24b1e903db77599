// Start-up shared by every harness.  R's normal density answers its special
// cases with R's own constants R_NaN, R_PosInf and R_NegInf, which R sets
// when it starts; outside a running R they are 0.  Set them as R's start-up
// does, so that Rf_dnorm4 gives here what it gives inside R.
#include <cstdint>
#include <limits>

#include "oracle.h"

extern "C" {
extern double R_NaN, R_PosInf, R_NegInf, R_NaReal;
extern int R_NaInt;

int LLVMFuzzerInitialize(int *, char ***) {
  R_NaN = std::numeric_limits<double>::quiet_NaN();
  R_PosInf = std::numeric_limits<double>::infinity();
  R_NegInf = -std::numeric_limits<double>::infinity();
  R_NaReal = oracle::r_na();
  R_NaInt = std::numeric_limits<int>::min();
  return 0;
}
}
