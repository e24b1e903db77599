# Every argument of pred_gau() and comp_adjfactor() wrong in type, shape,
# length and number of dimensions, empty, and too large for a native call.
# Each case either stops with an input error whose message names the argument,
# or gives the documented result; none may crash, and the caller's objects
# are unchanged afterwards.  The fixtures are longer than 16 doubles, so that
# R allocates them (and the copies .C hands over) on their own, where the
# sanitizers and valgrind see an overrun.  Vectors too long for .C are
# compact sequences such as 1:3e9, which have no memory behind them; they are
# written into the calls, never kept with the fixtures, because comparing or
# copying one would expand it.

bad_input_fixture <- function() {
  set.seed(20)
  n <- 20; p <- 3; n_classes <- 17; n_draws <- 6
  env <- new.env(parent = parent.frame())
  env$x <- matrix(rnorm(n * p), n, p)
  env$mu <- array(rnorm(p * n_classes * n_draws), c(p, n_classes, n_draws))
  env$sigma <- matrix(exp(rnorm(p * n_draws, sd = 0.3)), p, n_draws)
  env$log_prior <- rnorm(n_classes)
  env$df <- as.data.frame(env$x)
  env$weight <- rnorm(40)
  env$rate <- rexp(30, 0.2)
  env
}

# An input error and its whole message: the wording is part of what the
# functions promise, so a wrong count or a lost clause is a failure.
refuses <- function(call, message) {
  list(call = substitute(call), message = message)
}
# A documented result: `check` is called with the value.
gives <- function(call, check) {
  list(call = substitute(call), check = check)
}

all_nan <- function(value) all(is.nan(value))

