/*
 *  pred_gau: class probabilities for new cases under a Gaussian classifier
 *  given as S equally weighted parameter draws.
 *
 *  In draw s, feature j of a case from class c is normal with mean
 *  mu(j, c, s) and standard deviation sigma(j, s), features independent.  For
 *  case i the probability of class c is w_c / sum_c' w_c' with
 *
 *      w_c = exp(log_prior[c])
 *            * sum_s prod_j phi(x(i, j); mu(j, c, s), sigma(j, s)).
 *
 *  Densities of many features easily underflow (a case 40 standard deviations
 *  from every class has density exp(-800) = 0 in double precision), so all
 *  of it stays on the log scale: the log densities of the P features are
 *  summed per draw, the draws of a class are combined with log_sum_exp, the
 *  class's log prior is added, and the scores of a case are normalised with
 *  log_sum_exp_c across its row of prob before the one exp at the end (by
 *  their sum instead where huge scores lose it: see normalise_row).  The
 *  1/S of the draw average is the same for every class and cancels there.
 *
 *  Loops nest case, class, draw, feature, and every accumulation runs in that
 *  index order, so the result is reproducible to the bit.
 *
 *  The literal algorithm takes every term from Rf_dnorm4.  For a finite x and
 *  mu and a finite sigma > 0 that routine returns
 *
 *      -((log(sqrt(2 pi)) + (0.5 z) z) + log(sigma)),   z = |x - mu| / sigma,
 *
 *  rounded after every operation (-inf when z overflows or is at least
 *  2 sqrt(DBL_MAX), which the same expression gives too, since then
 *  (0.5 z) z is +inf).  The sign of z does not change (0.5 z) z, so no
 *  absolute value is needed.  The vector path evaluates exactly that, in that
 *  order, for a block of consecutive cases at once: x is column-major, so a
 *  feature's values for the block are contiguous, and each lane accumulates
 *  its own case's terms in feature order from 0, as the literal loop does.
 *  log(sigma) depends on the feature and the draw only and is computed once
 *  per call.  A block whose x holds a non-finite value, or a draw whose mu or
 *  sigma holds one (or a sigma <= 0), takes every term of that block and draw
 *  from Rf_dnorm4 itself.  The log-sum-exp over draws is the library's one
 *  (log_sum_exp_of in tarvik_private.h), taken a step at a time.
 *
 *  At the draw counts samplers give, mu does not fit in cache, and a block
 *  that read all of it alone would read it from memory, about one byte per
 *  term.  So blocks are grouped in tiles: the draws are taken a chunk at
 *  a time, and each chunk's means and sds, read once, serve every block of
 *  the tile while they are in the first-level cache.  Only the order in
 *  which different cases are worked on changes; each case's own sums run in
 *  the order above.
 */
#include "simd.h"
#include "tarvik_private.h"

