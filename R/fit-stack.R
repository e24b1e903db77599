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