pred_gau_cases <- list(
  # x: type
  refuses(pred_gau(NULL, mu, sigma),
          "`x` must be a numeric matrix, a data frame or a numeric vector, not NULL"),
  refuses(pred_gau(matrix("1", 20, 3), mu, sigma),
          "`x` must be a numeric matrix, a data frame or a numeric vector, not a character matrix"),
  refuses(pred_gau(x > 0, mu, sigma),
          "`x` must be a numeric matrix, a data frame or a numeric vector, not a logical matrix"),
  refuses(pred_gau(x + 0i, mu, sigma),
          "`x` must be a numeric matrix, a data frame or a numeric vector, not a complex matrix"),
  refuses(pred_gau(as.raw(1:3), mu, sigma),
          "`x` must be a numeric matrix, a data frame or a numeric vector, not a raw vector"),
  refuses(pred_gau(as.list(x[1, ]), mu, sigma),
          "`x` must be a numeric matrix, a data frame or a numeric vector, not a list"),
  refuses(pred_gau(factor(x[1, ]), mu, sigma),
          "`x` must be a numeric matrix, a data frame or a numeric vector, not a factor"),
  refuses(pred_gau(mean, mu, sigma),
          "`x` must be a numeric matrix, a data frame or a numeric vector, not a function"),
  refuses(pred_gau(Sys.Date() + 0:2, mu, sigma),
          "`x` must be a numeric matrix, a data frame or a numeric vector, not a Date object"),
  refuses(pred_gau(globalenv(), mu, sigma),
          "`x` must be a numeric matrix, a data frame or a numeric vector, not an environment"),
  refuses(pred_gau(transform(df, V2 = "a"), mu, sigma),
          "`x` must have numeric columns only; column `V2` is a character vector"),
  refuses(pred_gau(transform(df, V2 = factor(V2)), mu, sigma),
          "`x` must have numeric columns only; column `V2` is a factor"),
  refuses(pred_gau(transform(df, V2 = V2 > 0), mu, sigma),
          "`x` must have numeric columns only; column `V2` is a logical vector"),
  refuses(pred_gau(transform(df, V3 = as.Date("2020-01-01")), mu, sigma),
          "`x` must have numeric columns only; column `V3` is a Date object"),
  refuses(pred_gau(local({ d <- df; d$V2 <- x[, 1:2]; d }), mu, sigma),
          "`x` must have numeric columns only; column `V2` is a numeric matrix"),
  refuses(pred_gau(local({ d <- df; d$V2 <- as.list(x[, 2]); d }), mu, sigma),
          "`x` must have numeric columns only; column `V2` is a list"),
  # x: shape and dimension count
  refuses(pred_gau(array(x, c(20, 3, 1)), mu, sigma),
          "`x` must be a matrix of cases by features, not a numeric 3-dimensional array"),
  refuses(pred_gau(x[, 1:2], mu, sigma),
          "`mu` must have 2 rows, one per feature (column of `x`), not 3"),
  refuses(pred_gau(cbind(x, 1), mu, sigma),
          "`mu` must have 4 rows, one per feature (column of `x`), not 3"),
  refuses(pred_gau(x[1, 1:2], mu, sigma),
          "`mu` must have 2 rows, one per feature (column of `x`), not 3"),
  refuses(pred_gau(structure(x, dimnames = list(NULL, c("a", "b", "c"))),
                   structure(mu, dimnames = list(c("a", "c", "b"), NULL, NULL)),
                   sigma),
          paste0("the column names of `x` must be the feature names of `mu` (its row names), in ",
                 "the same order")),
  gives(pred_gau(array(x[2, ], 3), mu, sigma),
        function(v) expect_identical(v, pred_gau(x[2, , drop = FALSE], mu, sigma))),
  gives(pred_gau(df, mu, sigma),
        function(v) expect_identical(v, pred_gau(x, mu, sigma))),
  gives(pred_gau(structure(x, class = "ts_like"), mu, sigma),
        function(v) expect_identical(v, pred_gau(x, mu, sigma))),

  # mu
  refuses(pred_gau(x, NULL, sigma),
          "`mu` must be a numeric P x C x S array (or a P x C matrix), not NULL"),
  refuses(pred_gau(x, as.vector(mu), sigma),
          "`mu` must be a numeric P x C x S array (or a P x C matrix), not a numeric vector"),
  refuses(pred_gau(x, array(mu, length(mu)), sigma),
          paste0("`mu` must be a numeric P x C x S array (or a P x C matrix), not a numeric ",
                 "1-dimensional array")),
  refuses(pred_gau(x, array(mu, c(dim(mu), 1)), sigma),
          paste0("`mu` must be a numeric P x C x S array (or a P x C matrix), not a numeric ",
                 "4-dimensional array")),
  refuses(pred_gau(x, array("0", dim(mu)), sigma),
          paste0("`mu` must be a numeric P x C x S array (or a P x C matrix), not a character ",
                 "3-dimensional array")),
  refuses(pred_gau(x, mu > 0, sigma),
          paste0("`mu` must be a numeric P x C x S array (or a P x C matrix), not a logical ",
                 "3-dimensional array")),
  refuses(pred_gau(x, as.data.frame(mu[, , 1]), sigma),
          "`mu` must be a numeric P x C x S array (or a P x C matrix), not a data frame"),
  refuses(pred_gau(x, as.list(mu), sigma),
          "`mu` must be a numeric P x C x S array (or a P x C matrix), not a list"),
  refuses(pred_gau(x, mu[1:2, , ], sigma),
          "`mu` must have 3 rows, one per feature (column of `x`), not 2"),
  refuses(pred_gau(x, mu[, , 1], sigma),
          "`sigma` must have 1 column, one per draw of `mu`, not 6"),
  gives(pred_gau(x, mu[, , 1], sigma[, 1]),
        function(v) expect_identical(v, pred_gau(x, mu[, , 1, drop = FALSE],
                                                 sigma[, 1, drop = FALSE]))),

  # sigma
  refuses(pred_gau(x, mu, NULL),
          "`sigma` must be a numeric P x S matrix (or a length-P vector), not NULL"),
  refuses(pred_gau(x, mu, sigma > 0),
          "`sigma` must be a numeric P x S matrix (or a length-P vector), not a logical matrix"),
  refuses(pred_gau(x, mu, as.data.frame(sigma)),
          "`sigma` must be a numeric P x S matrix (or a length-P vector), not a data frame"),
  refuses(pred_gau(x, mu, array(sigma, c(dim(sigma), 1))),
          paste0("`sigma` must be a numeric P x S matrix (or a length-P vector), not a numeric ",
                 "3-dimensional array")),
  refuses(pred_gau(x, mu, sigma[1:2, ]), "`sigma` must have 3 rows, one per feature, not 2"),
  refuses(pred_gau(x, mu, rbind(sigma, 1)), "`sigma` must have 3 rows, one per feature, not 4"),
  refuses(pred_gau(x, mu, sigma[, -1]),
          "`sigma` must have 6 columns, one per draw of `mu`, not 5"),
  refuses(pred_gau(x, mu, sigma[, 1]),
          "`sigma` must have 6 columns, one per draw of `mu`, not 1"),
  refuses(pred_gau(x, mu, array(sigma[, 1], 3)),
          "`sigma` must have 6 columns, one per draw of `mu`, not 1"),
  refuses(pred_gau(x, mu, as.vector(sigma)),
          "`sigma` must have 3 rows, one per feature, not 18"),
  gives(pred_gau(x, mu[, , 2], array(sigma[, 2], 3)),
        function(v) expect_identical(v, pred_gau(x, mu[, , 2], sigma[, 2]))),

  # log_prior
  refuses(pred_gau(x, mu, sigma, letters[1:17]),
          "`log_prior` must be a numeric vector or NULL, not a character vector"),
  refuses(pred_gau(x, mu, sigma, NA),
          "`log_prior` must be a numeric vector or NULL, not a logical vector"),
  refuses(pred_gau(x, mu, sigma, as.list(log_prior)),
          "`log_prior` must be a numeric vector or NULL, not a list"),
  refuses(pred_gau(x, mu, sigma, factor(log_prior)),
          "`log_prior` must be a numeric vector or NULL, not a factor"),
  refuses(pred_gau(x, mu, sigma, cbind(log_prior)),
          "`log_prior` must be a numeric vector or NULL, not a numeric matrix"),
  refuses(pred_gau(x, mu, sigma, log_prior[-1]),
          "`log_prior` must have length 17, one per class, not 16"),
  refuses(pred_gau(x, mu, sigma, c(log_prior, 0)),
          "`log_prior` must have length 17, one per class, not 18"),
  refuses(pred_gau(x, mu, sigma, numeric(0)),
          "`log_prior` must have length 17, one per class, not 0"),
  gives(pred_gau(x, mu, sigma, array(log_prior, 17)),
        function(v) expect_identical(v, pred_gau(x, mu, sigma, log_prior))),
  gives(pred_gau(x, mu, sigma, replace(log_prior, 4, NA)),
        function(v) expect_true(all(is.na(v)))),
  gives(pred_gau(x, mu, sigma, rep(-Inf, 17)), all_nan),
  gives(pred_gau(x, mu, sigma, replace(log_prior, 4, Inf)), function(v) {
    expect_true(all(is.nan(v[, 4])))
    expect_identical(v[, -4], matrix(0, 20, 16))
  }),

  # values are not checked: non-finite ones give what the README promises
  gives(pred_gau(replace(x, 5, NA), mu, sigma), function(v) {
    expect_true(all(is.na(v[5, ])))
    expect_identical(v[-5, ], pred_gau(x, mu, sigma)[-5, ])
  }),
  gives(pred_gau(replace(x, 5, -Inf), mu, sigma), function(v) {
    expect_true(all(is.nan(v[5, ])))
    expect_false(anyNA(v[-5, ]))
  }),
  gives(pred_gau(x, replace(mu, 4, NaN), sigma), all_nan),
  gives(pred_gau(x, replace(mu, 4, NA), sigma), function(v) expect_true(all(is.na(v)))),
  gives(pred_gau(x, local({ m <- mu; m[2, 5, ] <- Inf; m }), sigma), function(v) {
    expect_identical(v[, 5], rep(0, 20))
    expect_equal(rowSums(v), rep(1, 20), tolerance = 1e-14)
  }),
  gives(pred_gau(x, mu, replace(sigma, 1, NA)), function(v) expect_true(all(is.na(v)))),
  gives(pred_gau(x, mu, replace(sigma, 1, -1)), all_nan),
  gives(pred_gau(x, mu, replace(sigma, 1, 0)), function(v) {
    expect_identical(v, pred_gau(x, mu[, , -1], sigma[, -1]))
  }),
  gives(pred_gau(x, mu, replace(sigma, 1, Inf)), function(v) {
    expect_identical(v, pred_gau(x, mu[, , -1], sigma[, -1]))
  }),
  gives(pred_gau(x, mu, local({ s <- sigma; s[1, ] <- 0; s })), all_nan),
  gives(pred_gau(replace(x, 5, mu[1, 4, 2]), mu, replace(sigma, 4, 0)), function(v) {
    expect_true(is.nan(v[5, 4]))
    expect_identical(v[5, -4], rep(0, 16))
    expect_false(anyNA(v[-5, ]))
  }),

  # missing arguments are R's own error, naming the argument
  refuses(pred_gau(mu = mu, sigma = sigma), 'argument "x" is missing, with no default'),
  refuses(pred_gau(x, sigma = sigma), 'argument "mu" is missing, with no default'),
  refuses(pred_gau(x, mu), 'argument "sigma" is missing, with no default'),

  # empty pieces
  gives(pred_gau(x[0, ], mu, sigma),
        function(v) expect_identical(v, matrix(numeric(0), 0, 17))),
  gives(pred_gau(df[0, ], mu, sigma),
        function(v) expect_identical(v, matrix(numeric(0), 0, 17))),
  gives(pred_gau(x[, 0], mu[0, , ], sigma[0, ], log_prior), function(v) {
    want <- exp(log_prior) / sum(exp(log_prior))
    expect_equal(v, matrix(want, 20, 17, byrow = TRUE), tolerance = 1e-14)
  }),
  gives(pred_gau(df[, 0], mu[0, , ], sigma[0, ]),
        function(v) expect_equal(v, matrix(1 / 17, 20, 17), tolerance = 1e-14)),
  gives(pred_gau(numeric(0), mu[0, , ], sigma[0, ]),
        function(v) expect_equal(v, matrix(1 / 17, 1, 17), tolerance = 1e-14)),
  gives(pred_gau(x, mu[, 0, ], sigma),
        function(v) expect_identical(v, matrix(numeric(0), 20, 0))),
  refuses(pred_gau(x, mu[, 0, ], sigma, 0),
          "`log_prior` must have length 0, one per class, not 1"),
  gives(pred_gau(x, mu[, , 0], sigma[, 0]),
        function(v) expect_identical(v, matrix(NaN, 20, 17))),
  gives(pred_gau(x[0, 0], mu[0, 0, 0, drop = FALSE], sigma[0, 0]),
        function(v) expect_identical(v, matrix(numeric(0), 0, 0))),

  # past what .C and an int take
  refuses(pred_gau(matrix(numeric(0), 50000, 0), array(numeric(0), c(0, 50000, 1)),
                   matrix(numeric(0), 0, 1)),
          paste0("the result would have 2,500,000,000 elements (50,000 cases of `x` ",
                 "by 50,000 classes of `mu`), more than the 2,147,483,647 a native ",
                 "call can take")),
  refuses(pred_gau(data.frame(row.names = 1:50000), array(numeric(0), c(0, 50000, 1)),
                   matrix(numeric(0), 0, 1)),
          paste0("the result would have 2,500,000,000 elements (50,000 cases of `x` ",
                 "by 50,000 classes of `mu`), more than the 2,147,483,647 a native ",
                 "call can take")),
  refuses(pred_gau(1:3e9, mu, sigma),
          "`x` has 3,000,000,000 elements, more than the 2,147,483,647 a native call can take"),
  refuses(pred_gau(x, mu, 1:3e9),
          "`sigma` has 3,000,000,000 elements, more than the 2,147,483,647 a native call can take"),
  refuses(pred_gau(x[, 1, drop = FALSE], mu[1, , , drop = FALSE], sigma[1, , drop = FALSE], 1:3e9),
          "`log_prior` must have length 17, one per class, not 3,000,000,000"),

  # exactly at the limit: 2^31 - 1 elements pass the size check and the call
  # stops at a later check that reads only dimensions; 2^31 elements are
  # refused, in a shape that a later dimension check would also refuse, so
  # that a size check letting them through fails here without allocating.
  # A compact sequence given a dim attribute stays compact.  Arguments that
  # are copied once past the check (`x` as a vector or a data frame, `mu` as
  # a P x C matrix, `sigma` as a vector) and the result are held at the
  # limit in test-utils-checks.R and test-pred_gau.R.
  refuses(pred_gau(structure(seq_len(2^31 - 1), dim = c(1, 2^31 - 1)), mu, sigma),
          "`mu` must have 2,147,483,647 rows, one per feature (column of `x`), not 3"),
  refuses(pred_gau(structure(seq_len(2^31), dim = c(2^30, 2)), mu, sigma),
          "`x` has 2,147,483,648 elements, more than the 2,147,483,647 a native call can take"),
  refuses(pred_gau(x[, 1, drop = FALSE], structure(seq_len(2^31 - 1), dim = c(1, 2^31 - 1, 1)),
                   sigma[1, 1, drop = FALSE], 0),
          "`log_prior` must have length 2,147,483,647, one per class, not 1"),
  refuses(pred_gau(x, structure(seq_len(2^31), dim = c(2, 2^30, 1)), sigma),
          "`mu` has 2,147,483,648 elements, more than the 2,147,483,647 a native call can take"),
  refuses(pred_gau(x[, 1, drop = FALSE], mu[1, , , drop = FALSE],
                   structure(seq_len(2^31 - 1), dim = c(1, 2^31 - 1))),
          "`sigma` must have 6 columns, one per draw of `mu`, not 2,147,483,647"),
  refuses(pred_gau(x, mu, structure(seq_len(2^31), dim = c(2, 2^30))),
          "`sigma` has 2,147,483,648 elements, more than the 2,147,483,647 a native call can take")
)

