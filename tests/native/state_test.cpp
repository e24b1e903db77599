// The library keeps no state: its object files define no writable data.
// Anything in .data or .bss (nm types D, d, B, b, and G, g for the small
// data sections), or a unique global (u, a function-local static of an
// inline function), would be shared by every call and every thread.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tool_output.h"

namespace {

TEST(State, LibraryObjectsDefineNoWritableData) {
  const std::string lib = TARVIK_CORE_LIB;
  ASSERT_TRUE(std::ifstream(lib).good()) << lib << " is missing";
  // One line per symbol: "archive:object: address type name".
  const std::string cmd = "nm -A '" + lib + "'";
  const tool_output::Output out = tool_output::run(cmd);
  ASSERT_TRUE(out.ran) << cmd;
  std::vector<std::string> writable;
  int symbols = 0;
  for (const std::string &line : out.lines) {
    std::istringstream fields(line);
    std::string where, first, second, third;
    fields >> where >> first >> second;
    // Defined symbols have an address; undefined ones ("U name") do not.
    const bool has_address = static_cast<bool>(fields >> third);
    const std::string type = has_address ? second : first;
    ++symbols;
    if (type.size() == 1 &&
        std::string("DdBbGgu").find(type[0]) != std::string::npos)
      writable.push_back(line);
  }
  EXPECT_GT(symbols, 6) << "nm listed nothing: " << cmd;
  EXPECT_TRUE(writable.empty()) << "writable data in the library:\n"
                                << ::testing::PrintToString(writable);
}

}  // namespace
