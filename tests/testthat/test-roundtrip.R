# Draws out to the formats of posterior and coda and back: the object read
# back is the object written, names, per-draw prior, weights and chains
# included, so it predicts to the bit the same.  And draws as samplers
# write them: alphabetical index order, chains whose columns come in
# another order, unequal classes, a class prior of 0 in some draws.

# Three chains of four draws of two named features in three named classes,
# with a prior per draw (one class at 0 in draw 2) and unequal weights (one
# of them 0).
named_object <- function() {
  set.seed(7)
  S <- 12
  mu <- array(rnorm(S * 2 * 3, rep(c(0, 1, 3, 0, 1, 4), each = S), 0.3),
              c(S, 2, 3), dimnames = list(NULL, c("len", "wid"),
                                          c("setosa", "versicolor", "virginica")))
  sigma <- matrix(exp(rnorm(S * 2, sd = 0.1)), S, 2,
                  dimnames = list(NULL, c("len", "wid")))
  theta <- matrix(runif(3 * S), 3, S)
  theta[3, 2] <- 0
  theta <- sweep(theta, 2, colSums(theta), "/")
  w <- runif(S)
  w[5] <- 0
  gau_draws(mu, sigma, prior = theta, weights = w, layout = "draws_first",
            n_chains = 3)
}

same_object <- function(back, g) {
  back$origin <- g$origin
  expect_identical(back, g)
  cases <- data.frame(wid = c(2, 4, 7, NA), len = c(0.5, 3, -1, 1))
  expect_identical(predict(back, cases, far = 0), predict(g, cases, far = 0))
  expect_identical(predict(back, cases, type = "draws", far = 0),
                   predict(g, cases, type = "draws", far = 0))
}

test_that("every format of posterior and coda reads back the object written", {
  skip_if_not_installed("posterior")
  g <- named_object()
  df <- posterior::as_draws_df(g)
  expect_identical(posterior::variables(df), c(
    "mu[len,setosa]", "mu[wid,setosa]", "mu[len,versicolor]",
    "mu[wid,versicolor]", "mu[len,virginica]", "mu[wid,virginica]",
    "sigma[len]", "sigma[wid]", "prior[setosa]", "prior[versicolor]",
    "prior[virginica]", "weight"))
  # posterior sees the weights as its own.
  expect_equal(stats::weights(df), g$weights / sum(g$weights),
               tolerance = 1e-15)
  expect_identical(posterior::nchains(df), 3L)
  formats <- list(
    df, posterior::as_draws_array(g), posterior::as_draws_matrix(g),
    posterior::as_draws_list(g), posterior::as_draws_rvars(g),
    posterior::as_draws(g), as.data.frame(df)
  )
  for (x in formats) same_object(as_gau_draws(x), g)
  # The rvars carry the names as dimnames.
  expect_identical(dimnames(posterior::as_draws_rvars(g)$mu),
                   list(g$features, g$classes))

  # coda: a chain a matrix, as a sampler's coda output holds them; in the
  # second chain the columns come in another order (which coda::mcmc.list()
  # refuses, but a list of chains read elsewhere may hold).
  skip_if_not_installed("coda")
  a <- unclass(posterior::as_draws_array(g))
  chain <- function(i, order = seq_len(dim(a)[3])) {
    coda::mcmc(a[, i, order, drop = TRUE])
  }
  rotated <- c(5:dim(a)[3], 1:4)
  mcmc_list <- structure(list(chain(1), chain(2, rotated), chain(3)),
                         class = "mcmc.list")
  expect_identical(colnames(mcmc_list[[2]])[1], "mu[len,virginica]")
  same_object(as_gau_draws(mcmc_list), g)
  from_coda <- coda::as.mcmc.list(g)
  expect_identical(coda::nchain(from_coda), 3L)
  same_object(as_gau_draws(from_coda), g)
  # One chain of them: the same draws, one chain.
  one <- as_gau_draws(coda::mcmc(posterior::as_draws_matrix(g)))
  expect_identical(one$n_chains, 1L)
  one$n_chains <- g$n_chains
  same_object(one, g)
  # A plain matrix does not record its chains: they are stated.
  m <- unclass(posterior::as_draws_matrix(g))
  same_object(as_gau_draws(m, n_chains = 3), g)
})