comp_adjfactor_cases <- list(
  # weight
  refuses(comp_adjfactor(NULL, rate), "`weight` must be a numeric vector, not NULL"),
  refuses(comp_adjfactor(as.character(weight), rate),
          "`weight` must be a numeric vector, not a character vector"),
  refuses(comp_adjfactor(weight > 0, rate),
          "`weight` must be a numeric vector, not a logical vector"),
  refuses(comp_adjfactor(NA, rate), "`weight` must be a numeric vector, not a logical vector"),
  refuses(comp_adjfactor(weight + 0i, rate),
          "`weight` must be a numeric vector, not a complex vector"),
  refuses(comp_adjfactor(as.list(weight), rate), "`weight` must be a numeric vector, not a list"),
  refuses(comp_adjfactor(factor(weight), rate), "`weight` must be a numeric vector, not a factor"),
  refuses(comp_adjfactor(data.frame(weight), rate),
          "`weight` must be a numeric vector, not a data frame"),
  refuses(comp_adjfactor(matrix(weight, 20), rate),
          "`weight` must be a numeric vector, not a numeric matrix"),
  refuses(comp_adjfactor(array(weight, c(20, 2, 1)), rate),
          "`weight` must be a numeric vector, not a numeric 3-dimensional array"),
  refuses(comp_adjfactor(Sys.Date() + 1:3, rate),
          "`weight` must be a numeric vector, not a Date object"),
  refuses(comp_adjfactor(1:3e9, rate),
          paste0("`weight` has 3,000,000,000 elements, more than the 2,147,483,647 a native call ",
                 "can take")),
  refuses(comp_adjfactor(rate = rate), 'argument "weight" is missing, with no default'),
  gives(comp_adjfactor(array(weight, 40), rate),
        function(v) expect_identical(v, comp_adjfactor(weight, rate))),
  gives(comp_adjfactor(structure(weight, names = seq_along(weight)), rate),
        function(v) expect_identical(v, comp_adjfactor(weight, rate))),
  gives(comp_adjfactor(seq_len(40), rate),
        function(v) expect_identical(v, comp_adjfactor(as.double(1:40), rate))),
  gives(comp_adjfactor(replace(weight, 7, NA), rate), function(v) expect_true(is.na(v))),
  gives(comp_adjfactor(replace(weight, 7, NaN), rate), function(v) expect_true(is.nan(v))),
  gives(comp_adjfactor(replace(weight, 7, Inf), rate),
        function(v) expect_identical(v, Inf)),
  gives(comp_adjfactor(replace(weight, c(7, 8), c(Inf, -Inf)), rate),
        function(v) expect_true(is.nan(v))),
  gives(comp_adjfactor(numeric(0), rate), function(v) expect_identical(v, 0)),

  # rate
  refuses(comp_adjfactor(weight, NULL), "`rate` must be a numeric vector, not NULL"),
  refuses(comp_adjfactor(weight, "1"), "`rate` must be a numeric vector, not a character vector"),
  refuses(comp_adjfactor(weight, NA), "`rate` must be a numeric vector, not a logical vector"),
  refuses(comp_adjfactor(weight, as.list(rate)), "`rate` must be a numeric vector, not a list"),
  refuses(comp_adjfactor(weight, cbind(rate, rate)),
          paste0("`rate` must be a numeric vector, not a numeric matrix of 2 ",
                 "columns; pass the one column that holds the rate draws")),
  refuses(comp_adjfactor(weight, 1:3e9),
          "`rate` has 3,000,000,000 elements, more than the 2,147,483,647 a native call can take"),
  # exactly at the limit, as for pred_gau() above (an invalid rate stops a
  # `weight` let through); `rate` is read whole past the size check, so it
  # is held at the limit in test-comp_adjfactor.R.
  refuses(comp_adjfactor(seq_len(2^31 - 1), -1),
          "`rate` must hold Poisson rates, numbers of 0 or more; element 1 is -1"),
  refuses(comp_adjfactor(seq_len(2^31), -1),
          paste0("`weight` has 2,147,483,648 elements, more than the 2,147,483,647 a native call ",
                 "can take")),
  refuses(comp_adjfactor(weight), 'argument "rate" is missing, with no default'),
  refuses(comp_adjfactor(weight, replace(rate, 30, -1e-300)),
          "`rate` must hold Poisson rates, numbers of 0 or more; element 30 is -1e-300"),
  refuses(comp_adjfactor(weight, replace(rate, 2, -Inf)),
          "`rate` must hold Poisson rates, numbers of 0 or more; element 2 is -Inf"),
  refuses(comp_adjfactor(weight, replace(rate, 5, NA)),
          "`rate` must hold Poisson rates, numbers of 0 or more; element 5 is NA"),
  refuses(comp_adjfactor(weight, replace(rate, 5, NaN)),
          "`rate` must hold Poisson rates, numbers of 0 or more; element 5 is NaN"),
  gives(comp_adjfactor(weight, numeric(0)), function(v) expect_identical(v, NaN)),
  gives(comp_adjfactor(numeric(0), numeric(0)), function(v) expect_identical(v, 0)),
  gives(comp_adjfactor(weight, replace(rate, 3, Inf)),
        function(v) expect_equal(v, comp_adjfactor(weight, rate[-3]) * 29 / 30,
                                 tolerance = 1e-14)),
  gives(comp_adjfactor(weight[1], c(Inf, 1)),
        function(v) expect_identical(v, weight[1] * exp(-1) / 2)),
  gives(comp_adjfactor(weight, c(1e300, 1e300)), function(v) expect_identical(v, 0)),
  gives(comp_adjfactor(weight, as.integer(round(rate))),
        function(v) expect_identical(v, comp_adjfactor(weight, round(rate))))
)

