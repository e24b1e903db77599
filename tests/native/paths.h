// Every computation path, for tests parameterised over them.
#ifndef TARVIK_TESTS_PATHS_H
#define TARVIK_TESTS_PATHS_H

#include <gtest/gtest.h>

#include <string>

#include "tarvik_private.h"

namespace paths {

// All paths, the unsupported ones included: those tests skip themselves.
inline auto all() {
  return testing::Values(tarvik::Path::literal, tarvik::Path::baseline,
                         tarvik::Path::avx2, tarvik::Path::avx512);
}

inline std::string name(const testing::TestParamInfo<tarvik::Path> &info) {
  switch (info.param) {
    case tarvik::Path::literal:
      return "Literal";
    case tarvik::Path::baseline:
      return "Baseline";
    case tarvik::Path::avx2:
      return "Avx2";
    case tarvik::Path::avx512:
      return "Avx512";
  }
  return "Unknown";
}

}  // namespace paths

#endif  // TARVIK_TESTS_PATHS_H