test_that("a prior that is one vector, or equal, reads back as it was", {
  skip_if_not_installed("posterior")
  g <- named_object()
  fixed <- gau_draws(g$mu, g$sigma, prior = c(0.2, 0.3, 0.5),
                     layout = "draws_last", n_chains = 3)
  df <- posterior::as_draws_df(fixed)
  expect_identical(unique(df[["prior[versicolor]"]]), 0.3)
  same_object(as_gau_draws(df), fixed)
  # A prior whose exp(log()) misses it by a bit is written as the double
  # whose log() is the object's log prior.
  p <- 0.49995630118064582
  odd <- gau_draws(g$mu[, 1:2, ], g$sigma, prior = c(p, 1 - p),
                   layout = "draws_last", classes = c("a", "b"))
  expect_false(log(exp(log(p))) == log(p))
  back <- as_gau_draws(posterior::as_draws_df(odd))
  expect_identical(back$log_prior, odd$log_prior)
  # An equal prior and equal weights add no variables.
  plain <- gau_draws(g$mu, g$sigma, layout = "draws_last", n_chains = 3)
  expect_identical(posterior::variables(posterior::as_draws_df(plain)),
                   posterior::variables(df)[1:8])
  same_object(as_gau_draws(posterior::as_draws_df(plain)), plain)
  # Default class names are the numbers; unnamed features stay unnamed.
  bare <- gau_draws(unname(g$mu), unname(g$sigma), layout = "draws_last")
  expect_identical(posterior::variables(posterior::as_draws_df(bare))[1:3],
                   c("mu[1,1]", "mu[2,1]", "mu[1,2]"))
  back <- as_gau_draws(posterior::as_draws_df(bare))
  back$origin <- bare$origin
  back$n_chains <- bare$n_chains
  expect_identical(back, bare)
})

test_that("as many features as classes: the names tell the index order", {
  skip_if_not_installed("posterior")
  g <- named_object()
  sq <- gau_draws(g$mu[, 1:2, ], g$sigma, classes = c("a", "b"),
                  layout = "draws_last", n_chains = 3, weights = g$weights)
  same_object(as_gau_draws(posterior::as_draws_df(sq)), sq)
  # By number, the sizes cannot tell.
  bare <- gau_draws(unname(g$mu[, 1:2, ]), unname(g$sigma), layout = "draws_last")
  expect_error(as_gau_draws(posterior::as_draws_df(bare)),
               "both indices of the means `mu` run to 2", class = "tarvik_error_input")
})

test_that("names that would not read back as names are numbered, with a warning", {
  skip_if_not_installed("posterior")
  g <- named_object()
  cases <- list(
    list(c("3", "5", "7"), "the class names of `x` (3, 5, 7) cannot be written"),
    list(c("a,b", "c", "d"), "the class names of `x` (a,b, c, d) cannot be written")
  )
  for (case in cases) {
    h <- gau_draws(g$mu, g$sigma, classes = case[[1]], layout = "draws_last")
    expect_warning(df <- posterior::as_draws_df(h), case[[2]], fixed = TRUE,
                   class = "tarvik_warning_input")
    expect_identical(posterior::variables(df)[1:2], c("mu[len,1]", "mu[wid,1]"))
    back <- as_gau_draws(df, classes = case[[1]])
    expect_identical(predict(back, cbind(len = 1, wid = 2)),
                     predict(h, cbind(len = 1, wid = 2)))
    # rvars carry any names as dimnames.
    back <- as_gau_draws(posterior::as_draws_rvars(h))
    back$origin <- h$origin
    back$n_chains <- h$n_chains
    expect_identical(back, h)
  }
})

