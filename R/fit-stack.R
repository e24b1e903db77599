# The stack of spreads: its weights, and the shared model's least share.

# Stacking weights: the w on the simplex that maximise the cross-validated
# log score f(w) = sum_i log sum_k w_k P[i, k] of the mixture of the
# candidates' predictive probabilities of the held-out labels (P[i, k] that
# of case i's class under candidate k).  f is concave, so its maximum on
# the simplex is where the KKT conditions hold: with g = grad f / n,
# g_k = 1 where w_k > 0 and g_k <= 1 where w_k = 0 (sum_k w_k g_k = 1 at
# every w, f being log-homogeneous).
#
# Sequential quadratic steps: at w, the quadratic model of f, gradient
# n g = G'1 and Hessian -G'G with G = diag(1 / Pw) P, maximised over the
# simplex (simplex_qp(), an active set over the candidates), then a
# backtracking line search along the step.  Near the maximum the steps
# are Newton's on the candidates left, so a few (5 to 10 on the data sets
# we measured) reach it to rounding, where the EM iteration of a mixture's
# weights needs thousands.  Cases that every candidate gives 0 add exact
# zeros and are left out; each row is divided by its largest entry (which
# adds a constant to f) so that G stays finite.  Where a quadratic step
# cannot be solved, the EM iteration takes over from the current weights.
stack_weights <- function(P, iterations = 100L) {
  k <- ncol(P)
  if (k == 1L) return(1)
  P <- P[which(rowSums(P) > 0), , drop = FALSE]
  n <- nrow(P)
  w <- rep(1 / k, k)
  if (n == 0L) return(w)
  P <- P / row_extreme(P, pmax)
  score <- function(w) {
    pw <- drop(P %*% w)
    if (all(pw > 0)) sum(log(pw)) / n else -Inf
  }
  f <- score(w)
  for (it in seq_len(iterations)) {
    G <- P / drop(P %*% w)
    g <- .colSums(G, n, k) / n
    # (the model's linear term is 2 g: H w = g for the f above)
    x <- tryCatch(simplex_qp(crossprod(G) / n, 2 * g, w),
                  error = function(e) NULL)
    if (is.null(x) || anyNA(x)) return(stack_weights_em(P, w))
    d <- x - w
    gain <- sum(g * d)                       # f's slope along the step
    if (!(gain > 1e-12)) break
    s <- 1
    repeat {
      f_new <- score(w + s * d)
      if (f_new >= f + 1e-4 * s * gain) break
      s <- s / 2
      if (s < 1e-10) return(w)
    }
    w <- w + s * d
    w[w < 0] <- 0
    w <- w / sum(w)
    done <- f_new - f < 1e-15 * max(1, abs(f))
    f <- f_new
    if (done) break
  }
  w
}

# The x on the simplex that minimises x'Hx / 2 - b'x (H positive
# semidefinite, a ridge of 1e-10 of its mean diagonal added), by a primal
# active set from the feasible x0: on the free candidates the equality-
# constrained minimum (one linear system with the multiplier mu of
# sum x = 1); a candidate that goes negative on the way is fixed at 0, one
# whose bound multiplier (Hx - b)_j + mu is negative is freed.
simplex_qp <- function(H, b, x0) {
  k <- length(b)
  H <- H + diag(1e-10 * max(mean(diag(H)), 1e-300), k)
  x <- x0
  free <- x > 0
  for (iter in seq_len(10L * k + 10L)) {
    fi <- which(free)
    nf <- length(fi)
    sol <- solve(rbind(cbind(H[fi, fi, drop = FALSE], 1), c(rep(1, nf), 0)),
                 c(b[fi], 1))
    xf <- sol[seq_len(nf)]
    if (all(xf >= 0)) {
      x[] <- 0
      x[fi] <- xf
      mult <- drop(H %*% x) - b + sol[nf + 1L]
      mult[free] <- Inf
      j <- which.min(mult)
      if (mult[j] >= -1e-12 * max(abs(b))) return(x)
      free[j] <- TRUE
    } else {
      # Along the segment to the free minimum until a candidate reaches 0.
      cur <- x[fi]
      neg <- xf < 0
      ratio <- cur[neg] / (cur[neg] - xf[neg])
      x[fi] <- cur + min(ratio) * (xf - cur)
      out <- fi[neg][ratio <= min(ratio) * (1 + 1e-12)]
      x[out] <- 0
      free[out] <- FALSE
    }
  }
  x
}

