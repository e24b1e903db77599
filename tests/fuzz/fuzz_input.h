// Fuzzer inputs: how a byte string decodes into counts and arrays of reals,
// the encoder the seed writer uses for the same format, heap arrays of exact
// size, and the checks the harnesses abort with.
//
// An input is read front to back as a stream of bytes.  When it runs out the
// stream starts again at its first byte, so a short input still fills a
// large array with varied values; an empty input reads as zeros.
//
// count   two bytes, little endian.  0xFFF0 and above stand for a negative
//         count (kNegativeCounts; a count of zero or less is an empty
//         dimension), anything else is taken modulo max + 1.  A wide count
//         reads the same way, except that a set top bit selects a count
//         from a second, larger range.
// value   a selector byte, then
//           0 .. 19   kSpecials[sel]; nothing more is read;
//          20 .. 39   kSpecials[next byte % 20] moved by the signed byte
//                     after it in ulps, to reach both sides of a threshold
//                     (exp(-rate) = DBL_MIN, the overflow edge, 0);
//          40 .. 79   the next 8 bytes as the bits of a double (any pattern:
//                     NaN payloads, subnormals, extreme exponents);
//          80 .. 255  a signed 16-bit integer times 2^e, e = (sel - 80) % 22
//                     - 12: moderate finite values on a fine grid, where the
//                     arithmetic is not dominated by overflow or underflow.
#ifndef TARVIK_FUZZ_INPUT_H
#define TARVIK_FUZZ_INPUT_H

#include <cfloat>
#include <climits>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "oracle.h"

namespace fuzz {

inline constexpr int kNumSpecials = 20;

// -log(DBL_MIN): above it exp(-rate) is subnormal, and comp_adjfactor
// changes method.  745.133...: the largest rate whose exp(-rate) is not 0.
inline constexpr double kRateNormalEdge = 708.39641853226410622;
inline constexpr double kRateZeroEdge = 745.13321910194110842;

inline double special(int i) {
  constexpr double inf = std::numeric_limits<double>::infinity();
  constexpr double tiny = std::numeric_limits<double>::denorm_min();
  const double table[kNumSpecials] = {+0.0,
                                      -0.0,
                                      inf,
                                      -inf,
                                      std::numeric_limits<double>::quiet_NaN(),
                                      0.0,  // R's NA_real_, filled in below
                                      DBL_MAX,
                                      -DBL_MAX,
                                      DBL_MIN,
                                      tiny,
                                      745.0,
                                      -745.0,
                                      800.0,
                                      -800.0,
                                      1.0,
                                      -1.0,
                                      kRateNormalEdge,
                                      kRateZeroEdge,
                                      0.5,
                                      -tiny};
  return i == 5 ? oracle::r_na() : table[i];
}

inline constexpr int kNegativeCounts[] = {-1, -2, INT_MIN, INT_MIN + 1};
inline constexpr unsigned kNegativeBase = 0xFFF0;

// v moved by n ulps (towards +inf for n > 0); non-finite values stay.
inline double step_ulps(double v, int n) {
  if (!std::isfinite(v)) return v;
  const double to = n > 0 ? HUGE_VAL : -HUGE_VAL;
  for (int k = 0; k < (n > 0 ? n : -n); ++k) v = std::nextafter(v, to);
  return v;
}

// An array of exactly n doubles from malloc (none for n <= 0), so that
// AddressSanitizer reports the first element read or written past the end.
class Doubles {
 public:
  explicit Doubles(std::int64_t n) : n_(n > 0 ? n : 0) {
    // malloc(0) still gives a distinct chunk, of no bytes, under ASan.
    p_ = static_cast<double *>(std::malloc(bytes()));
    if (p_ == nullptr && bytes() > 0) std::abort();
  }
  Doubles(const Doubles &o) : Doubles(o.n_) {
    if (n_ > 0) std::memcpy(p_, o.p_, bytes());
  }
  Doubles &operator=(const Doubles &) = delete;
  ~Doubles() { std::free(p_); }

  double *data() { return p_; }
  const double *data() const { return p_; }
  std::int64_t size() const { return n_; }
  double &operator[](std::int64_t i) { return p_[i]; }
  double operator[](std::int64_t i) const { return p_[i]; }
  void fill(double v) {
    for (std::int64_t i = 0; i < n_; ++i) p_[i] = v;
  }
  // Same bits everywhere, NaN payloads included: the array was not written.
  bool unchanged_from(const Doubles &o) const {
    return n_ == o.n_ && (n_ == 0 || std::memcmp(p_, o.p_, bytes()) == 0);
  }
  bool all_finite() const {
    for (std::int64_t i = 0; i < n_; ++i)
      if (!std::isfinite(p_[i])) return false;
    return true;
  }

 private:
  std::size_t bytes() const {
    return static_cast<std::size_t>(n_) * sizeof(double);
  }
  std::int64_t n_;
  double *p_;
};

// A count as an array length: counts of zero or less hold nothing.
inline std::int64_t extent(int count) { return count > 0 ? count : 0; }

class Input {
 public:
  Input(const std::uint8_t *data, std::size_t size) : d_(data), n_(size) {}