# One case: the call either stops with the expected input error or gives a
# value that passes the case's check; either way the fixtures are as before.
check_input_case <- function(case, env) {
  # A deep copy: the list would otherwise share its elements with env.
  before <- unserialize(serialize(as.list(env), NULL))
  if (!is.null(case$message)) {
    err <- tryCatch(eval(case$call, env), error = identity)
    expect_s3_class(err, "error")
    msg <- conditionMessage(err)
    if (startsWith(case$message, "argument ")) {
      # R's own error for a missing argument: R's wording, of which the
      # part naming the argument is held.
      expect_match(msg, case$message, fixed = TRUE)
    } else {
      expect_s3_class(err, "tarvik_error_input")
      expect_identical(conditionCall(err)[[1L]], case$call[[1L]])
      expect_false(grepl("\\.$", msg))
      expect_identical(msg, case$message)
    }
  } else {
    value <- eval(case$call, env)
    expect_type(value, "double")
    check <- case$check
    environment(check) <- env  # the check refers to the fixtures too
    check(value)
  }
  expect_identical(as.list(env)[names(before)], before)
}

for (case in c(pred_gau_cases, comp_adjfactor_cases)) {
  test_that(paste(deparse(case$call, width.cutoff = 500L), collapse = " "), {
    check_input_case(case, bad_input_fixture())
  })
}
