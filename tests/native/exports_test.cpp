// The installed shared object exports exactly the six public functions.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tool_output.h"

namespace {

TEST(Exports, SharedObjectDefinesExactlyThePublicFunctions) {
  const std::string so = TARVIK_SO;
  ASSERT_TRUE(std::ifstream(so).good())
      << so << " is missing: install the package first (make test does)";
  // -D reads the dynamic symbol table, and --defined-only drops names the object merely imports.
  const std::string cmd = "nm -D --defined-only '" + so + "'";
  const tool_output::Output out = tool_output::run(cmd);
  ASSERT_TRUE(out.ran) << cmd;
  std::vector<std::string> names;
  for (const std::string &line : out.lines) {
    std::istringstream fields(line);
    std::string address, type, name;
    // A defined symbol prints as address, type and name; a line with fewer fields is skipped.
    if (fields >> address >> type >> name) names.push_back(name);
  }
  // EXPECT_EQ compares in order, so names must take the byte order of the expected list; an extra
  // or repeated name fails.
  std::sort(names.begin(), names.end());
  const std::vector<std::string> expected = {
      "comp_adjfactor", "find_double_max", "log_sum_exp",
      "log_sum_exp_c",  "pred_gau",        "sum_double"};
  EXPECT_EQ(names, expected);
}

}  // namespace