  std::uint8_t byte() {
    if (n_ == 0) return 0;
    if (pos_ == n_) pos_ = 0;
    return d_[pos_++];
  }
  unsigned u16() {
    const unsigned lo = byte();
    return lo | static_cast<unsigned>(byte()) << 8;
  }
  int count(int max) {
    const unsigned v = u16();
    if (v >= kNegativeBase) return kNegativeCounts[(v - kNegativeBase) % 4];
    return static_cast<int>(v % static_cast<unsigned>(max + 1));
  }
  // A count up to max, or, when the top bit of its 16 is set (and it is
  // not a negative count), one of long_first .. long_first + long_span - 1.
  int wide_count(int max, int long_first, int long_span) {
    const unsigned v = u16();
    if (v >= kNegativeBase) return kNegativeCounts[(v - kNegativeBase) % 4];
    if (v & 0x8000u)
      return long_first +
             static_cast<int>((v & 0x7FFFu) % static_cast<unsigned>(long_span));
    return static_cast<int>(v % static_cast<unsigned>(max + 1));
  }
  double value() {
    const unsigned sel = byte();
    if (sel < kNumSpecials) return special(static_cast<int>(sel));
    if (sel < 2 * kNumSpecials) {
      const int which = byte() % kNumSpecials;
      return step_ulps(special(which), static_cast<std::int8_t>(byte()));
    }
    if (sel < 80) {
      std::uint64_t bits = 0;
      for (int k = 0; k < 8; ++k)
        bits |= static_cast<std::uint64_t>(byte()) << (8 * k);
      double v;
      std::memcpy(&v, &bits, sizeof v);
      return v;
    }
    const auto m = static_cast<std::int16_t>(u16());
    return std::ldexp(static_cast<double>(m),
                      static_cast<int>((sel - 80) % 22) - 12);
  }
  // n values (none for n <= 0) into an array of exactly that size.
  Doubles values(std::int64_t n) {
    Doubles a(n);
    for (std::int64_t i = 0; i < a.size(); ++i) a[i] = value();
    return a;
  }

 private:
  const std::uint8_t *d_;
  std::size_t n_, pos_ = 0;
};

// The inverse of Input, for writing seeds: every value in the shortest form
// that decodes to exactly its bits.
class Output {
 public:
  Output &byte(unsigned b) {
    bytes_.push_back(static_cast<std::uint8_t>(b));
    return *this;
  }
  Output &u16(unsigned v) { return byte(v & 0xFF).byte(v >> 8); }
  Output &count(int c) {
    if (c >= 0) return u16(static_cast<unsigned>(c));
    for (unsigned k = 0; k < 4; ++k)
      if (kNegativeCounts[k] == c) return u16(kNegativeBase + k);
    return u16(kNegativeBase);  // any other negative count: -1
  }
  Output &wide_count(int c, int long_first) {
    if (c < long_first) return count(c);
    return u16(0x8000u + static_cast<unsigned>(c - long_first));
  }
  Output &value(double v) {
    for (int i = 0; i < kNumSpecials; ++i)
      if (oracle::bits_of(special(i)) == oracle::bits_of(v))
        return byte(static_cast<unsigned>(i));
    for (int e = -12; e <= 9; ++e) {
      const double m = std::ldexp(v, -e);
      if (m == std::trunc(m) && m >= -32768 && m <= 32767 &&
          oracle::bits_of(std::ldexp(m, e)) == oracle::bits_of(v) &&
          !(v == 0 && std::signbit(v)))
        return byte(80 + static_cast<unsigned>(e + 12))
            .u16(static_cast<unsigned>(static_cast<int>(m)) & 0xFFFF);
    }
    byte(40);
    const std::uint64_t bits = oracle::bits_of(v);
    for (int k = 0; k < 8; ++k) byte(static_cast<unsigned>(bits >> (8 * k)));
    return *this;
  }
  Output &values(const std::vector<double> &vs) {
    for (double v : vs) value(v);
    return *this;
  }
  const std::vector<std::uint8_t> &bytes() const { return bytes_; }

 private:
  std::vector<std::uint8_t> bytes_;
};

// A failed property: say which, with the values in hexadecimal so that the
// bits are visible, and trap so that libFuzzer keeps the input as a crash.
[[noreturn]] inline void fail(const char *what, const std::string &detail) {
  std::fprintf(stderr, "\n*** property failed: %s\n%s\n", what, detail.c_str());
  std::fflush(stderr);
  __builtin_trap();
}

inline std::string hex(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%a (%.17g)", v, v);
  return buf;
}

inline std::string hex(const Doubles &a, const char *name) {
  std::string s = std::string(name) + " =";
  for (std::int64_t i = 0; i < a.size(); ++i) s += "\n  " + hex(a[i]);
  return s + "\n";
}

}  // namespace fuzz

#define FUZZ_CHECK(cond, detail)                \
  do {                                          \
    if (!(cond)) ::fuzz::fail(#cond, (detail)); \
  } while (0)

#endif  // TARVIK_FUZZ_INPUT_H
