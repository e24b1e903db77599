// Google Benchmark of the compiled paths.
//
// pred_gau: the literal path (every term from Rf_dnorm4), the baseline and
// AVX2 vector paths, the path a call through the entry point takes
// ("chosen"), and the machine's bound for them: the same tiles of cases
// doing nothing but the vector subtract, divide, square and accumulate over
// the same N * P * C * S terms, plus one std::exp per (case, class, draw).
// At three shapes, then against the number of draws and against the number
// of features.  comp_adjfactor: the K x G table algorithm of the
// definition, the library's literal path (one rate at a time, O(K) scratch)
// and the vector paths, and each path at K = 1e5 against the K where the
// rates' terms end.
//
// Each benchmark is repeated and its median kept; a summary at the end gives
// ns per term and the ratios.  Run it with `make bench-native`.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "oracle.h"
#include "simd.h"
#include "tarvik_private.h"

extern "C" {
extern double R_NaN, R_PosInf, R_NegInf, R_NaReal;
}

namespace {

using tarvik::GauProblem;
using tarvik::index_t;
using tarvik::Path;

struct Shape {
  int n, p, c, s;
  double terms() const { return static_cast<double>(n) * p * c * s; }
  std::string label() const {
    return std::to_string(n) + "," + std::to_string(p) + "," +
           std::to_string(c) + "," + std::to_string(s);
  }
};
const Shape kShapes[] = {
    {500, 20, 4, 400}, {2000, 2, 3, 1000}, {200, 200, 10, 100}};

// ns per term against the number of draws, and against the number of
// features, on the vector paths.
const int kDrawCounts[] = {100, 200, 500, 1000, 2000, 4000, 10000};
Shape draw_sweep(int s) { return {200, 20, 4, s}; }
const int kFeatureCounts[] = {1, 2, 5, 10, 20, 50, 100, 200, 500};
Shape feature_sweep(int p) { return {1000, p, 3, 200}; }

// Equal work from many cases and few draws to few cases and many draws:
// (N, S) = (20000, 200), (400, 1e4) and (40, 1e5) at P = 20 and C = 4, and
// the same at other P and C with N * S scaled by f = min(1, 80 / (P C)),
// (20000 f, 200), (400, 1e4 f), (40, 1e5 f): no more than 3.2e8 terms a
// call, and at the last shape a mu of 64 MB or more.
struct FeaturesClasses {
  int p, c;
};
const FeaturesClasses kEqualPc[] = {{20, 4},  {2, 4},  {5, 4},   {50, 4},
                                    {200, 4}, {20, 2}, {20, 10}, {20, 50}};
constexpr int kEqualShapes = 3;
Shape equal_work(FeaturesClasses pc, int which) {
  const double f = std::min(1.0, 80.0 / (pc.p * pc.c));
  const int n[] = {static_cast<int>(20000 * f + 0.5), 400, 40};
  const int s[] = {200, static_cast<int>(1e4 * f + 0.5),
                   static_cast<int>(1e5 * f + 0.5)};
  return {n[which], pc.p, pc.c, s[which]};
}

// A job with a 15 MB mu, for running many copies at once (see README).
const Shape kLoadShape = {200, 20, 4, 24000};

// Standard normal cases and means, sds around 1, equal priors.
struct Model {
  Shape shape;
  std::vector<double> x, mu, sigma, log_prior, prob;
  explicit Model(Shape sh) : shape(sh) {
    std::mt19937_64 rng(20240601);
    std::normal_distribution<double> z(0.0, 1.0);
    x.resize(static_cast<std::size_t>(sh.n) * sh.p);
    mu.resize(static_cast<std::size_t>(sh.p) * sh.c * sh.s);
    sigma.resize(static_cast<std::size_t>(sh.p) * sh.s);
    log_prior.assign(sh.c, -std::log(static_cast<double>(sh.c)));
    prob.resize(static_cast<std::size_t>(sh.n) * sh.c);
    for (double &v : x) v = z(rng);
    for (double &v : mu) v = z(rng);
    for (double &v : sigma) v = std::exp(0.3 * z(rng));
  }
  GauProblem problem() {
    return GauProblem{shape.n,      shape.p,          shape.c,
                      shape.s,      x.data(),         mu.data(),
                      sigma.data(), log_prior.data(), prob.data()};
  }
};

// The bound: the vector path's loops with only the subtract, divide, square
// and accumulate per term and the exp per (case, class, draw) left in, cut
// into tiles of blocks and chunks of draws as the library cuts them, so
// that it reads memory as the library does.  8 cases per block, in R
// registers of type V.
constexpr int kBoundTileBlocks = 16, kBoundChunkValues = 512;

template <class V>
TARVIK_INLINE double bound_blocks(const GauProblem &problem, double *xt,
                                  double *ld) {
  constexpr int W = tarvik::lanes_of<V>, B = 8, R = B / W;
  const index_t n = problem.n_cases, p = problem.n_features,
                c_n = problem.n_classes, s_n = problem.n_draws;
  const index_t chunk =
      std::max<index_t>(1, std::min<index_t>(s_n, kBoundChunkValues / p));
  const index_t tile = kBoundTileBlocks;
  double total = 0.0;
  for (index_t first = 0; first < n; first += tile * B) {
    const index_t cases = std::min<index_t>(n - first, tile * B);
    const index_t blocks = (cases + B - 1) / B;
    for (index_t b = 0; b < blocks; ++b)
      for (index_t j = 0; j < p; ++j)
        for (int l = 0; l < B; ++l) {
          const index_t i = b * B + l;
          xt[(b * p + j) * B + l] =
              i < cases ? problem.x[first + i + j * n] : 0.0;
        }
    for (index_t c = 0; c < c_n; ++c) {
      for (index_t s0 = 0; s0 < s_n; s0 += chunk) {
        const index_t s1 = std::min(s_n, s0 + chunk);
        for (index_t b = 0; b < blocks; ++b)
          for (index_t s = s0; s < s1; ++s) {
            const double *mu = problem.mu + (c + s * c_n) * p;
            const double *sd = problem.sigma + s * p;
            V acc[R];
            TARVIK_UNROLL for (int r = 0; r < R; ++r) acc[r] = V{};
            for (index_t j = 0; j < p; ++j) {
              const double m = mu[j], d = sd[j];
              TARVIK_UNROLL for (int r = 0; r < R; ++r) {
                V xv;
                tarvik::vload(xv, xt + (b * p + j) * B + r * W);
                const V q = (xv - m) / d;
                acc[r] += q * q;
              }
            }
            TARVIK_UNROLL for (int r = 0; r < R; ++r)
                tarvik::vstore(ld + (b * s_n + s) * B + r * W, acc[r]);
          }
      }
      for (index_t k = 0; k < cases; ++k) {
        const double *lk = ld + (k / B) * s_n * B + k % B;
        double sum = 0.0;
        for (index_t s = 0; s < s_n; ++s) sum += std::exp(lk[0] - lk[s * B]);
        total += sum;
      }
    }
  }
  return total;
}

double bound_baseline(const GauProblem &problem, double *xb, double *ld) {
  return bound_blocks<tarvik::v2d>(problem, xb, ld);
}
TARVIK_AVX2_FN double bound_avx2(const GauProblem &problem, double *xb,
                                 double *ld) {
  return bound_blocks<tarvik::v4d>(problem, xb, ld);
}
#ifdef TARVIK_AVX512
TARVIK_AVX512_FN double bound_avx512(const GauProblem &problem, double *xb,
                                     double *ld) {
  return bound_blocks<tarvik::v8d>(problem, xb, ld);
}
#endif

// The vector paths this build has.
std::vector<Path> vector_paths() {
  return {Path::baseline, Path::avx2
#ifdef TARVIK_AVX512
          ,
          Path::avx512
#endif
  };
}

const char *path_name(Path path) {
  switch (path) {
    case Path::literal:
      return "literal";
    case Path::baseline:
      return "baseline";
    case Path::avx2:
      return "avx2";
#ifdef TARVIK_AVX512
    case Path::avx512:
      return "avx512";
#endif
  }
  return "?";
}

void bm_pred_gau(benchmark::State &state, Shape shape, Path path) {
  if (!tarvik::path_supported(path)) {
    state.SkipWithError("path not supported on this CPU");
    return;
  }
  Model m(shape);
  const GauProblem problem = m.problem();
  for (auto _ : state) {
    tarvik::pred_gau_run(problem, path);
    benchmark::DoNotOptimize(m.prob.data());
    benchmark::ClobberMemory();
  }
}

// What a call through the public entry point runs: the path entry_path()
// picks.
void bm_pred_gau_chosen(benchmark::State &state, Shape shape) {
  Model m(shape);
  const GauProblem problem = m.problem();
  const Path path = tarvik::entry_path(tarvik::Entry::pred_gau);
  for (auto _ : state) {
    tarvik::pred_gau_run(problem, path);
    benchmark::DoNotOptimize(m.prob.data());
    benchmark::ClobberMemory();
  }
}

void bm_bound(benchmark::State &state, Shape shape, Path path) {
  if (!tarvik::path_supported(path)) {
    state.SkipWithError("path not supported on this CPU");
    return;
  }
  Model m(shape);
  const GauProblem problem = m.problem();
  const std::size_t tile_cases = kBoundTileBlocks * 8;
  std::vector<double> xb(static_cast<std::size_t>(shape.p) * tile_cases),
      ld(static_cast<std::size_t>(shape.s) * tile_cases);
  for (auto _ : state) {
    double t;
    if (path == Path::avx2) t = bound_avx2(problem, xb.data(), ld.data());
#ifdef TARVIK_AVX512
    else if (path == Path::avx512)
      t = bound_avx512(problem, xb.data(), ld.data());
#endif
    else
      t = bound_baseline(problem, xb.data(), ld.data());
    benchmark::DoNotOptimize(t);
  }
}

struct Adjfactor {
  std::vector<double> weight, rate;
  Adjfactor(int k_n, int g_n) : weight(k_n), rate(g_n) {
    std::mt19937_64 rng(7);
    std::normal_distribution<double> z(0.0, 1.0);
    for (double &v : weight) v = std::exp(z(rng));
    for (double &v : rate) v = std::exp(std::log(20.0) + 0.5 * z(rng));
  }
};
constexpr int kCounts = 2000, kRates = 500;

void bm_adjfactor(benchmark::State &state, Path path) {
  if (!tarvik::path_supported(path)) {
    state.SkipWithError("path not supported on this CPU");
    return;
  }
  Adjfactor a(kCounts, kRates);
  for (auto _ : state) {
    double out = 0.0;
    tarvik::comp_adjfactor_run(kCounts, kRates, a.weight.data(), a.rate.data(),
                               path, &out);
    benchmark::DoNotOptimize(out);
  }
}

// Many more counts than the rates reach: K = 1e5 against the K where the
// terms of every rate have become exactly 0 (K_end: every longer K gives the
// same bits), and the smallest K that gives the same result as K = 1e5
// (K_same, smaller still: terms below half an ulp of the total leave it as
// it is).  G = 500 rates uniform on (0.5, 600), weights log1p(k), as in
// bench/bench.R.
constexpr int kLongCounts = 100000;
struct LongAdjfactor {
  std::vector<double> weight, rate;
  int k_end = 0, k_same = 0;
  LongAdjfactor() : weight(kLongCounts), rate(kRates) {
    std::mt19937_64 rng(7);
    std::uniform_real_distribution<double> u(0.5, 600.0);
    for (double &v : rate) v = u(rng);
    for (int k = 0; k < kLongCounts; ++k) weight[k] = std::log1p(k);
    for (double lambda : rate) {
      double p = std::exp(-lambda);
      int k = 0;
      while (p != 0.0 && k < kLongCounts) {
        ++k;
        p = (p * lambda) / k;
      }
      k_end = std::max(k_end, k);
    }
    const double want = run(kLongCounts);
    if (!oracle::same_bits(run(k_end), want))
      std::fprintf(stderr, "K_end = %d differs from K = %d\n", k_end,
                   kLongCounts);
    k_same = k_end;
    while (k_same > 1 && oracle::same_bits(run(k_same - 1), want)) --k_same;
  }
  double run(int k_n, Path path = Path::literal) const {
    double out = 0.0;
    tarvik::comp_adjfactor_run(k_n, kRates, weight.data(), rate.data(), path,
                               &out);
    return out;
  }
};

const LongAdjfactor &long_adjfactor() {
  static const LongAdjfactor a;
  return a;
}

// which: 0 for K = 1e5, 1 for K_end, 2 for K_same.
void bm_adjfactor_long(benchmark::State &state, int which, Path path) {
  if (!tarvik::path_supported(path)) {
    state.SkipWithError("path not supported on this CPU");
    return;
  }
  const LongAdjfactor &a = long_adjfactor();
  const int k_n = which == 0 ? kLongCounts : which == 1 ? a.k_end : a.k_same;
  for (auto _ : state) benchmark::DoNotOptimize(a.run(k_n, path));
}

void bm_adjfactor_table(benchmark::State &state) {
  Adjfactor a(kCounts, kRates);
  for (auto _ : state) {
    const double out =
        oracle::comp_adjfactor(kCounts, kRates, a.weight.data(), a.rate.data());
    benchmark::DoNotOptimize(out);
  }
}

// Prints what the console reporter prints and keeps every median, in ns.
// Prints the medians (and errors) as the console reporter does and keeps
// every median, in ns.
class SummaryReporter : public benchmark::ConsoleReporter {
 public:
  explicit SummaryReporter(bool color)
      : ConsoleReporter(color ? OO_ColorTabular : OO_Tabular) {}
  std::map<std::string, double> median_ns;
  void ReportRuns(const std::vector<Run> &runs) override {
    std::vector<Run> shown;
    for (const Run &run : runs) {
      const bool median =
          run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
      if (run.error_occurred || median) shown.push_back(run);
      if (!run.error_occurred && median)
        median_ns[run.run_name.function_name] =
            run.GetAdjustedRealTime() /
            benchmark::GetTimeUnitMultiplier(run.time_unit) * 1e9;
    }
    if (!shown.empty()) ConsoleReporter::ReportRuns(shown);
  }
  double get(const std::string &name) const {
    const auto it = median_ns.find(name);
    return it == median_ns.end() ? NAN : it->second;
  }
};

void print_summary(const SummaryReporter &rep) {
  std::printf("\npred_gau, ns per term (N * P * C * S terms), medians\n");
  std::printf("%-16s %8s %8s %8s %8s %8s %9s %9s %10s %11s\n", "N,P,C,S",
              "literal", "baseline", "avx2", "avx512", "bound", "lit/avx2",
              "avx2/bound", "avx512/bnd", "avx2/avx512");
  for (const Shape &sh : kShapes) {
    const std::string k = "pred_gau/" + sh.label() + "/";
    const double lit = rep.get(k + "literal") / sh.terms(),
                 base = rep.get(k + "baseline") / sh.terms(),
                 avx = rep.get(k + "avx2") / sh.terms(),
                 avx512 = rep.get(k + "avx512") / sh.terms(),
                 bound = rep.get("bound/" + sh.label() + "/avx2") / sh.terms(),
                 bound512 =
                     rep.get("bound/" + sh.label() + "/avx512") / sh.terms();
    std::printf(
        "%-16s %8.3f %8.3f %8.3f %8.3f %8.3f %8.1fx %8.2fx %9.2fx %10.2fx\n",
        sh.label().c_str(), lit, base, avx, avx512, bound, lit / avx,
        avx / bound, avx512 / bound512, avx / avx512);
  }
  for (const Shape &sh : kShapes) {
    const double base = rep.get("pred_gau/" + sh.label() + "/baseline"),
                 bound = rep.get("bound/" + sh.label() + "/baseline");
    std::printf("%-16s baseline/bound(baseline) %.2fx\n", sh.label().c_str(),
                base / bound);
  }
  auto sweep = [&](const char *title, const std::vector<Shape> &shapes) {
    std::printf("\npred_gau, ns per term, %s\n", title);
    std::printf("%-18s %9s %9s %9s %9s %13s %13s\n", "N,P,C,S", "baseline",
                "avx2", "chosen", "bound", "chosen/bound", "avx2/chosen");
    for (const Shape &sh : shapes) {
      const std::string k = "pred_gau/" + sh.label() + "/";
      const double base = rep.get(k + "baseline") / sh.terms(),
                   avx = rep.get(k + "avx2") / sh.terms(),
                   chosen = rep.get(k + "chosen") / sh.terms(),
                   bound =
                       rep.get("bound/" + sh.label() + "/avx2") / sh.terms();
      std::printf("%-18s %9.3f %9.3f %9.3f %9.3f %12.2fx %12.2fx\n",
                  sh.label().c_str(), base, avx, chosen, bound, chosen / bound,
                  avx / chosen);
    }
  };
  std::vector<Shape> by_draws, by_features;
  for (int n_draws : kDrawCounts) by_draws.push_back(draw_sweep(n_draws));
  for (int n_features : kFeatureCounts)
    by_features.push_back(feature_sweep(n_features));
  sweep("against S at N = 200, P = 20, C = 4", by_draws);
  sweep("against P at N = 1000, C = 3, S = 200", by_features);

  std::printf(
      "\npred_gau (chosen), ns per term at equal work: many cases and few "
      "draws, then few cases and many draws\n");
  std::printf("%-8s %-22s %-22s %-22s %9s %9s\n", "P,C", "shape 1", "shape 2",
              "shape 3", "2/1", "3/1");
  for (FeaturesClasses pc : kEqualPc) {
    double ns[kEqualShapes];
    std::string labels[kEqualShapes];
    for (int which = 0; which < kEqualShapes; ++which) {
      const Shape sh = equal_work(pc, which);
      ns[which] = rep.get("equal/" + sh.label() + "/chosen") / sh.terms();
      labels[which] =
          sh.label() + ": " + std::to_string(ns[which]).substr(0, 5);
    }
    std::printf("%-8s %-22s %-22s %-22s %8.2fx %8.2fx\n",
                (std::to_string(pc.p) + "," + std::to_string(pc.c)).c_str(),
                labels[0].c_str(), labels[1].c_str(), labels[2].c_str(),
                ns[1] / ns[0], ns[2] / ns[0]);
  }

  const double table = rep.get("comp_adjfactor/table"),
               lit = rep.get("comp_adjfactor/literal"),
               base = rep.get("comp_adjfactor/baseline"),
               avx = rep.get("comp_adjfactor/avx2");
  std::printf("\ncomp_adjfactor, K = %d, G = %d, ms per call\n", kCounts,
              kRates);
  std::printf("%9s %9s %9s %9s %11s %11s\n", "table", "literal", "baseline",
              "avx2", "table/avx2", "lit/avx2");
  std::printf("%9.3f %9.3f %9.3f %9.3f %10.1fx %10.1fx\n", table * 1e-6,
              lit * 1e-6, base * 1e-6, avx * 1e-6, table / avx, lit / avx);

  const LongAdjfactor &a = long_adjfactor();
  std::printf(
      "\ncomp_adjfactor, G = %d rates on (0.5, 600), ms per call: K = %d "
      "against K_end = %d (the terms end) and K_same = %d (same result)\n",
      kRates, kLongCounts, a.k_end, a.k_same);
  std::printf("%-9s %9s %9s %9s %11s %11s\n", "path", "K=1e5", "K_end",
              "K_same", "1e5/K_end", "1e5/K_same");
  for (Path path : {Path::literal, Path::baseline, Path::avx2}) {
    const std::string k =
        std::string("comp_adjfactor/long/") + path_name(path) + "/";
    const double longest = rep.get(k + "1e5"), end = rep.get(k + "K_end"),
                 same = rep.get(k + "K_same");
    std::printf("%-9s %9.3f %9.3f %9.3f %10.2fx %10.2fx\n", path_name(path),
                longest * 1e-6, end * 1e-6, same * 1e-6, longest / end,
                longest / same);
  }
}

}  // namespace

