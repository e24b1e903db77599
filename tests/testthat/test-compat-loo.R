# log_lik() against a hand computation, its agreement with the per-draw
# probabilities of predict(), and loo() on it.

# Two draws, one feature, two classes; the cases' classes known.
small_draws <- function() {
  gau_draws(array(c(0, 2, 1, 4), c(1, 2, 2)), matrix(c(1, 2), 1, 2),
            classes = c("a", "b"), prior = c(0.25, 0.75), layout = "draws_last")
}

test_that("log_lik() is the log of each draw's probability of the true class", {
  skip_if_not_installed("rstantools")
  g <- small_draws()
  x <- matrix(c(0.5, 3, 400))
  truth <- c("a", "b", "a")
  hand <- matrix(NA, 2, 3)
  mu <- list(c(0, 2), c(1, 4))
  sd <- c(1, 2)
  for (s in 1:2) for (i in 1:3) {
    lw <- log(c(0.25, 0.75)) + dnorm(x[i], mu[[s]], sd[s], log = TRUE)
    top <- max(lw)
    hand[s, i] <- lw[match(truth[i], c("a", "b"))] - top -
      log(sum(exp(lw - top)))
  }
  ll <- rstantools::log_lik(g, x, truth)
  expect_equal(ll, hand, tolerance = 1e-12, ignore_attr = TRUE)
  expect_identical(dim(ll), c(2L, 3L))
  # The third case is far from class a: its log probability is there where
  # the probability itself underflows to 0.
  expect_true(is.finite(ll[1, 3]) && ll[1, 3] < -750)
  # A missing feature leaves the prior alone.
  expect_equal(rstantools::log_lik(g, matrix(NA_real_), "b"),
               matrix(log(0.75), 2, 1), ignore_attr = TRUE)
  expect_error(rstantools::log_lik(g, x), "`truth` is needed",
               class = "tarvik_error_input")
  expect_error(rstantools::log_lik(g), "only a fit",
               class = "tarvik_error_input")
})

test_that("log_lik() takes each draw's own prior when the draws carry one", {
  skip_if_not_installed("rstantools")
  theta <- matrix(c(0.1, 0.9, 0.7, 0.3), 2, dimnames = list(c("a", "b"), NULL))
  g <- gau_draws(array(c(0, 2, 1, 4), c(1, 2, 2)), matrix(c(1, 2), 1, 2),
                 classes = c("a", "b"), prior = theta, layout = "draws_last")
  x <- matrix(c(0.5, 3, -1))
  truth <- c("a", "b", "b")
  p <- predict(g, x, type = "draws")
  own <- p[cbind(rep(1:2, 3), rep(1:3, each = 2), rep(c(1L, 2L, 2L), each = 2))]
  expect_equal(as.vector(exp(rstantools::log_lik(g, x, truth))), own,
               tolerance = 1e-12)
  skip_if_not_installed("loo")
  w <- gau_draws(array(c(0, 2, 1, 4), c(1, 2, 2)), matrix(c(1, 2), 1, 2),
                 weights = c(1, 3), layout = "draws_last")
  expect_error(loo::loo(w, x, c("1", "2", "2")), "equally weighted",
               class = "tarvik_error_input")
})

test_that("a fit's log_lik() is predict()'s per-draw probability of the class", {
  skip_if_not_installed("rstantools")
  skip_if_not_installed("MASS")
  # crabs: a stacked class-specific spread, where the fit's stored plug-in
  # draws and its NIW draws differ by up to 0.99 per draw.
  set.seed(5)
  crabs <- MASS::crabs
  f <- sp ~ FL + RW + CL + CW + BD
  own_class <- function(p, y) {
    d <- dim(p)
    p[cbind(rep(seq_len(d[1]), d[2]), rep(seq_len(d[2]), each = d[1]),
            rep(as.integer(y), each = d[1]))]
  }
  cases <- list(
    list(fit = gau_fit(f, crabs, draws = 40), data = crabs, y = crabs$sp),
    list(fit = gau_fit(Species ~ ., iris, draws = 40, decorrelate = FALSE),
         data = iris, y = iris$Species)
  )
  for (case in cases) {
    ll <- rstantools::log_lik(case$fit)
    expect_identical(dim(ll), c(40L, nrow(case$data)))
    p <- predict(case$fit, case$data, type = "draws")
    expect_equal(as.vector(exp(ll)), own_class(p, case$y), tolerance = 1e-12)
  }
  fit <- cases[[1]]$fit
  # A missing measurement is left out, per draw, as predict() leaves it out;
  # the response is read from newdata when it holds it.
  gap <- crabs[c(1, 60, 120), ]
  gap$CW[2] <- NA
  ll <- rstantools::log_lik(fit, gap)
  expect_identical(ll, rstantools::log_lik(fit, gap, gap$sp))
  expect_equal(as.vector(exp(ll)),
               own_class(predict(fit, gap, type = "draws"), gap$sp),
               tolerance = 1e-12)
})