test_that("named indices are read by name, whatever order the columns come in", {
  g <- named_object()
  skip_if_not_installed("posterior")
  df <- as.data.frame(posterior::as_draws_df(g))
  # Columns sorted by name, as some tools write them: the classes and
  # features are in their order of first appearance, matched by name.
  sorted <- df[sort(names(df))]
  back <- as_gau_draws(sorted)
  expect_identical(back$features, c("len", "wid"))
  expect_identical(back$classes, g$classes)
  sorted <- df[c(rev(grep("^mu", names(df))), grep("^mu", names(df),
                                                    invert = TRUE))]
  back <- as_gau_draws(sorted)
  expect_identical(back$classes, rev(g$classes))
  expect_identical(back$features, c("wid", "len"))
  cases <- data.frame(wid = c(2, 4), len = c(0.5, 3))
  expect_identical(predict(back, cases)[, g$classes], predict(g, cases))
  # A sd or prior named for a feature or class the means lack stops.
  bad <- df
  names(bad)[names(bad) == "sigma[wid]"] <- "sigma[width]"
  expect_error(as_gau_draws(bad),
               paste("variable `sigma[width]` of `x` names a feature that the",
                     "means `mu[j,c]` do not have (their features are len, wid)"),
               fixed = TRUE, class = "tarvik_error_input")
  names(bad)[names(bad) == "sigma[width]"] <- "sigma[wid]"
  names(bad)[names(bad) == "prior[setosa]"] <- "prior[Setosa]"
  expect_error(as_gau_draws(bad), "variable `prior[Setosa]` of `x` names a class",
               fixed = TRUE, class = "tarvik_error_input")
})

# A sampler's output for 11 classes of unequal size and one feature, with a
# Dirichlet class prior p[c] (class 11 at 0 in some draws), its columns in
# byte order (mu[1,10], mu[1,11], mu[1,1], mu[1,2], ...) as a sorted table
# has them; two chains of three draws.
alphabetical_draws <- function() {
  set.seed(11)
  S <- 6
  C <- 11
  mu <- matrix(rnorm(S * C, rep(2 * seq_len(C), each = S), 0.1), S, C)
  p <- matrix(rgamma(S * C, rep(c(1:10, 0.5), each = S)), S, C)
  p[c(2, 5), C] <- 0
  p <- p / rowSums(p)
  vars <- c(sprintf("mu[1,%d]", seq_len(C)), sprintf("p[%d]", seq_len(C)),
            "sigma[1]")
  values <- cbind(mu, p, exp(rnorm(S, sd = 0.1)))
  colnames(values) <- vars
  o <- order(vars, method = "radix")
  list(table = values[, o], mu = mu, p = p, sigma = values[, 2 * C + 1])
}

test_that("a sampler's alphabetical index order and rotated chains are read by index and name", {
  d <- alphabetical_draws()
  expect_identical(colnames(d$table)[1:4], c("mu[1,10]", "mu[1,11]", "mu[1,1]", "mu[1,2]"))
  want <- gau_draws(array(t(d$mu), c(1, 11, 6)), matrix(d$sigma, 1),
                    prior = t(d$p), layout = "draws_last", n_chains = 2)
  got <- as_gau_draws(d$table, prior = "p", n_chains = 2)
  got$origin <- want$origin
  expect_identical(got, want)
  # coda chains whose columns come in different orders.
  skip_if_not_installed("coda")
  chains <- structure(list(coda::mcmc(d$table[1:3, ]),
                           coda::mcmc(d$table[4:6, c(12:23, 1:11)])),
                      class = "mcmc.list")
  got <- as_gau_draws(chains, prior = "p")
  got$origin <- want$origin
  expect_identical(got, want)
  # A case at class 11's mean: its prior of 0 in two draws is kept.
  x <- matrix(22)
  expect_identical(predict(got, x), predict(want, x))
  by_hand <- sapply(1:11, function(c) {
    sum(d$p[, c] * dnorm(22, d$mu[, c], d$sigma))
  })
  expect_equal(unname(predict(got, x)[1, ]), by_hand / sum(by_hand),
               tolerance = 1e-12)
})

