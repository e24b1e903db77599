// The installed shared object holds no fused multiply-add instruction: the
// vector paths round after every operation, as the literal path and R's
// normal density do, and a compiler free to contract a * b + c would not.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "tool_output.h"

namespace {

TEST(Instructions, SharedObjectHasNoFusedMultiplyAdd) {
  const std::string so = TARVIK_SO;
  ASSERT_TRUE(std::ifstream(so).good())
      << so << " is missing: install the package first (make test does)";
  const std::string cmd = "objdump -d --no-show-raw-insn '" + so + "'";
  const tool_output::Output out = tool_output::run(cmd);
  ASSERT_TRUE(out.ran) << cmd;
  std::string fused;
  for (const std::string &text : out.lines)
    for (const char *op : {"vfmadd", "vfmsub", "vfnmadd", "vfnmsub", "vfma"})
      if (text.find(op) != std::string::npos && fused.empty()) fused = text;
  EXPECT_GT(out.lines.size(), 100u) << "objdump printed almost nothing";
  EXPECT_TRUE(fused.empty()) << "fused multiply-add found: " << fused;
}

}  // namespace