namespace tarvik {
namespace {

/* The three steps of the literal algorithm, each compiled once and called by
 * both paths.  Where two different NaNs meet (an NA in x and a NaN in mu,
 * say), which payload the result keeps depends on the operand order the
 * compiler picked; with one copy of the code the paths keep the same one,
 * and R, which tells NA from NaN by the payload, sees the same result. */

/* The log density of one case under one draw of one class: Rf_dnorm4 of
 * each feature, x[j * x_stride] against mu[j] and sd[j], added in feature
 * order from 0. */
TARVIK_NOINLINE double draw_log_density(const double *x, index_t x_stride,
                                        const double *mu, const double *sd,
                                        index_t n_features) {
  double acc = 0.0;
  for (index_t j = 0; j < n_features; ++j)
    acc += Rf_dnorm4(x[j * x_stride], mu[j], sd[j], 1);
  return acc;
}

/* A class's score from its draws' log densities: their log-sum-exp, then
 * the class's log prior added. */
TARVIK_NOINLINE double class_score(const double *log_dens, index_t n_draws,
                                   double log_prior) {
  return log_sum_exp_of(log_dens, n_draws, 1) + log_prior;
}

/* How far the rounding of m + log(s) may move a row's sum before the row
 * is normalised by s itself: 2^-47, about 7.1e-15 (see normalise_row). */
constexpr double kRowSumSlack = 0x1p-47;

/* Turns row i of prob from class scores into probabilities.
 *
 * The literal rule is prob = exp(score - lse), lse = log(s) + m the
 * log-sum-exp of the row (m its maximum, s the sum of exp(score - m)).  The
 * row then sums to s exp(-(lse - m)) = exp(-r), r = (lse - m) - log(s): the
 * rounding of the one addition m + log(s), apart from the few ulps that each
 * exp and the sum cost.  |r| is at most half an ulp of lse, which is at most
 * 2^-47 while |lse| < 128 but grows with the scores: at |m| = 5e5 it is
 * 3e-11, and once |m| passes 2^53 log(s), log(s) (at most log C) is lost
 * altogether and every class at the maximum gets 1.
 *
 * So the rule stands, to the bit, where |r| <= kRowSumSlack, which every row
 * with |lse| < 128 meets; only a row whose sum the rounding has moved by
 * more is normalised by the sum itself, exp(score - m) / s, which sums to 1
 * within a few ulps whatever the size of the scores.  lse - m is exact (the
 * two are within a factor of 2 unless both are below 2 log C, where its
 * rounding is far below the bound), so the computed r is r.  A NaN or +inf
 * score in the row, or no finite one, makes r NaN, the test false, and
 * keeps the rule's result. */
TARVIK_NOINLINE void normalise_row(const GauProblem &problem, index_t i) {
  double *row = problem.prob + i;
  const index_t stride = problem.n_cases, n = problem.n_classes;
  // log_sum_exp_of's steps, to keep log(s) for the test below.
  const double shift = lse_shift(first_max(row, n, stride));
  double sum = 0.0;
  for (index_t c = 0; c < n; ++c) sum = lse_add(sum, row[c * stride], shift);
  const double log_sum = std::log(sum);
  const double lse = log_sum + shift;
  if (std::fabs((lse - shift) - log_sum) > kRowSumSlack) {
    for (index_t c = 0; c < n; ++c)
      row[c * stride] = std::exp(row[c * stride] - shift) / sum;
    return;
  }
  for (index_t c = 0; c < n; ++c)
    row[c * stride] = std::exp(row[c * stride] - lse);
}

/* Where draw s of class c starts in mu, and draw s in sigma. */
inline const double *draw_mu(const GauProblem &problem, index_t c, index_t s) {
  return problem.mu + (c + s * problem.n_classes) * problem.n_features;
}
inline const double *draw_sd(const GauProblem &problem, index_t s) {
  return problem.sigma + s * problem.n_features;
}

}  // namespace

void pred_gau_literal(const GauProblem &problem, index_t first, index_t last,
                      double *log_dens) {
  for (index_t i = first; i < last; ++i) {
    for (index_t c = 0; c < problem.n_classes; ++c) {
      for (index_t s = 0; s < problem.n_draws; ++s)
        log_dens[s] = draw_log_density(problem.x + i, problem.n_cases,
                                       draw_mu(problem, c, s),
                                       draw_sd(problem, s), problem.n_features);
      // Row i of prob holds the class scores until they are normalised.
      problem.prob[i + c * problem.n_cases] =
          class_score(log_dens, problem.n_draws, problem.log_prior[c]);
    }
    normalise_row(problem, i);
  }
}

#ifdef TARVIK_VECTOR
namespace {

constexpr double kLnSqrt2Pi =
    0.918938533204672741780329736406;  // log(sqrt(2 pi)), as R has it

/* Cases per block, B, a template argument of the vector code: each lane of
 * a block's registers accumulates one case, so a block is B / W registers,
 * enough independent divisions to keep the divider busy.  The SSE2 and AVX2
 * paths take blocks of 8 cases (four SSE2 registers or two AVX ones), the
 * AVX-512 path blocks of 8 or 16 (one or two registers), whichever the shape
 * runs faster with. */
constexpr int kBlockCases = 8;

/* A chunk of draws holds at most this many of their means, and as many sds
 * and log sds: 3 x 4 KiB, which stays in the first-level cache while every
 * block of the tile uses it. */
constexpr index_t kChunkValues = 512;

/* The blocks of a tile share the reading of the model, so the more cases a
 * tile has, the less of it each term reads: 128 cases read 3/128 byte of
 * means, sds and log sds per term.  A tile keeps a table of its cases' log
 * densities, tile cases x n_draws, one pair's after the other's: each value
 * of the scored pair is read just before the computed pair's value is
 * written in its place.  The table is read and written in order, a cache
 * line at a time, and a tile is not made smaller to keep it in cache: only
 * past kTablesBytes, or the size of mu and sigma when that is larger (a
 * call whose model is that large is given memory in proportion), does a
 * tile lose cases.  The first block of a tile fetches the model's lines one
 * chunk ahead, so that its loads, the only ones that go to memory, are not
 * waited for. */
constexpr index_t kTablesBytes = index_t{64} << 20;
constexpr index_t kMaxTileCases = 128;

/* How the cases and draws are cut: blocks of B cases, tiles of tile_blocks
 * blocks, chunks of chunk_draws draws. */
struct Tiling {
  index_t block_cases, tile_blocks, chunk_draws;
  index_t tile_cases() const { return tile_blocks * block_cases; }
};

Tiling tiling_of(const GauProblem &problem, index_t block_cases) {
  const index_t blocks = (problem.n_cases + block_cases - 1) / block_cases;
  const index_t value_bytes = static_cast<index_t>(sizeof(double));
  const index_t block_bytes = block_cases * problem.n_draws * value_bytes;
  const index_t model_bytes = (problem.n_classes + 1) * problem.n_features *
                              problem.n_draws * value_bytes;
  const index_t budget =
      model_bytes > kTablesBytes ? model_bytes : kTablesBytes;
  index_t tile = budget / block_bytes;
  if (tile > kMaxTileCases / block_cases) tile = kMaxTileCases / block_cases;
  if (tile > blocks) tile = blocks;
  if (tile < 1) tile = 1;
  index_t chunk = problem.n_features > 0 ? kChunkValues / problem.n_features
                                         : problem.n_draws;
  if (chunk > problem.n_draws) chunk = problem.n_draws;
  if (chunk < 1) chunk = 1;
  return {block_cases, tile, chunk};
}

/* The vector path's scratch, sized by what it keeps (flags are bytes):
 *   log_sd    n_features x n_draws   log(sigma), computed once per call
 *   draw_ok   n_classes x n_draws    whether the draw's means and sds are
 *                                    all finite and its sds > 0
 *   x         n_features per case of the tile: the tile's x, block after
 *                                    block, a feature's B values together
 *   x_ok      one per block          whether the block's x is all finite
 *   log_dens  tile cases x n_draws   the log densities of the pair being
 *                                    computed, written over those of the
 *                                    pair being scored as they are added
 *   max       tile cases             each case's maximum over the draws
 *   shift, sum tile cases            the scored pair's log-sum-exp
 *   lane      n_draws                one case's log densities (see
 *                                    finish_scores) */
struct VectorScratch {
  VectorScratch(const GauProblem &problem, const Tiling &t)
      : log_sd(at_least_one(problem.n_features * problem.n_draws)),
        draw_ok(problem.n_classes * problem.n_draws),
        x(at_least_one(problem.n_features * t.tile_cases())),
        x_ok(t.tile_blocks),
        log_dens(t.tile_cases() * problem.n_draws),
        max(t.tile_cases()),
        shift(t.tile_cases()),
        sum(t.tile_cases()),
        lane(problem.n_draws) {}
  bool ok() const {
    return log_sd.ok() && draw_ok.ok() && x.ok() && x_ok.ok() &&
           log_dens.ok() && max.ok() && shift.ok() && sum.ok() && lane.ok();
  }
  static index_t at_least_one(index_t n) { return n > 0 ? n : 1; }

