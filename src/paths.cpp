/*
 *  paths: which computation paths this build and this CPU can run.
 *
 *  The baseline vector path needs nothing beyond the platform's base
 *  instruction set; the AVX2 path needs a CPU with AVX2 and an operating
 *  system that saves the AVX registers, and the AVX-512 path a CPU with
 *  AVX-512F and DQ and an operating system that saves the 512-bit registers
 *  and the mask registers: __builtin_cpu_supports checks the CPU and the
 *  operating system both.  The answer is asked for on every call rather
 *  than cached: the library keeps no state.  pred_gau's vector path also
 *  needs R's normal density to round as it does, which a probe of known
 *  values tells.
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
    case Path::avx512:
#ifdef TARVIK_AVX512
      return __builtin_cpu_supports("avx512f") &&
             __builtin_cpu_supports("avx512dq");
#else
      return false;
#endif
  }
  return false;
}

Path fastest_path() {
  if (path_supported(Path::avx512)) return Path::avx512;
  if (path_supported(Path::avx2)) return Path::avx2;
  if (path_supported(Path::baseline)) return Path::baseline;
  return Path::literal;
}

bool dnorm_is_unfused() {
  // {x, mu, sigma, the log density rounded after each operation}; a fused
  // multiply-add of (0.5 z) z and log(sqrt(2 pi)) gives another double for
  // each.  The standard normal first, then means other than 0 and standard
  // deviations other than 1, whose subtraction, division and log(sigma) the
  // vector path computes too.
  static constexpr double probes[][4] = {
      {-0x1.aa1400cp+0, 0.0, 1.0, -0x1.26e96c255a7afp+1},
      {0x1.3d3d9a2p+2, 0.0, 1.0, -0x1.a689904e74c93p+3},
      {0x1.e2eb134p+1, 0.0, 1.0, -0x1.012674debafb5p+3},
      {-0x1.d0fead4p+0, 0.0, 1.0, -0x1.48c6d37aa30abp+1},
      {-0x1.654p-1, 0x1.8p+0, 0x1.8p-1, -0x1.3b2e426322dacp+2},
      {0x1.968p-2, -0x1.2p+1, 0x1.4p+1, -0x1.32a7d17472a5bp+1},
      {-0x1.69ep+0, 0x1.8p-2, 0x1.4p+0, -0x1.1537ab1223578p+1},
      {0x1.f918p+1, 0x1.8p+1, 0x1.3333333333333p-2, -0x1.2bfafa56b66f4p+2}};
  for (const auto &probe : probes)
    if (Rf_dnorm4(probe[0], probe[1], probe[2], 1) != probe[3]) return false;
  return true;
}

Path entry_path(Entry entry) {
  const Path path = fastest_path();
  if (entry == Entry::pred_gau && path != Path::literal && !dnorm_is_unfused())
    return Path::literal;
  // comp_adjfactor's terms are a recurrence along the counts, four rates at
  // a time: AVX2 already holds them, and it has no wider code.
  if (entry == Entry::comp_adjfactor && path == Path::avx512) return Path::avx2;
  return path;
}

}  // namespace tarvik
