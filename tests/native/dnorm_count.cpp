// Rf_dnorm4 for the test binary: counts the call in this thread, then
// returns what R's own routine (the next definition, in libR) returns.
#include "dnorm_count.h"

#include <dlfcn.h>

#include <cstdlib>

namespace {

using DnormFn = double (*)(double, double, double, int);

thread_local long n_calls = 0;

DnormFn r_dnorm() {
  static const DnormFn fn =
      reinterpret_cast<DnormFn>(dlsym(RTLD_NEXT, "Rf_dnorm4"));
  if (fn == nullptr) std::abort();  // no libR behind this binary
  return fn;
}

}  // namespace

extern "C" double Rf_dnorm4(double x, double mu, double sigma, int give_log) {
  ++n_calls;
  return r_dnorm()(x, mu, sigma, give_log);
}

namespace dnorm_count {

long calls() { return n_calls; }

}  // namespace dnorm_count
