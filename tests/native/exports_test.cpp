// The installed shared object exports exactly the six public functions.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

TEST(Exports, SharedObjectDefinesExactlyThePublicFunctions) {
  const std::string so = TARVIK_SO;
  ASSERT_TRUE(std::ifstream(so).good())
      << so << " is missing: install the package first (make test does)";
  const std::string cmd = "nm -D --defined-only '" + so + "'";
  FILE *pipe = popen(cmd.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::vector<std::string> names;
  char line[1024];
  while (std::fgets(line, sizeof line, pipe) != nullptr) {
    std::istringstream fields(line);
    std::string address, type, name;
    if (fields >> address >> type >> name) names.push_back(name);
  }
  ASSERT_EQ(pclose(pipe), 0) << cmd;
  std::sort(names.begin(), names.end());
  const std::vector<std::string> expected = {
      "comp_adjfactor", "find_double_max", "log_sum_exp",
      "log_sum_exp_c",  "pred_gau",        "sum_double"};
  EXPECT_EQ(names, expected);
}

}  // namespace
