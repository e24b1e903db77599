/*
 *  Vector types for the data-parallel paths of pred_gau and comp_adjfactor.
 *
 *  The vector paths must give the literal algorithm's results to the bit.
 *  IEEE addition, subtraction, multiplication and division are correctly
 *  rounded in vector registers exactly as in scalar ones, so a lane that does
 *  the scalar operations in the scalar order gets the scalar result.  What
 *  would break that is contraction: a compiler allowed to fuse a * b + c into
 *  one fused multiply-add (GCC is, by default, whenever the target has FMA:
 *  -march=native on most machines of the last decade) rounds once where the
 *  literal code rounds twice.  So wherever a vector path adds a product, the
 *  product goes through keep_rounded(), and the compiler cannot fuse it;
 *  everything else the vector paths compute is sums, differences and
 *  quotients, which are never contracted.
 *
 *  The vector paths exist on x86-64 with GCC or clang: the baseline one for
 *  the ISA the build targets (SSE2 at least), functions given target("avx2")
 *  for CPUs with AVX2, and functions given target("avx512f,avx512dq") for
 *  CPUs with AVX-512.  Other platforms and compilers take the literal path.
 *  AVX is left out on Windows, where the toolchain does not align the stack
 *  for 32- and 64-byte spills.
 */
#ifndef TARVIK_SIMD_H
#define TARVIK_SIMD_H

#if defined(__x86_64__) && defined(__GNUC__)
#define TARVIK_VECTOR 1
#if !defined(_WIN32)
#define TARVIK_AVX2 1
#define TARVIK_AVX512 1
#endif
#endif

#ifdef TARVIK_VECTOR

#include <cstring>

#define TARVIK_INLINE inline __attribute__((always_inline))
#define TARVIK_AVX2_FN __attribute__((target("avx2")))
#define TARVIK_AVX512_FN __attribute__((target("avx512f,avx512dq")))
/* Loops over the R registers of a block are unrolled so that the registers
 * stay registers. */
#if defined(__clang__)
#define TARVIK_UNROLL _Pragma("unroll")
#else
#define TARVIK_UNROLL _Pragma("GCC unroll 8")
#endif

namespace tarvik {

/* Two doubles (one SSE2 register), four (one AVX register) and eight (one
 * AVX-512 register).  They are
 * only ever local variables of inlined code, never passed or returned by an
 * out-of-line function, so their ABI never depends on the target. */
typedef double v2d __attribute__((vector_size(16)));
typedef double v4d __attribute__((vector_size(32)));
typedef double v8d __attribute__((vector_size(64)));

template <class V>
constexpr int lanes_of = static_cast<int>(sizeof(V) / sizeof(double));

/* Keeps a product as it stands, rounded, so that it cannot be fused with the
 * addition it feeds: an empty asm claims to change v in its register, which
 * the compiler cannot see into, and costs no instruction.  clang checks an
 * AVX register operand against the target of the function that holds the
 * asm, which for this template is not the AVX2 or AVX-512 function it ends
 * up in; so there the halves or quarters of a wide register go through the
 * asm as SSE registers.  GCC takes a 64-byte vector in "v", the class of
 * every register AVX-512 can name. */
TARVIK_INLINE void keep_rounded(v2d &v) { __asm__("" : "+x"(v)); }
TARVIK_INLINE void keep_rounded(v4d &v) {
#if defined(__clang__)
  v2d lo = __builtin_shufflevector(v, v, 0, 1);
  v2d hi = __builtin_shufflevector(v, v, 2, 3);
  __asm__("" : "+x"(lo), "+x"(hi));
  v = __builtin_shufflevector(lo, hi, 0, 1, 2, 3);
#else
  __asm__("" : "+x"(v));
#endif
}
TARVIK_INLINE void keep_rounded(v8d &v) {
#if defined(__clang__)
  v2d q0 = __builtin_shufflevector(v, v, 0, 1);
  v2d q1 = __builtin_shufflevector(v, v, 2, 3);
  v2d q2 = __builtin_shufflevector(v, v, 4, 5);
  v2d q3 = __builtin_shufflevector(v, v, 6, 7);
  __asm__("" : "+x"(q0), "+x"(q1), "+x"(q2), "+x"(q3));
  const v4d lo = __builtin_shufflevector(q0, q1, 0, 1, 2, 3);
  const v4d hi = __builtin_shufflevector(q2, q3, 0, 1, 2, 3);
  v = __builtin_shufflevector(lo, hi, 0, 1, 2, 3, 4, 5, 6, 7);
#else
  __asm__("" : "+v"(v));
#endif
}

/* Unaligned load and store; memcpy of a vector's size compiles to one move. */
template <class V>
TARVIK_INLINE void vload(V &v, const double *p) {
  std::memcpy(&v, p, sizeof v);
}
template <class V>
TARVIK_INLINE void vstore(double *p, const V &v) {
  std::memcpy(p, &v, sizeof v);
}

/* The first maximum rule of find_double_max, lane by lane: the candidate
 * becomes v only where v > m, an ordered comparison, so a NaN never replaces
 * the candidate and an equal value never does.  The selection is done on the
 * bits, so whatever is kept is kept exactly, NaN payloads included. */
template <class V>
TARVIK_INLINE void vmax_first(V &m, const V &v) {
  using M = decltype(v > m);
  const M gt = v > m;  // all ones where v > m
  M mb, vb;
  std::memcpy(&mb, &m, sizeof m);
  std::memcpy(&vb, &v, sizeof v);
  mb = (vb & gt) | (mb & ~gt);
  std::memcpy(&m, &mb, sizeof m);
}

}  // namespace tarvik

#endif /* TARVIK_VECTOR */

#endif /* TARVIK_SIMD_H */