int main(int argc, char **argv) {
  // As R's start-up does: Rf_dnorm4 answers special cases with these.
  R_NaN = oracle::kNaN;
  R_PosInf = oracle::kInf;
  R_NegInf = -oracle::kInf;
  R_NaReal = oracle::r_na();

  std::vector<benchmark::internal::Benchmark *> all;
  // The sweeps time the baseline and AVX2 paths, the path a call takes, and
  // the bound.
  auto sweep_paths = [&](const Shape &sh) {
    for (Path path : {Path::baseline, Path::avx2})
      all.push_back(benchmark::RegisterBenchmark(
          ("pred_gau/" + sh.label() + "/" + path_name(path)).c_str(),
          bm_pred_gau, sh, path));
    all.push_back(benchmark::RegisterBenchmark(
        ("pred_gau/" + sh.label() + "/chosen").c_str(), bm_pred_gau_chosen,
        sh));
    all.push_back(benchmark::RegisterBenchmark(
        ("bound/" + sh.label() + "/avx2").c_str(), bm_bound, sh, Path::avx2));
  };
  for (int n_draws : kDrawCounts) sweep_paths(draw_sweep(n_draws));
  for (int n_features : kFeatureCounts) sweep_paths(feature_sweep(n_features));
  all.push_back(benchmark::RegisterBenchmark(
      ("load/" + kLoadShape.label() + "/chosen").c_str(), bm_pred_gau_chosen,
      kLoadShape));
  for (FeaturesClasses pc : kEqualPc)
    for (int which = 0; which < kEqualShapes; ++which) {
      const Shape sh = equal_work(pc, which);
      all.push_back(benchmark::RegisterBenchmark(
          ("equal/" + sh.label() + "/chosen").c_str(), bm_pred_gau_chosen, sh));
    }
  for (const Shape &sh : kShapes) {
    all.push_back(benchmark::RegisterBenchmark(
        ("pred_gau/" + sh.label() + "/literal").c_str(), bm_pred_gau, sh,
        Path::literal));
    for (Path path : vector_paths())
      all.push_back(benchmark::RegisterBenchmark(
          ("pred_gau/" + sh.label() + "/" + path_name(path)).c_str(),
          bm_pred_gau, sh, path));
    for (Path path : vector_paths())
      all.push_back(benchmark::RegisterBenchmark(
          ("bound/" + sh.label() + "/" + path_name(path)).c_str(), bm_bound, sh,
          path));
  }
  all.push_back(
      benchmark::RegisterBenchmark("comp_adjfactor/table", bm_adjfactor_table));
  for (Path path : {Path::literal, Path::baseline, Path::avx2}) {
    all.push_back(benchmark::RegisterBenchmark(
        (std::string("comp_adjfactor/") + path_name(path)).c_str(),
        bm_adjfactor, path));
    const char *long_names[] = {"1e5", "K_end", "K_same"};
    for (int which = 0; which < 3; ++which)
      all.push_back(benchmark::RegisterBenchmark(
          (std::string("comp_adjfactor/long/") + path_name(path) + "/" +
           long_names[which])
              .c_str(),
          bm_adjfactor_long, which, path));
  }
  for (benchmark::internal::Benchmark *b : all)
    b->Unit(benchmark::kMillisecond);

  // Repetitions of all benchmarks run in random order, so that a slow spell
  // of a shared machine falls on every benchmark alike rather than on the
  // one that happens to run then.  A later flag on the command line wins.
  // The defaults: 7 repetitions of at least 0.2 s each, medians shown.
  std::vector<char *> args(argv, argv + argc);
  char interleave[] = "--benchmark_enable_random_interleaving=true",
       repetitions[] = "--benchmark_repetitions=7",
       min_time[] = "--benchmark_min_time=0.2",
       aggregates[] = "--benchmark_report_aggregates_only=true";
  args.insert(args.begin() + 1,
              {interleave, repetitions, min_time, aggregates});
  int n_args = static_cast<int>(args.size());
  benchmark::Initialize(&n_args, args.data());
  if (benchmark::ReportUnrecognizedArguments(n_args, args.data())) return 1;
  SummaryReporter reporter(isatty(fileno(stdout)) != 0);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  print_summary(reporter);
  benchmark::Shutdown();
  return 0;
}