test_that("per-draw priors are matched by class name in any order, and sums are held to 1", {
  d <- sampler_draws(n_draws = 4, n_features = 1, n_classes = 3)
  theta <- matrix(c(0.2, 0.3, 0.5, 0.1, 0.1, 0.8, 0.6, 0.2, 0.2, 0.3, 0.3, 0.4), 3)
  make <- function(prior) {
    gau_draws(d$mu, d$sigma, prior = prior, layout = "draws_first",
              classes = c("a", "b", "c"))
  }
  g <- make(theta)
  # A cyclic order (not its own inverse, as a reversal is): rows b, c, a.
  cyclic <- `rownames<-`(theta[c(2, 3, 1), ], c("b", "c", "a"))
  expect_identical(make(cyclic), g)
  expect_identical(make(`colnames<-`(t(cyclic), c("b", "c", "a"))), g)
  # Sums 0.005 off are refused by both constructors; a sampler's six-digit
  # rounding (within 1e-6) is divided away by as_gau_draws().
  off <- theta
  off[, 2] <- off[, 2] * 0.995
  expect_error(make(off), "those of draw 2 sum to 0.995",
               class = "tarvik_error_input")
  tab <- cbind(`mu[1,1]` = d$mu[, 1, 1], `mu[1,2]` = d$mu[, 1, 2],
               `mu[1,3]` = d$mu[, 1, 3], `sigma[1]` = d$sigma[, 1],
               `p[1]` = off[1, ], `p[2]` = off[2, ], `p[3]` = off[3, ])
  expect_error(as_gau_draws(tab, prior = "p"),
               "the variables `p[1]`, `p[2]`, `p[3]` of `x` in draw 2 sum to 0.995",
               fixed = TRUE, class = "tarvik_error_input")
  near <- theta
  near[1, ] <- near[1, ] + 5e-7
  tab[, 5:7] <- t(near)
  got <- as_gau_draws(tab, prior = "p", classes = c("a", "b", "c"))
  expect_identical(unname(got$prior_draws), sweep(near, 2, colSums(near), "/"))
})

test_that("a square per-draw prior numbered along one side is oriented by its sums, or refused", {
  d <- sampler_draws(n_draws = 3, n_features = 1, n_classes = 3)
  make <- function(prior) gau_draws(d$mu, d$sigma, prior = prior, layout = "draws_first")
  # Rows are draws "1".."3" (also the default class names), and every row
  # and column sums to 1: nothing tells.
  both <- matrix(c(0.2, 0.3, 0.5, 0.5, 0.2, 0.3, 0.3, 0.5, 0.2), 3, byrow = TRUE,
                 dimnames = list(c("1", "2", "3"), NULL))
  expect_error(make(both),
               paste("named \"1\"..\"3\" along one side, which may number the",
                     "classes or the draws, and both its rows and its columns",
                     "sum to 1; say which side holds the classes with",
                     "`dimnames(prior) <- list(class = NULL, draw = NULL)`"),
               fixed = TRUE, class = "tarvik_error_input")
  stated <- both
  dimnames(stated) <- list(draw = NULL, class = NULL)
  expect_identical(make(stated)$prior_draws, `dimnames<-`(t(both), list(c("1", "2", "3"), NULL)))
  # Only the rows sum to 1: the rows are the draws.
  rows <- matrix(c(0.2, 0.3, 0.5, 0.1, 0.1, 0.8, 0.6, 0.2, 0.2), 3, byrow = TRUE,
                 dimnames = list(c("1", "2", "3"), NULL))
  tagged <- t(rows)
  dimnames(tagged) <- list(class = NULL, draw = NULL)
  expect_identical(make(rows), make(tagged))
  expect_identical(unname(make(rows)$prior_draws), unname(t(rows)))
  # Only the columns: the rows are the classes.
  expect_identical(unname(make(t(rows))$prior_draws), unname(t(rows)))
  # The object's own prior_draws go back into predict() as they are.
  g <- make(t(rows))
  x <- matrix(c(1, 3))
  expect_identical(predict(g, x, prior = g$prior_draws), predict(g, x))
})

test_that("an equal prior is a zero per class, not per feature, with fewer features than classes", {
  # One feature, 200 classes: a zero log prior of length P would be read
  # 199 numbers past its end, which hold whatever follows it.
  set.seed(4)
  n_classes <- 200
  mu <- array(rnorm(n_classes * 3), c(1, n_classes, 3))
  sigma <- matrix(exp(rnorm(3, sd = 0.2)), 1, 3)
  x <- matrix(c(0.5, 2.5, 4))
  g <- gau_draws(mu, sigma, layout = "draws_last")
  ref <- reference_pred_gau(x, mu, sigma)
  expect_equal(unname(pred_gau(x, mu, sigma)), ref, tolerance = 1e-12)
  expect_equal(unname(predict(g, x)), ref, tolerance = 1e-12)
  per_draw <- predict(g, x, type = "draws")
  for (s in 1:3) {
    expect_equal(unname(per_draw[s, , ]),
                 reference_pred_gau(x, mu[, , s, drop = FALSE], sigma[, s, drop = FALSE]),
                 tolerance = 1e-12)
  }
})
