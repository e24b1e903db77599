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

/* The first maximum of elems[k * stride], k = 0 .. len - 1, len >= 1: the
 * candidate is replaced only by a strictly greater element, an ordered
 * comparison, so NaNs after the first element are skipped and of equal
 * elements the first wins. */
inline double first_max(const double *elems, index_t len, index_t stride) {
  double best = elems[0];
  for (index_t k = 1; k < len; ++k) {
    const double e = elems[k * stride];
    if (e > best) best = e;
  }
  return best;
}

/* The log-sum-exp of the library, log(sum(exp(e))), in three steps that the
 * vector path of pred_gau also takes one at a time: the shift from the
 * maximum, the terms added in order, and the log with the shift added back.
 *
 * The shift.  Shifting by the maximum m makes the largest term exp(0) = 1,
 * so nothing overflows and the sum is at least 1: its log loses nothing to
 * underflow either.  When m is infinite the shift would compute inf - inf =
 * NaN; shifting by 0 instead lets the sum say what it should: all -inf gives
 * log(0) = -inf, a +inf term gives +inf, and a NaN term still gives NaN. */
inline double lse_shift(double m) { return std::isfinite(m) ? m : 0.0; }

/* exp(d) for d < -750 is exactly 0: e^-750 is about 0.003 of the smallest
 * subnormal, far below the half of it that would round up. */
constexpr double kExpIsZero = -750.0;

/* The sum with the term of e added: exp(e - shift), left out when it is
 * exactly 0, since adding +0 to a sum of non-negative terms changes nothing
 * (a NaN difference is not below the bound and is added). */
inline double lse_add(double sum, double e, double shift) {
  const double d = e - shift;
  return d < kExpIsZero ? sum : sum + std::exp(d);
}

inline double lse_finish(double sum, double shift) {
  return std::log(sum) + shift;
}

/* log(sum(exp(elems[k * stride]))) over k = 0 .. len - 1; -inf when len <= 0
 * (the log of an empty sum), and the array is then left unread. */
inline double log_sum_exp_of(const double *elems, index_t len, index_t stride) {
  if (len <= 0) return -HUGE_VAL;
  const double shift = lse_shift(first_max(elems, len, stride));
  double sum = 0.0;
  for (index_t k = 0; k < len; ++k)
    sum = lse_add(sum, elems[k * stride], shift);
  return lse_finish(sum, shift);
}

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

/* The value an entry point writes into every element of its output when its
 * scratch cannot be had: a quiet NaN with a payload of its own (the bytes of
 * "tarvk"), so that the R side can tell a failed allocation from a NaN the
 * data produced and raise an error instead of returning it.  R's NA is a NaN
 * with payload 1954 and arithmetic on finite inputs makes the default NaN, so
 * neither can be mistaken for it. */
constexpr std::uint64_t no_memory_bits = 0x7FF800746172766BULL;

inline double no_memory_nan() {
  double v;
  std::memcpy(&v, &no_memory_bits, sizeof v);
  return v;
}

/* The arguments of one pred_gau call, counts widened to 64 bits and named
 * as on the R side. */
struct GauProblem {
  index_t n_cases, n_features, n_classes, n_draws;
  const double *x;          // n_cases x n_features
  const double *mu;         // n_features x n_classes x n_draws
  const double *sigma;      // n_features x n_draws
  const double *log_prior;  // n_classes
  double *prob;             // n_cases x n_classes
};

/* Class probabilities for cases first .. last - 1 by the literal algorithm,
 * one case at a time, every term taken from Rf_dnorm4.  log_dens holds
 * n_draws doubles: the draws' log densities of one (case, class) pair. */
void pred_gau_literal(const GauProblem &problem, index_t first, index_t last,
                      double *log_dens);

/* The ways pred_gau and comp_adjfactor can be computed, all with the same
 * results to the bit: the literal algorithm one term at a time, and vector
 * code for the instruction set every CPU of the platform has (baseline), for
 * CPUs with AVX2, or for CPUs with AVX-512 (pred_gau only: comp_adjfactor
 * runs its AVX2 code there).  See simd.h for where the vector paths
 * exist. */
enum class Path { literal, baseline, avx2, avx512 };

/* Whether this build, on this CPU, can run the path.  The literal path runs
 * everywhere. */
bool path_supported(Path path);

/* The fastest supported path, chosen from the CPU's features on each call. */
Path fastest_path();

/* Whether Rf_dnorm4 of the running R computes, for a finite x and mu and a
 * finite sigma > 0, what the vector path computes in its place:
 * -((log(sqrt(2 pi)) + (0.5 z) z) + log(sigma)), z = (x - mu) / sigma,
 * rounded after every operation.  An R built to fuse multiply-adds would
 * not. */
bool dnorm_is_unfused();

/* The entry points, for the path choice they share. */
enum class Entry { pred_gau, comp_adjfactor };

/* The path an entry point runs on: the fastest supported one, except that
 * pred_gau takes the literal path when R's normal density, whose terms its
 * vector path computes itself, does not round as that path does, and that
 * comp_adjfactor takes AVX2 where AVX-512 is the fastest. */
Path entry_path(Entry entry);

/* The blocks of cases a vector path of pred_gau computes at once: 8 cases,
 * or on the AVX-512 path 16, or AVX2's code in its place; `chosen` lets the
 * shape of the problem decide (see pred_gau_blocks). */
enum class Blocks { chosen, eight, sixteen, avx2 };

/* What the shape decides: on every path but AVX-512, 8 cases. */
Blocks pred_gau_blocks(const GauProblem &problem, Path path);

/* The whole of a pred_gau call with at least one case and one class, on the
 * given path (an unsupported one runs the literal path) in the given blocks
 * (other than eight only on the AVX-512 path; the others ignore it).  False
 * when its scratch cannot be had; nothing has then been written. */
bool pred_gau_run(const GauProblem &problem, Path path,
                  Blocks blocks = Blocks::chosen);

/* The whole of a comp_adjfactor call with K >= 1 on the given path (an
 * unsupported one runs the literal path), into *adjfactor.  False when its
 * scratch cannot be had; *adjfactor is then left alone. */
bool comp_adjfactor_run(index_t k_n, index_t g_n, const double *weight,
                        const double *rate, Path path, double *adjfactor);

}  // namespace tarvik

#endif /* TARVIK_PRIVATE_H */
