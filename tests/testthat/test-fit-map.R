# The decorrelating map of a fit: its centre and rotation.

test_that("a given m0 of a decorrelated fit is in rotated units about the overall mean", {
  # m0 = 0 in the rotated units is the mean of all the training cases (40
  # of one class, 10 of each other), not the mean of the class means: with
  # the weight of a million cases it holds every class mean there, and with
  # the default weight it is the default prior.
  d <- iris[c(1:40, 51:60, 101:110), ]
  tied <- gau_fit(Species ~ ., d, k0 = 1e6, m0 = 0, draws = 10, spread = "shared")
  expect_equal(matrix(coef(tied)[1:12], 4), matrix(colMeans(d[1:4]), 4, 3),
               tolerance = 1e-4)
  given <- gau_fit(Species ~ ., d, m0 = 0, draws = 10, spread = "shared")
  default <- gau_fit(Species ~ ., d, draws = 10, spread = "shared")
  expect_equal(predict(given, d), predict(default, d), tolerance = 1e-10)
})
