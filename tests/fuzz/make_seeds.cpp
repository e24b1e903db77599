// Writes the seed corpus: a handful of inputs per harness, in the format of
// fuzz_input.h, covering the documented edge results, every special value, the
// empty and negative counts and the largest shapes.  `make fuzz-seeds` runs
// it; its output is committed under corpus/.
#include <filesystem>
#include <fstream>
#include <iostream>

#include "fuzz_input.h"

namespace {

using fuzz::Output;
using fuzz::special;

std::filesystem::path g_root;

void seed(const std::string &harness, const std::string &name,
          const Output &out) {
  const std::filesystem::path dir = g_root / harness;
  std::filesystem::create_directories(dir);
  std::ofstream f(dir / name, std::ios::binary);
  f.write(reinterpret_cast<const char *>(out.bytes().data()),
          static_cast<std::streamsize>(out.bytes().size()));
}

std::vector<double> all_edge_values() {
  std::vector<double> v;
  for (int i = 0; i < fuzz::kNumSpecials; ++i) v.push_back(special(i));
  return v;
}

// n moderate values on the decoder's grid, from a fixed linear congruential
// sequence: centre + spread * u, u in [-1, 1) in steps of 1/1024.
std::vector<double> grid(int n, double centre, double spread,
                         std::uint32_t seed_value) {
  std::vector<double> v;
  std::uint32_t s = seed_value;
  for (int i = 0; i < n; ++i) {
    s = s * 1664525u + 1013904223u;
    const double u =
        static_cast<double>(static_cast<int>(s >> 21) - 1024) / 1024.0;
    v.push_back(centre + spread * u);
  }
  return v;
}

Output kernel(int len, const std::vector<double> &values) {
  Output o;
  o.count(len).values(values);
  return o;
}

void kernels() {
  const double inf = HUGE_VAL, nan = NAN;
  const std::vector<std::pair<std::string, std::vector<double>>> common = {
      {"edge-values", all_edge_values()},
      {"long", grid(256, 0.0, 40.0, 1)},
  };
  for (const char *h : {"sum_double", "find_double_max", "log_sum_exp"}) {
    seed(h, "empty", kernel(0, {}));
    seed(h, "negative-count", kernel(INT_MIN, {}));
    for (const auto &[name, v] : common)
      seed(h, name, kernel(static_cast<int>(v.size()), v));
  }
  seed("sum_double", "order", kernel(4, {1e16, 1.0, 1.0, -1e16}));
  seed("sum_double", "minus-zero", kernel(1, {-0.0}));
  seed("sum_double", "inf-minus-inf", kernel(3, {inf, -inf, 1.0}));
  seed("find_double_max", "nan-first", kernel(2, {nan, 3.0}));
  seed("find_double_max", "nan-later", kernel(3, {1.0, nan, 3.0}));
  seed("find_double_max", "signed-zeros", kernel(2, {-0.0, 0.0}));
  seed("log_sum_exp", "no-overflow", kernel(2, {800.0, 800.0}));
  seed("log_sum_exp", "no-underflow", kernel(2, {-800.0, -800.0}));
  seed("log_sum_exp", "exact-shift", kernel(2, {-3e9, -3e9}));
  seed("log_sum_exp", "minus-inf", kernel(2, {-inf, -inf}));
  seed("log_sum_exp", "inf-and-nan", kernel(3, {inf, 1.0, nan}));
  seed("log_sum_exp", "dbl-max", kernel(3, {DBL_MAX, DBL_MAX, -DBL_MAX}));

  // log_sum_exp_c: count, stride + 8, spare elements, lead, then values (or,
  // for an empty selection, the u16 that makes start).
  auto strided = [](int len, int stride, int spare, int lead,
                    const std::vector<double> &v) {
    Output o;
    o.count(len).byte(stride + 8).byte(spare).byte(lead).values(v);
    return o;
  };
  seed("log_sum_exp_c", "row-forwards", strided(3, 2, 1, 1, {1, 2, 3}));
  seed("log_sum_exp_c", "row-backwards", strided(3, -2, 0, 0, {1, 2, 3}));
  seed("log_sum_exp_c", "repeated", strided(5, 0, 2, 1, {-1.5}));
  seed("log_sum_exp_c", "edge-values-backwards",
       strided(20, -8, 7, 3, all_edge_values()));
  seed("log_sum_exp_c", "long", strided(256, 8, 7, 7, grid(256, 0, 40, 2)));
  Output empty = strided(0, 3, 2, 1, {});
  empty.u16(0x8000);  // start far outside the array
  seed("log_sum_exp_c", "empty-far-start", empty);
  seed("log_sum_exp_c", "negative-count",
       strided(-1, -5, 0, 0, {}).u16(0xFFFF));
}

struct Gau {
  int n, p, c, s;
  std::vector<double> x, mu, sigma, log_prior;
};

Output gau(const Gau &g) {
  Output o;
  o.count(g.n).count(g.p).count(g.c).count(g.s);
  o.values(g.x).values(g.mu).values(g.sigma).values(g.log_prior);
  return o;
}

void pred_gau() {
  const double inf = HUGE_VAL;
  seed("pred_gau", "far-case", gau({1, 1, 2, 1, {0}, {40, 41}, {1}, {0, 0}}));
  seed("pred_gau", "no-features",
       gau({2, 0, 3, 2, {}, {}, {}, {std::log(0.2), std::log(0.3), 0}}));
  seed("pred_gau", "no-draws", gau({2, 2, 2, 0, {1, 2, 3, 4}, {}, {}, {0, 1}}));
  seed("pred_gau", "no-cases-negative",
       gau({INT_MIN, 3, -1, 2, {}, {}, {}, {}}));
  // x equal to mu with sigma 0: an infinite density in one draw.
  seed("pred_gau", "zero-sigma",
       gau({1, 1, 2, 2, {0.5}, {0.5, 1, 0.5, 2}, {0, 1}, {0, 0}}));
  // Log priors of 1e20: the scores' differences are lost in rounding, and
  // so is log(sum) in max + log(sum): the row is normalised by its sum.
  seed("pred_gau", "huge-prior",
       gau({1, 1, 2, 1, {0}, {0, 1}, {1}, {1e20, 1e20}}));
  // Cases far out where the classes share their means: equal scores of
  // -2e16, and scores of -1.25e15 that differ by 0.1 on feature 1.
  seed("pred_gau", "far-shared-means",
       gau({1, 1, 3, 1, {2e8}, {0, 0, 0}, {1}, {0, 0, 0}}));
  seed("pred_gau", "far-on-a-shared-feature",
       gau({1, 2, 2, 1, {0.3, 5e7}, {0, 0, 1, 0}, {1, 1}, {0, 0}}));
  seed("pred_gau", "minus-inf-prior",
       gau({2, 1, 3, 1, {0, 1}, {0, 1, 2}, {1}, {0, -inf, -inf}}));
  // Every special value somewhere in every array.
  const std::vector<double> sp = all_edge_values();
  auto take = [&](int n, int from) {
    std::vector<double> v;
    for (int i = 0; i < n; ++i) v.push_back(sp[(from + i) % sp.size()]);
    return v;
  };
  seed("pred_gau", "edge-values",
       gau({3, 2, 3, 2, take(6, 0), take(12, 6), take(4, 18), take(3, 2)}));
  // The largest shape, moderate values.
  const int m = 16;
  seed("pred_gau", "largest",
       gau({m, m, m, m, grid(m * m, 0, 3, 3), grid(m * m * m, 0, 3, 4),
            grid(m * m, 2, 1, 5), grid(m, 0, 2, 6)}));
}

Output adj(int k, const std::vector<double> &w, int g,
           const std::vector<double> &r) {
  Output o;
  o.wide_count(k, 700).count(g).values(w).values(r);
  return o;
}

std::vector<double> ramp(int n) {
  std::vector<double> v;
  for (int i = 0; i < n; ++i) v.push_back(i);
  return v;
}

void comp_adjfactor() {
  const double inf = HUGE_VAL;
  seed("comp_adjfactor", "one-count", adj(1, {1}, 2, {0, 1}));
  seed("comp_adjfactor", "three-counts", adj(3, {1, 2, 3}, 2, {0.5, 1.5}));
  seed("comp_adjfactor", "mean-of-rates", adj(60, ramp(60), 2, {2, 4}));
  seed("comp_adjfactor", "no-rates", adj(2, {1, 2}, 0, {}));
  seed("comp_adjfactor", "negative-counts", adj(-1, {}, INT_MIN, {}));
  seed("comp_adjfactor", "infinite-rate", adj(2, {1, 1}, 2, {inf, 1}));
  // Both sides of exp(-rate) = DBL_MIN and of exp(-rate) = 0.
  const double edge = fuzz::kRateNormalEdge, zero = fuzz::kRateZeroEdge;
  seed("comp_adjfactor", "rate-edges",
       adj(64, grid(64, 1, 1, 7), 8,
           {fuzz::step_ulps(edge, -1), edge, fuzz::step_ulps(edge, 1),
            fuzz::step_ulps(zero, -1), zero, fuzz::step_ulps(zero, 1), 800,
            1e300}));
  // Enough counts to pass the mode of every large rate.
  seed("comp_adjfactor", "large-rates-to-the-mode",
       adj(1339, std::vector<double>(1339, 1.0), 4, {2, 708.5, 745.2, 1000}));
  seed("comp_adjfactor", "edge-weights",
       adj(20, all_edge_values(), 3, {0.5, 3, 20}));
  // Many counts past where the terms of small rates end: a weight that is
  // NaN or infinite there still makes the result NaN, finite ones change
  // nothing.  An infinite rate among them is 0 at every count.
  std::vector<double> tail(1000, 1.0);
  tail[998] = HUGE_VAL;
  seed("comp_adjfactor", "nonfinite-weight-past-the-terms",
       adj(1000, tail, 3, {0.5, 7, 40}));
  seed("comp_adjfactor", "infinite-rates-many-counts",
       adj(900, ramp(900), 4, {inf, 12, inf, 709.5}));
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 2) {
    std::cerr << "usage: make_seeds CORPUS_DIR\n";
    return 2;
  }
  g_root = argv[1];
  kernels();
  pred_gau();
  comp_adjfactor();
  return 0;
}
