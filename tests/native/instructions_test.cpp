// No fused multiply-add in the vector paths of the installed shared object:
// they round after every operation, as the literal path and R's normal
// density do, and a compiler free to contract a * b + c would not.  In a
// build without FMA (R's default flags) the whole object is checked; in one
// with FMA (make test-native-fma: -march=native, where the compiler may
// contract anywhere) the vector paths are, by their names.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "simd.h"
#include "tool_output.h"

namespace {

bool is_fused(const std::string &line) {
  for (const char *op : {"vfmadd", "vfmsub", "vfnmadd", "vfnmsub", "vfma"})
    if (line.find(op) != std::string::npos) return true;
  return false;
}

// The disassembly, function by function: objdump starts each one with a
// line "address <demangled name>:".
std::map<std::string, std::vector<std::string>> functions_of(
    const std::string &so) {
  const std::string cmd = "objdump -d -C --no-show-raw-insn '" + so + "'";
  const tool_output::Output out = tool_output::run(cmd);
  EXPECT_TRUE(out.ran) << cmd;
  EXPECT_GT(out.lines.size(), 100u) << "objdump printed almost nothing";
  std::map<std::string, std::vector<std::string>> fns;
  std::vector<std::string> *current = nullptr;
  for (const std::string &line : out.lines) {
    const std::size_t open = line.find(" <");
    if (open != std::string::npos && line.size() > 2 &&
        line.compare(line.size() - 2, 2, ">:") == 0) {
      current = &fns[line.substr(open + 2, line.size() - open - 4)];
    } else if (current != nullptr) {
      current->push_back(line);
    }
  }
  return fns;
}

TEST(Instructions, VectorPathsHaveNoFusedMultiplyAdd) {
  const std::string so = TARVIK_SO;
  ASSERT_TRUE(std::ifstream(so).good())
      << so << " is missing: install the package first (make test does)";
  const auto fns = functions_of(so);
  std::vector<std::string> kernels;
#ifdef TARVIK_VECTOR
  kernels.push_back("pred_gau_baseline(");
#endif
#ifdef TARVIK_AVX2
  kernels.push_back("pred_gau_avx2(");
#endif
#ifdef TARVIK_AVX512
  kernels.push_back("pred_gau_avx512(");
  kernels.push_back("pred_gau_avx512_wide(");
#endif
  for (const std::string &kernel : kernels) {
    int found = 0, divisions = 0;
    for (const auto &[name, lines] : fns) {
      if (name.find(kernel) == std::string::npos) continue;
      ++found;
      for (const std::string &line : lines) {
        EXPECT_FALSE(is_fused(line)) << name << ": " << line;
        if (line.find("divpd") != std::string::npos) ++divisions;
      }
    }
    EXPECT_EQ(found, 1) << kernel << " not found, or more than once";
    // The function found is the vector loop: it divides whole registers.
    EXPECT_GT(divisions, 0) << kernel << " holds no vector division";
  }
}

#ifndef __FMA__
TEST(Instructions, SharedObjectBuiltWithoutFmaHasNone) {
  const std::string so = TARVIK_SO;
  ASSERT_TRUE(std::ifstream(so).good()) << so << " is missing";
  for (const auto &[name, lines] : functions_of(so))
    for (const std::string &line : lines)
      ASSERT_FALSE(is_fused(line)) << name << ": " << line;
}
#endif

}  // namespace
