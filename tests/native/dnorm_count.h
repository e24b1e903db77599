// How many times the library has called R's normal density in this thread.
// The test binary defines Rf_dnorm4 itself (dnorm_count.cpp): the library's
// calls reach that definition, which counts them and hands them to R's own.
// The literal path calls it once per term and the vector path not at all
// on finite input, so the count shows which path ran where the results,
// identical to the bit, cannot.
#ifndef TARVIK_TESTS_DNORM_COUNT_H
#define TARVIK_TESTS_DNORM_COUNT_H

namespace dnorm_count {

long calls();

}  // namespace dnorm_count

#endif  // TARVIK_TESTS_DNORM_COUNT_H
