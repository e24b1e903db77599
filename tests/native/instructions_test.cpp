// The installed shared object holds no fused multiply-add instruction: the
// vector paths round after every operation, as the literal path and R's
// normal density do, and a compiler free to contract a * b + c would not.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>

namespace {

TEST(Instructions, SharedObjectHasNoFusedMultiplyAdd) {
  const std::string so = TARVIK_SO;
  ASSERT_TRUE(std::ifstream(so).good())
      << so << " is missing: install the package first (make test does)";
  const std::string cmd = "objdump -d --no-show-raw-insn '" + so + "'";
  FILE *pipe = popen(cmd.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  long lines = 0;
  std::string fused;
  char line[1024];
  while (std::fgets(line, sizeof line, pipe) != nullptr) {
    ++lines;
    const std::string text = line;
    for (const char *op : {"vfmadd", "vfmsub", "vfnmadd", "vfnmsub", "vfma"})
      if (text.find(op) != std::string::npos && fused.empty()) fused = text;
  }
  ASSERT_EQ(pclose(pipe), 0) << cmd;
  EXPECT_GT(lines, 100) << "objdump printed almost nothing";
  EXPECT_TRUE(fused.empty()) << "fused multiply-add found: " << fused;
}

}  // namespace
