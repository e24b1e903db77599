#!/bin/sh
# Writes poisson_reference.h: Poisson probabilities p(k; lambda) =
# exp(-lambda) lambda^k / k! to 40 significant digits, computed by bc with
# 100 decimal digits, at the counts where comp_adjfactor starts the column
# of a rate whose exp(-lambda) is not a normal double (its mode, or K - 1
# below it).  Each rate is a double, given in hexadecimal and expanded to
# its exact decimal value for bc.  Run it from any directory:
#
#   sh tests/native/poisson_reference.sh
#
# log(k!) is the sum of log(j) up to k = 2000 and the Stirling series with
# 15 terms beyond (its first omitted term is below 1e-90 there); the two
# are checked against each other at k = 2000.
set -eu
here=$(dirname "$0")
out="$here/poisson_reference.h"

# rate (hex) and counts
points='
0x1.6240000000000p+9 1 2 3 8 15 16 17 100 400 707 708
0x1.62a6666666666p+9 1 2 5 15 16 17 100 500 700 708 709
0x1.64628f5c28f5cp+9 1 7 16 60 250 650 711 712
0x1.69b3333333333p+9 1 4 15 16 33 200 690 722 723
0x1.6d87ae147ae14p+9 2 9 16 18 120 600 730 731
0x1.7473333333333p+9 1 3 15 16 17 100 500 700 743 744
0x1.749999999999ap+9 13 14 15 16 20 300 744 745
0x1.7c20000000000p+9 14 16 19 80 500 759 760
0x1.9000000000000p+9 16 17 40 100 500 700 799 800
0x1.f426666666666p+9 100 300 600 900 999 1000
0x1.81cd6c8b43958p+13 8500 9000 11000 12000 12344 12345
0x1.e84809999999ap+19 970000 990000 999000 999999 1000000
'

bc_program() {
  cat <<'BC'
scale = 100
l10 = l(10)
define lfact_sum(k) {
  auto j, s
  s = 0
  for (j = 2; j <= k; j++) s += l(j)
  return (s)
}
define lfact_series(k) {
  auto s, k2, p
  s = (k + 0.5) * l(k) - k + 0.5 * l(8 * a(1))
  k2 = k * k
  p = k
  s += (1/6) / (2 * 1 * p); p *= k2
  s += (-1/30) / (4 * 3 * p); p *= k2
  s += (1/42) / (6 * 5 * p); p *= k2
  s += (-1/30) / (8 * 7 * p); p *= k2
  s += (5/66) / (10 * 9 * p); p *= k2
  s += (-691/2730) / (12 * 11 * p); p *= k2
  s += (7/6) / (14 * 13 * p); p *= k2
  s += (-3617/510) / (16 * 15 * p); p *= k2
  s += (43867/798) / (18 * 17 * p); p *= k2
  s += (-174611/330) / (20 * 19 * p); p *= k2
  s += (854513/138) / (22 * 21 * p); p *= k2
  s += (-236364091/2730) / (24 * 23 * p); p *= k2
  s += (8553103/6) / (26 * 25 * p); p *= k2
  s += (-23749461029/870) / (28 * 27 * p); p *= k2
  s += (8615841276005/14322) / (30 * 29 * p)
  return (s)
}
define lfact(k) {
  if (k <= 2000) return (lfact_sum(k))
  return (lfact_series(k))
}
/* log10 of p(k; lambda) */
define log10p(k, lam) {
  return ((-lam + k * l(lam) - lfact(k)) / l10)
}
define floor(x) {
  auto s, t
  s = scale; scale = 0; t = x / 1; scale = s
  if (t > x) t -= 1
  return (t)
}
BC
}

check=$( { bc_program; echo 'd = lfact_sum(2000) - lfact_series(2000)'
           echo 'if (d < 0) d = -d'; echo 'd < 10^-80'; } | bc -l)
[ "$check" = 1 ] || { echo "log(k!) by sum and series disagree" >&2; exit 1; }

{
  echo '// Written by poisson_reference.sh (bc, 100 digits): do not edit.'
  echo '// clang-format off'
  echo '// {rate, count, p(count; rate) to 40 significant digits}'
  echo 'struct PoissonReference {'
  echo '  double rate;'
  echo '  int count;'
  echo '  const char *p;'
  echo '};'
  echo 'const PoissonReference kPoissonReference[] = {'
  echo "$points" | while read -r rate counts; do
    [ -n "$rate" ] || continue
    exact=$(printf '%.60f' "$rate")
    for k in $counts; do
      value=$( { bc_program
                 echo "y = log10p($k, $exact)"
                 echo 'e = floor(y)'
                 echo 'm = e((y - e) * l10)'
                 echo 'scale = 39'
                 echo 'print m / 1, " ", e, "\n"'; } | bc -l | tr -d '\\\n')
      mant=${value% *}
      expo=${value##* }
      echo "    {$rate, $k, \"${mant}e${expo}\"},"
    done
  done
  echo '};'
  echo '// clang-format on'
} > "$out"
echo "wrote $out"
