/*
 *  Private helpers shared by the library's source files.  Nothing here is
 *  exported: the build hides every symbol that tarvik.h does not mark.
 */
#ifndef TARVIK_PRIVATE_H
#define TARVIK_PRIVATE_H

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "tarvik.h"

/* R's normal density, resolved from the running R process when the library
 * is loaded.  It is the only routine taken from R; declaring it here keeps
 * the rest of R's headers (and their macros) out of the library. */
extern "C" double Rf_dnorm4(double x, double mu, double sigma, int give_log);

/* A function compiled once and called, never inlined or cloned: see
 * pred_gau.cpp. */
#if defined(__clang__)
#define TARVIK_NOINLINE __attribute__((noinline))
#elif defined(__GNUC__) && __GNUC__ >= 8
#define TARVIK_NOINLINE __attribute__((noipa))
#elif defined(__GNUC__)
#define TARVIK_NOINLINE __attribute__((noinline, noclone))
#else
#define TARVIK_NOINLINE
#endif

namespace tarvik {

/* Every size and index is computed in 64 bits: C * S, N * C, P * C * S and
 * start + k * stride all overflow int for counts the host can pass. */
using index_t = std::int64_t;

/* The shift that keeps a log-sum-exp finite.  Shifting by the maximum m makes
 * the largest term exp(0) = 1, so nothing overflows.  When m is infinite the
 * shift would compute inf - inf = NaN; shifting by 0 instead lets the sum say
 * what it should: all -inf gives log(0) = -inf, a +inf term gives +inf, and a
 * NaN term still gives NaN.  For a finite m the shift is m itself, so those
 * results are those of the plain algorithm, bit for bit. */
inline double lse_shift(double m) { return std::isfinite(m) ? m : 0.0; }

/* Scratch storage of n elements of a trivial type T, owned for one scope and
 * released when it ends.  It comes from malloc, which reports failure by
 * returning null rather than by throwing: no exception may cross the .C
 * boundary.  A request of n <= 0, or whose byte count does not fit size_t,
 * gives no storage (ok() is false) in the same way. */
template <class T>
class Scratch {
 public:
  explicit Scratch(index_t n) {
    if (n > 0 && static_cast<std::uint64_t>(n) <= SIZE_MAX / sizeof(T)) {
      data_ = static_cast<T *>(
          std::malloc(static_cast<std::size_t>(n) * sizeof(T)));
    }
  }
  ~Scratch() { std::free(data_); }
  Scratch(const Scratch &) = delete;
  Scratch &operator=(const Scratch &) = delete;

  bool ok() const { return data_ != nullptr; }
  T *get() const { return data_; }

 private:
  T *data_ = nullptr;
};

/* Scratch of n doubles from malloc, null on failure (see Scratch). */
inline double *alloc_doubles(index_t n) {
  if (n <= 0) return nullptr;
  if (static_cast<std::uint64_t>(n) > SIZE_MAX / sizeof(double)) return nullptr;
  return static_cast<double *>(
      std::malloc(static_cast<std::size_t>(n) * sizeof(double)));
}

/* The value an entry point writes into every element of its output when its
 * scratch cannot be had.  It is a quiet NaN, as the output of a failed call
 * has always been, but with a payload of its own (the bytes of "tarvk"), so
 * the R side can tell a failed allocation from a NaN the data produced and
 * raise an error instead of returning it.  R's NA is a NaN with payload 1954
 * and arithmetic on finite inputs makes the default NaN, so neither can be
 * mistaken for it. */
constexpr std::uint64_t no_memory_bits = 0x7FF800746172766BULL;

inline double no_memory_nan() {
  double v;
  std::memcpy(&v, &no_memory_bits, sizeof v);
  return v;
}

/* The arguments of one pred_gau call, counts widened to 64 bits. */
struct GauProblem {
  index_t n, p, c, s;
  const double *x, *mu, *sigma, *log_prior;
  double *prob;
};

/* Class probabilities for cases first .. last - 1, one case at a time, with
 * every term taken from Rf_dnorm4.  log_dens holds C * S doubles. */
void pred_gau_cases(const GauProblem &g, index_t first, index_t last,
                    double *log_dens);

/* The ways pred_gau and comp_adjfactor can be computed, all with the same
 * results to the bit: the literal algorithm one term at a time, and vector
 * code for the instruction set every CPU of the platform has (baseline) or
 * for CPUs with AVX2.  See simd.h for where the vector paths exist. */
enum class Path { literal, baseline, avx2 };

/* Whether this build, on this CPU, can run the path.  The literal path runs
 * everywhere. */
bool path_supported(Path path);

/* The fastest supported path, chosen from the CPU's features on each call. */
Path fastest_path();

/* Whether Rf_dnorm4 of the running R computes, for a finite x and mu and a
 * finite sigma > 0, what the vector path computes in its place:
 * -((log(sqrt(2 pi)) + (0.5 z) z) + log(sigma)), z = (x - mu) / sigma,
 * rounded after every operation.  An R built to fuse multiply-adds would
 * not; pred_gau then takes the literal path. */
bool dnorm_is_unfused();

/* The whole of a pred_gau call with at least one case and one class, on the
 * given path (an unsupported one runs the literal path).  False when its
 * scratch cannot be had; nothing has then been written. */
bool pred_gau_run(const GauProblem &g, Path path);

/* The whole of a comp_adjfactor call with K >= 1 on the given path (an
 * unsupported one runs the literal path), into *adjfactor.  False when its
 * scratch cannot be had; *adjfactor is then left alone. */
bool comp_adjfactor_run(index_t k_n, index_t g_n, const double *weight,
                        const double *rate, Path path, double *adjfactor);

}  // namespace tarvik

#endif /* TARVIK_PRIVATE_H */