test_that("loo() of a fit is leave-one-out over its training cases only", {
  skip_if_not_installed("loo")
  fit <- gau_fit(Species ~ ., iris[c(TRUE, FALSE), ], draws = 200)
  held <- iris[c(FALSE, TRUE), ]
  expect_error(loo::loo(fit, held, held$Species), "not|leave-one-out",
               class = "tarvik_error_input")
  expect_error(loo::loo(fit, held), "takes no `newdata`",
               class = "tarvik_error_input")
  l <- suppressWarnings(loo::loo(fit))
  expect_identical(dim(l$pointwise)[1], 75L)
})

test_that("loo() estimates the held-out log probability of the true class", {
  skip_if_not_installed("loo")
  skip_if_not_installed("rstantools")
  set.seed(6)
  two <- droplevels(iris[iris$Species != "setosa", c(1, 3, 5)])
  fit <- gau_fit(Species ~ ., data = two, draws = 2000, decorrelate = FALSE)
  l <- suppressWarnings(loo::loo(fit))
  expect_s3_class(l, "psis_loo")
  # Exact leave-one-out by refitting, with the exact predictive.
  exact <- vapply(seq_len(nrow(two)), function(i) {
    f <- gau_fit(Species ~ ., data = two[-i, ], draws = 1, decorrelate = FALSE)
    p <- predict(f, two[i, ], method = "exact")
    log(p[1, as.integer(two$Species[i])])
  }, numeric(1))
  ok <- l$diagnostics$pareto_k < 0.7
  expect_gt(mean(ok), 0.9)
  expect_equal(l$pointwise[ok, "elpd_loo"], exact[ok], tolerance = 0.05,
               ignore_attr = TRUE)
  # Draws from a sampler: r_eff from its chains.
  g <- gau_draws(fit$mu, fit$sigma, prior = exp(fit$log_prior), n_chains = 4)
  lg <- suppressWarnings(loo::loo(g, two[1:2], two$Species))
  expect_equal(lg$estimates["elpd_loo", "Estimate"],
               l$estimates["elpd_loo", "Estimate"], tolerance = 1e-3)
})

test_that("loo() takes a sampler's draws as stored, chain after chain, for r_eff", {
  skip_if_not_installed("loo")
  skip_if_not_installed("rstantools")
  # Two chains of 100 draws whose class b means sit 1 apart: r_eff by the
  # chains as they are stored, not by labels that alternate draw by draw.
  set.seed(7)
  S <- 200
  mu <- array(0, c(1, 2, S))
  mu[1, 1, ] <- rnorm(S, 0, 0.2)
  mu[1, 2, ] <- rnorm(S, 2, 0.2) + rep(c(0, 1), each = S / 2)
  g <- gau_draws(mu, matrix(1, 1, S), classes = c("a", "b"), n_chains = 2,
                 layout = "draws_last")
  x <- matrix(c(-1, 0, 1.5, 2.5, 3))
  truth <- c("a", "a", "b", "b", "b")
  lik <- exp(rstantools::log_lik(g, x, truth))
  r_eff <- loo::relative_eff(lik, chain_id = rep(1:2, each = S / 2))
  alternating <- loo::relative_eff(lik, chain_id = rep(1:2, times = S / 2))
  expect_gt(min(abs(r_eff / alternating - 1)), 0.2)   # the labels matter
  l <- suppressWarnings(loo::loo(g, x, truth))
  expect_equal(l$diagnostics$n_eff,
               suppressWarnings(loo::loo(g, x, truth, r_eff = r_eff))$diagnostics$n_eff)
})
