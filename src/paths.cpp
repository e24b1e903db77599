/*
 *  paths: which computation paths this build and this CPU can run.
 *
 *  The baseline vector path needs nothing beyond the platform's base
 *  instruction set; the AVX2 path needs a CPU with AVX2 and an operating
 *  system that saves the AVX registers, which __builtin_cpu_supports checks
 *  both.  The answer is asked for on every call rather than cached: the
 *  library keeps no state.
 */
#include "simd.h"
#include "tarvik_private.h"

namespace tarvik {

bool path_supported(Path path) {
  switch (path) {
    case Path::literal:
      return true;
    case Path::baseline:
#ifdef TARVIK_VECTOR
      return true;
#else
      return false;
#endif
    case Path::avx2:
#ifdef TARVIK_AVX2
      return __builtin_cpu_supports("avx2");
#else
      return false;
#endif
  }
  return false;
}

Path fastest_path() {
  if (path_supported(Path::avx2)) return Path::avx2;
  if (path_supported(Path::baseline)) return Path::baseline;
  return Path::literal;
}

}  // namespace tarvik