  Scratch<double> log_sd;
  Scratch<unsigned char> draw_ok;
  Scratch<double> x;
  Scratch<unsigned char> x_ok;
  Scratch<double> log_dens, max, shift, sum, lane;
};

/* log_sd of draw s, and the flags of its classes' draws that the vector
 * code may compute. */
TARVIK_INLINE void check_draw(const GauProblem &problem, VectorScratch &w,
                              index_t s) {
  const index_t n_features = problem.n_features;
  const double *sd = draw_sd(problem, s);
  double *log_sd = w.log_sd.get() + s * n_features;
  bool sd_ok = true;
  for (index_t j = 0; j < n_features; ++j) {
    const bool ok = std::isfinite(sd[j]) && sd[j] > 0.0;
    log_sd[j] = ok ? std::log(sd[j]) : 0.0;
    sd_ok = sd_ok && ok;
  }
  for (index_t c = 0; c < problem.n_classes; ++c) {
    const double *mu = draw_mu(problem, c, s);
    bool ok = sd_ok;
    for (index_t j = 0; j < n_features && ok; ++j) ok = std::isfinite(mu[j]);
    w.draw_ok.get()[c + s * problem.n_classes] = ok ? 1 : 0;
  }
}

/* Copies the x of the tile's n_cases cases from case `first` on, a block at
 * a time, padded with zeros past the last case, and flags the finite
 * blocks. */
template <int B>
void load_tile_x(const GauProblem &problem, index_t first, index_t n_cases,
                 VectorScratch &w) {
  const index_t n_features = problem.n_features;
  for (index_t b = 0; b * B < n_cases; ++b) {
    const index_t i0 = first + b * B;
    const index_t lanes = n_cases - b * B < B ? n_cases - b * B : B;
    double *xb = w.x.get() + b * n_features * B;
    bool ok = true;
    for (index_t j = 0; j < n_features; ++j) {
      const double *from = problem.x + i0 + j * problem.n_cases;
      double *to = xb + j * B;
      for (index_t l = 0; l < lanes; ++l) {
        to[l] = from[l];
        ok = ok && std::isfinite(from[l]);
      }
      for (index_t l = lanes; l < B; ++l) to[l] = 0.0;
    }
    w.x_ok.get()[b] = ok ? 1 : 0;
  }
}

/* Log densities of a block's B cases under one draw of one class, into
 * out[0 .. B - 1].  xb holds the block's x feature by feature; mu, sd and
 * log_sd the draw's values.  Every value is finite and every sd > 0. */
template <class V, int B>
TARVIK_INLINE void block_log_density(const double *xb, const double *mu,
                                     const double *sd, const double *log_sd,
                                     index_t n_features, double *out) {
  constexpr int W = lanes_of<V>, R = B / W;
  V acc[R];
  TARVIK_UNROLL for (int r = 0; r < R; ++r) acc[r] = V{};
  for (index_t j = 0; j < n_features; ++j) {
    const double mean = mu[j], sd_j = sd[j], log_sd_j = log_sd[j];
    const double *xj = xb + j * B;
    TARVIK_UNROLL for (int r = 0; r < R; ++r) {
      V xv;
      vload(xv, xj + r * W);
      const V z = (xv - mean) / sd_j;
      V square = (0.5 * z) * z;
      keep_rounded(square);  // not fused with the addition below
      // acc + (-t) is acc - t, to the bit.
      acc[r] = acc[r] - ((kLnSqrt2Pi + square) + log_sd_j);
    }
  }
  TARVIK_UNROLL for (int r = 0; r < R; ++r) vstore(out + r * W, acc[r]);
}

/* Asks for the cache lines of the n values from p on, for reading. */
TARVIK_INLINE void prefetch_values(const double *p, index_t n) {
  constexpr index_t kLineValues = 64 / sizeof(double);
  for (index_t k = 0; k < n; k += kLineValues) __builtin_prefetch(p + k);
  __builtin_prefetch(p + n - 1);
}

/* The (tile, class) pair whose log densities are all in and whose scores
 * are being made: the log-sum-exp over draws of each of its cases. */
struct ScoredPair {
  const double *tables = nullptr;         // block b's table at b * B * S
  index_t first = 0, n_cases = 0, c = 0;  // n_cases 0: none
};

/* Starts scoring the pair: each case's shift from its maximum. */
void start_scores(ScoredPair &pair, const double *tables, index_t first,
                  index_t n_cases, index_t c, VectorScratch &w) {
  pair = {tables, first, n_cases, c};
  for (index_t i = 0; i < n_cases; ++i) {
    w.shift.get()[i] = lse_shift(w.max.get()[i]);
    w.sum.get()[i] = 0.0;
  }
}

/* Block b of the scored pair: its table, its cases' shifts and sums, and
 * how many cases it has (0 when the pair has no such block). */
struct ScoredBlock {
  const double *table;
  const double *shift;
  double *sum;
  index_t lanes;
};

template <int B>
ScoredBlock scored_block(const ScoredPair &pair, index_t b, index_t n_draws,
                         VectorScratch &w) {
  const index_t i0 = b * B;
  const index_t left = pair.n_cases - i0;
  if (left <= 0) return {nullptr, nullptr, nullptr, 0};
  return {pair.tables + i0 * n_draws, w.shift.get() + i0, w.sum.get() + i0,
          left < B ? left : B};
}

/* Adds the term of draw s of every case of the block: each case's terms go
 * in draw order. */
template <int B>
TARVIK_INLINE void add_scores(const ScoredBlock &block, index_t s) {
  if (block.lanes == 0) return;
  const double *terms = block.table + s * B;
  for (index_t l = 0; l < block.lanes; ++l)
    block.sum[l] = lse_add(block.sum[l], terms[l], block.shift[l]);
}

/* What the first block of a tile does for the draws one chunk ahead while
 * it computes its own: nothing (0), or with `ahead` draws, fetch the model's
 * lines of draw s + ahead, or (in the call's first pass over the draws)
 * check that draw and take its log sds. */
struct Ahead {
  index_t draws = 0;
  bool check = false;
};

/* Draws first .. last - 1 of class c for block b of the tile (lanes of its
 * cases real, the rest padding): their log densities into the block's table
 * (draw s at table[s * B]), and each case's maximum over the draws so far
 * into max, started by draw 0.  With each draw, the same draw's terms of
 * the scored block, whose table is the same, are added first, and the draw
 * `ahead` on is fetched or checked, so that the scalar exps and logs run
 * alongside the vector divisions rather than after them. */
template <class V, int B>
TARVIK_INLINE void block_draws(const GauProblem &problem, VectorScratch &w,
                               index_t b, index_t lanes, index_t c,
                               index_t first, index_t last, Ahead ahead,
                               double *table, double *max,
                               const ScoredBlock &scored) {
  constexpr int W = lanes_of<V>, R = B / W;
  const index_t n_features = problem.n_features;
  const double *xb = w.x.get() + b * n_features * B;
  const bool x_ok = w.x_ok.get()[b] != 0;
  V mx[R];  // set by draw 0 in the first chunk
  if (first > 0)
    TARVIK_UNROLL for (int r = 0; r < R; ++r) vload(mx[r], max + r * W);
  for (index_t s = first; s < last; ++s) {
    const double *mu = draw_mu(problem, c, s), *sd = draw_sd(problem, s);
    const double *log_sd = w.log_sd.get() + s * n_features;
    // The scored block's terms of draw s are where this block's go: they
    // are added before they are written over.
    add_scores<B>(scored, s);
    double *out = table + s * B;
    if (x_ok && w.draw_ok.get()[c + s * problem.n_classes] != 0) {
      block_log_density<V, B>(xb, mu, sd, log_sd, n_features, out);
    } else {
      for (index_t l = 0; l < lanes; ++l)
        out[l] = draw_log_density(xb + l, B, mu, sd, n_features);
      for (index_t l = lanes; l < B; ++l) out[l] = 0.0;
    }
    const index_t next = s + ahead.draws;
    if (ahead.draws > 0 && next < problem.n_draws) {
      if (ahead.check) {
        check_draw(problem, w, next);
      } else if (n_features > 0) {
        prefetch_values(draw_mu(problem, c, next), n_features);
        prefetch_values(draw_sd(problem, next), n_features);
        prefetch_values(log_sd + ahead.draws * n_features, n_features);
      }
    }
    TARVIK_UNROLL for (int r = 0; r < R; ++r) {
      V v;
      vload(v, out + r * W);
      if (s == 0)
        mx[r] = v;
      else
        vmax_first(mx[r], v);
    }
  }
  TARVIK_UNROLL for (int r = 0; r < R; ++r) vstore(max + r * W, mx[r]);
}

/* Writes the pair's class scores into prob and, after a tile's last class,
 * normalises its rows.  A NaN score is made again as the literal path makes
 * it, for its payload to be the literal path's: the case's log densities
 * (which the table no longer holds, the next pair's are in it) are the
 * literal path's to the bit, and so is class_score of them. */
void finish_scores(const GauProblem &problem, const ScoredPair &pair,
                   VectorScratch &w) {
  const index_t s_n = problem.n_draws;
  for (index_t i = 0; i < pair.n_cases; ++i) {
    const double log_prior = problem.log_prior[pair.c];
    double score = lse_finish(w.sum.get()[i], w.shift.get()[i]) + log_prior;
    if (std::isnan(score)) {
      const double *x = problem.x + pair.first + i;
      for (index_t s = 0; s < s_n; ++s)
        w.lane.get()[s] =
            draw_log_density(x, problem.n_cases, draw_mu(problem, pair.c, s),
                             draw_sd(problem, s), problem.n_features);
      score = class_score(w.lane.get(), s_n, log_prior);
    }
    problem.prob[pair.first + i + pair.c * problem.n_cases] = score;
  }
  if (pair.c == problem.n_classes - 1)
    for (index_t i = 0; i < pair.n_cases; ++i)
      normalise_row(problem, pair.first + i);
}

/* The terms of draws first .. last - 1 of the scored pair's blocks from
 * block `from` on. */
template <int B>
void add_scores_from(const ScoredPair &pair, index_t from, index_t n_draws,
                     index_t first, index_t last, VectorScratch &w) {
  for (index_t b = from; b * B < pair.n_cases; ++b) {
    const ScoredBlock block = scored_block<B>(pair, b, n_draws, w);
    for (index_t s = first; s < last; ++s) add_scores<B>(block, s);
  }
}

/* pred_gau on vectors of type V in blocks of B cases, for n_draws >= 1.
 *
 * Tile by tile and class by class, the log densities of the tile's cases
 * are computed a chunk of draws at a time for every block; meanwhile the
 * pair before (the previous class, or the previous tile's last) is scored,
 * its block b alongside block b of the pair being computed.  The draws are
 * checked, and their log sds taken, during the first pass over them, by the
 * first block of the first tile's first class a chunk ahead of itself: a
 * draw is checked before any block computes it. */
template <class V, int B>
TARVIK_INLINE void pred_gau_vector(const GauProblem &problem, const Tiling &t,
                                   VectorScratch &w) {
  const index_t s_n = problem.n_draws;
  // The first chunk's draws are checked here, every later one's a chunk
  // ahead by the first block of the first pass.
  for (index_t s = 0; s < t.chunk_draws; ++s) check_draw(problem, w, s);
  ScoredPair scored;
  double *tables = w.log_dens.get();
  for (index_t first = 0; first < problem.n_cases; first += t.tile_cases()) {
    const index_t n_cases = problem.n_cases - first < t.tile_cases()
                                ? problem.n_cases - first
                                : t.tile_cases();
    load_tile_x<B>(problem, first, n_cases, w);
    for (index_t c = 0; c < problem.n_classes; ++c) {
      for (index_t s0 = 0; s0 < s_n; s0 += t.chunk_draws) {
        const index_t s1 = s_n - s0 < t.chunk_draws ? s_n : s0 + t.chunk_draws;
        index_t b = 0;
        for (; b * B < n_cases; ++b) {
          const index_t i0 = b * B;
          const index_t lanes = n_cases - i0 < B ? n_cases - i0 : B;
          Ahead ahead;
          if (b == 0) ahead = {t.chunk_draws, first == 0 && c == 0};
          block_draws<V, B>(problem, w, b, lanes, c, s0, s1, ahead,
                            tables + i0 * s_n, w.max.get() + i0,
                            scored_block<B>(scored, b, s_n, w));
        }
        // A shorter last tile leaves blocks of the scored pair over.
        add_scores_from<B>(scored, b, s_n, s0, s1, w);
      }
      finish_scores(problem, scored, w);
      start_scores(scored, tables, first, n_cases, c, w);
    }
  }
  add_scores_from<B>(scored, 0, s_n, 0, s_n, w);
  finish_scores(problem, scored, w);
}

/* Each vector path out of line, under a name of its own: the native tests
 * read its instructions (none may be a fused multiply-add). */
TARVIK_NOINLINE void pred_gau_baseline(const GauProblem &problem,
                                       const Tiling &t, VectorScratch &w) {
  pred_gau_vector<v2d, kBlockCases>(problem, t, w);
}

#ifdef TARVIK_AVX2
TARVIK_NOINLINE TARVIK_AVX2_FN void pred_gau_avx2(const GauProblem &problem,
                                                  const Tiling &t,
                                                  VectorScratch &w) {
  pred_gau_vector<v4d, kBlockCases>(problem, t, w);
}
#endif

#ifdef TARVIK_AVX512
/* Blocks of 8 cases, one register each, and of 16, two. */
TARVIK_NOINLINE TARVIK_AVX512_FN void pred_gau_avx512(const GauProblem &problem,
                                                      const Tiling &t,
                                                      VectorScratch &w) {
  pred_gau_vector<v8d, 8>(problem, t, w);
}
TARVIK_NOINLINE TARVIK_AVX512_FN void pred_gau_avx512_wide(
    const GauProblem &problem, const Tiling &t, VectorScratch &w) {
  pred_gau_vector<v8d, 16>(problem, t, w);
}
#endif

}  // namespace
#endif /* TARVIK_VECTOR */

/* The AVX-512 path's code by shape, from the native benchmark: at one to
 * three features the scalar exps are nearly all the work and AVX2's blocks
 * run them faster; from 64 features on, with at least 128 cases, blocks of
 * 16 cases; otherwise blocks of 8, which leave fewer lanes empty at few
 * cases. */
Blocks pred_gau_blocks(const GauProblem &problem, Path path) {
  if (path != Path::avx512) return Blocks::eight;
  if (problem.n_features <= 3) return Blocks::avx2;
  if (problem.n_features >= 64 && problem.n_cases >= 128)
    return Blocks::sixteen;
  return Blocks::eight;
}

bool pred_gau_run(const GauProblem &problem, Path path, Blocks blocks) {
#ifdef TARVIK_VECTOR
  if (path != Path::literal && problem.n_draws > 0 && path_supported(path)) {
    if (blocks == Blocks::chosen) blocks = pred_gau_blocks(problem, path);
    if (path != Path::avx512) blocks = Blocks::eight;
    if (blocks == Blocks::avx2) path = Path::avx2;
    const Tiling t =
        tiling_of(problem, blocks == Blocks::sixteen ? 16 : kBlockCases);
    VectorScratch w(problem, t);
    if (w.ok()) {
      switch (path) {
#ifdef TARVIK_AVX512
        case Path::avx512:
          if (blocks == Blocks::sixteen)
            pred_gau_avx512_wide(problem, t, w);
          else
            pred_gau_avx512(problem, t, w);
          return true;
#endif
#ifdef TARVIK_AVX2
        case Path::avx2:
          pred_gau_avx2(problem, t, w);
          return true;
#endif
        default:
          pred_gau_baseline(problem, t, w);
          return true;
      }
    }
    // The literal path needs less scratch; it may still be had.
  }
#else
  (void)path;
  (void)blocks;
#endif
  Scratch<double> log_dens(problem.n_draws > 0 ? problem.n_draws : 1);
  if (!log_dens.ok()) return false;
  pred_gau_literal(problem, 0, problem.n_cases, log_dens.get());
  return true;
}

}  // namespace tarvik

void pred_gau(int *n_cases, int *n_features, int *n_classes, int *n_draws,
              double *x, double *mu, double *sigma, double *log_prior,
              double *prob) {
  using tarvik::index_t;
  // Negative counts of features or draws are taken as none.
  const tarvik::GauProblem problem{
      *n_cases,   *n_features > 0 ? *n_features : 0,
      *n_classes, *n_draws > 0 ? *n_draws : 0,
      x,          mu,
      sigma,      log_prior,
      prob};
  // No cases or no classes: prob has no elements, nothing is read or written.
  if (problem.n_cases <= 0 || problem.n_classes <= 0) return;
  if (!tarvik::pred_gau_run(problem,
                            tarvik::entry_path(tarvik::Entry::pred_gau))) {
    // Without scratch there is no result: every element says so, with the
    // NaN the R side turns into a memory error.
    const double mark = tarvik::no_memory_nan();
    const index_t total = problem.n_cases * problem.n_classes;
    for (index_t e = 0; e < total; ++e) prob[e] = mark;
  }
}
