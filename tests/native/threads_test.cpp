// pred_gau and comp_adjfactor called from many threads at once give what a
// serial call gives, to the bit.  The library keeps no state, so one call
// can neither leave anything for another nor take anything from it; the only
// rule is that no array one call writes is touched by another.  Built with
// ThreadSanitizer (make tsan) the same test also shows that nothing shared
// is written.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <random>
#include <thread>
#include <vector>

#include "oracle.h"
#include "tarvik.h"

namespace {

constexpr int kThreads = 8;
constexpr int kRounds = 12;

struct GauInputs {
  int n, p, c, s;
  std::vector<double> x, mu, sigma, log_prior;
};

struct AdjInputs {
  std::vector<double> weight, rate;
};

// A different shape for every thread, with the values R's normal density
// treats specially sprinkled in, so that every branch runs somewhere.
GauInputs gau_inputs(int t) {
  std::mt19937_64 rng(1000 + t);
  std::normal_distribution<double> z(0.0, 1.0);
  GauInputs in{50 + 9 * t, t % 7, 2 + t % 4, 5 + 4 * t, {}, {}, {}, {}};
  in.x.resize(static_cast<std::size_t>(in.n) * in.p);
  in.mu.resize(static_cast<std::size_t>(in.p) * in.c * in.s);
  in.sigma.resize(static_cast<std::size_t>(in.p) * in.s);
  in.log_prior.resize(in.c);
  for (double &v : in.x) v = 3.0 * z(rng);
  for (double &v : in.mu) v = 3.0 * z(rng);
  for (double &v : in.sigma) v = std::exp(0.5 * z(rng));
  for (double &v : in.log_prior) v = z(rng);
  const double specials[] = {oracle::kNaN, oracle::r_na(), oracle::kInf,
                             0.0,          -1.0,           40.0};
  for (std::size_t k = t; k < in.x.size(); k += 37) in.x[k] = specials[k % 6];
  for (std::size_t k = t; k < in.sigma.size(); k += 11)
    in.sigma[k] = specials[3 + k % 3];
  if (in.c > 2) in.log_prior[1] = -oracle::kInf;
  return in;
}

AdjInputs adj_inputs(int t) {
  std::mt19937_64 rng(2000 + t);
  std::normal_distribution<double> z(0.0, 1.0);
  AdjInputs in;
  in.weight.resize(200 + 150 * t);
  in.rate.resize(10 + 5 * t);
  for (double &v : in.weight) v = z(rng);
  for (double &v : in.rate) v = std::exp(2.0 + 1.5 * z(rng));
  in.rate[0] = 750.0 + t;  // past 708: the mode-anchored column
  return in;
}

// Calls through the public entry points with arrays of the caller's own;
// `fill` is written into prob first, so an element left unwritten shows.
std::vector<double> call_pred_gau(GauInputs &in, double fill) {
  std::vector<double> prob(static_cast<std::size_t>(in.n) * in.c, fill);
  pred_gau(&in.n, &in.p, &in.c, &in.s, in.x.data(), in.mu.data(),
           in.sigma.data(), in.log_prior.data(), prob.data());
  return prob;
}

double call_comp_adjfactor(AdjInputs &in) {
  int k_n = static_cast<int>(in.weight.size());
  int g_n = static_cast<int>(in.rate.size());
  double out = -7.0;
  comp_adjfactor(&k_n, &g_n, in.weight.data(), in.rate.data(), &out);
  return out;
}

// Lets every thread through at once, so that the calls overlap.
class StartGate {
 public:
  explicit StartGate(int n) : waiting_(n) {}
  void arrive_and_wait() {
    waiting_.fetch_sub(1);
    while (waiting_.load() > 0) std::this_thread::yield();
  }

 private:
  std::atomic<int> waiting_;
};

struct Results {
  std::vector<std::vector<double>> prob;  // one per round
  std::vector<double> adjfactor;          // one per round
};

// Runs kRounds of both entry points on each thread, all threads at once;
// gau_of(t) and adj_of(t) are the inputs thread t passes.
template <typename GauOf, typename AdjOf>
std::vector<Results> run_threads(GauOf gau_of, AdjOf adj_of) {
  std::vector<Results> results(kThreads);
  StartGate gate(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      GauInputs &gau = gau_of(t);
      AdjInputs &adj = adj_of(t);
      Results &r = results[t];
      gate.arrive_and_wait();
      for (int round = 0; round < kRounds; ++round) {
        r.prob.push_back(call_pred_gau(gau, -7.0 - round));
        r.adjfactor.push_back(call_comp_adjfactor(adj));
      }
    });
  }
  for (std::thread &th : threads) th.join();
  return results;
}

void expect_matches_serial(const std::vector<Results> &results,
                           std::vector<GauInputs> &gau,
                           std::vector<AdjInputs> &adj) {
  for (int t = 0; t < kThreads; ++t) {
    const std::vector<double> prob = call_pred_gau(gau[t], -1.0);
    const double adjfactor = call_comp_adjfactor(adj[t]);
    ASSERT_EQ(results[t].prob.size(), static_cast<std::size_t>(kRounds));
    for (int round = 0; round < kRounds; ++round) {
      EXPECT_EQ(oracle::first_difference(results[t].prob[round], prob), -1)
          << "thread " << t << ", round " << round;
      EXPECT_TRUE(oracle::same_bits(results[t].adjfactor[round], adjfactor))
          << "thread " << t << ", round " << round;
    }
  }
}

TEST(Threads, ConcurrentCallsOnSeparateArraysMatchSerialCalls) {
  std::vector<GauInputs> gau;
  std::vector<AdjInputs> adj;
  for (int t = 0; t < kThreads; ++t) {
    gau.push_back(gau_inputs(t));
    adj.push_back(adj_inputs(t));
  }
  // Every thread works on its own copy of its inputs.
  std::vector<GauInputs> gau_copy = gau;
  std::vector<AdjInputs> adj_copy = adj;
  const std::vector<Results> results =
      run_threads([&](int t) -> GauInputs & { return gau_copy[t]; },
                  [&](int t) -> AdjInputs & { return adj_copy[t]; });
  expect_matches_serial(results, gau, adj);
}

TEST(Threads, ConcurrentCallsSharingReadOnlyInputsMatchSerialCalls) {
  // The inputs are only read, so threads may share them; each has its own
  // output.
  std::vector<GauInputs> gau(kThreads, gau_inputs(5));
  std::vector<AdjInputs> adj(kThreads, adj_inputs(3));
  const std::vector<Results> results =
      run_threads([&](int) -> GauInputs & { return gau[0]; },
                  [&](int) -> AdjInputs & { return adj[0]; });
  expect_matches_serial(results, gau, adj);
}

}  // namespace
