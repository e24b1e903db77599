# predict() for the classifier object: class probabilities or labels of new
# cases, computed by pred_gau() on the object's draws.

predict.gau_draws <- function(object, newdata, type = c("prob", "class"),
                              prior = NULL, cl = NULL, ...) {
  call <- sys.call()
  type <- match.arg(type)
  x <- newdata_matrix(newdata, object$features, call)
  log_prior <- object$log_prior
  prob <- pred_gau(x, object$mu, object$sigma, log_prior, cl = cl, ...)
  if (type == "class") {
    return(factor(object$classes[max.col(prob, ties.method = "first")],
                  levels = object$classes))
  }
  prob
}