# The EM iteration of a mixture's weights from w (it increases f at every
# step): w_k <- w_k mean_i P[i, k] / (P w)_i, as two matrix-vector products
# on P' (no N x K temporary), at most `iterations` steps.  P's rows are
# positive; (P w)_i is then positive unless a weight has underflowed to 0,
# which the step's NaN shows, and that step is taken over the cases left.
stack_weights_em <- function(P, w, iterations = 1000L) {
  tP <- t(P)
  n <- ncol(tP)
  for (it in seq_len(iterations)) {
    tot <- drop(crossprod(tP, w))
    w_new <- w * drop(tP %*% (1 / tot)) / n
    if (anyNA(w_new)) {
      inv <- 1 / tot
      inv[!(tot > 0)] <- 0
      w_new <- w * drop(tP %*% inv) / sum(tot > 0)
    }
    if (max(abs(w_new - w)) < 1e-10) {
      w <- w_new
      break
    }
    w <- w_new
  }
  w
}

# The shared model's least weight in a stack of spreads.

# A class-specific covariance fitted to few cases can be far too tight in
# a direction its cases happen not to spread in, and a new case of that
# class off that direction then gets almost no probability under the class
# parts, however well the shared covariance places it.  The spread's folds
# cannot show such a case when the training data hold none: on oils (64
# training cases, 7 classes) the folds choose class parts alone, and one
# held-out sunflower case, off its class's own covariance, costs 5 to 19
# nats (lda, with one covariance, gives it 0.99995).  So the shared model
# keeps at least `shared_floor` of a stack's weight, the class parts the
# rest in the proportions the folds chose: no class probability then falls
# below shared_floor times the shared model's.  The shared part is the
# cheapest at predict time, so it comes on top of the `stack_parts` cap.
shared_floor <- 0.05

# The weights w (the shared model first, summing to 1) with the shared
# model's raised to at least `floor` and the others scaled down to make
# room.
floor_shared <- function(w, floor = shared_floor) {
  if (w[1L] >= floor) return(w)
  w[-1L] <- w[-1L] * ((1 - floor) / sum(w[-1L]))
  w[1L] <- floor
  w
}

# Label noise: the share of cases whose class is drawn from the class prior
# whatever their features.

# A Gaussian class model gives a case inside a tight class but labelled
# otherwise a probability that falls with the square of its distance and
# the classes' log-determinants, and no covariance factor reaches that
# (on ionosphere, "bad" returns near the tight "good" class's centre cost
# 5 to 6.5 nats each).  The folds can say how often the labels disagree
# with every feature: under the model in which a case's class is, with
# probability eps, drawn from the class prior pi independently of its
# features, and otherwise from the classifier,
#
#   p(c | x) = (1 - eps) p_model(c | x) + eps pi_c,
#
# and the features' density, sum_c pi_c f_c(x), is unchanged (each class
# density becomes (1 - eps) f_c + eps f).  The held-out log score
# S(eps) = sum_i log((1 - eps) P_i + eps pi_i), P_i the stack's
# probability of case i's class and pi_i its fold's prior of that class,
# is concave in eps: its slope S'(eps) = sum_i (pi_i - P_i) /
# ((1 - eps) P_i + eps pi_i) falls, so eps is 0 where S'(0) <= 0 and else
# the root of S' in (0, noise_max), by bisection on log-probabilities
# (P_i may be far below the smallest double).  `log_p` and `log_pi` are
# log P_i and log pi_i.
noise_max <- 0.5
choose_noise <- function(log_p, log_pi) {
  ok <- is.finite(log_pi) & !is.na(log_p)
  log_p <- log_p[ok]
  log_pi <- log_pi[ok]
  if (length(log_p) == 0L) return(0)
  # (pi - P) / ((1 - e) P + e pi) = (1 - r) / ((1 - e) r + e), r = P / pi
  lr <- log_p - log_pi
  slope <- function(e) {
    r <- exp(pmin(lr, 700))
    sum((1 - r) / ((1 - e) * r + e))
  }
  if (!(slope(0) > 0)) return(0)
  if (slope(noise_max) >= 0) return(noise_max)
  lo <- 0
  hi <- noise_max
  while (hi - lo > 1e-10) {
    mid <- (lo + hi) / 2
    if (slope(mid) > 0) lo <- mid else hi <- mid
  }
  (lo + hi) / 2
}
