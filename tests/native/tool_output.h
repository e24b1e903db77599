// The lines a command-line tool (nm, objdump) prints about a built file, for
// the tests that read the library's symbol table and instructions.
#ifndef TARVIK_TESTS_TOOL_OUTPUT_H
#define TARVIK_TESTS_TOOL_OUTPUT_H

#include <cstdio>
#include <string>
#include <vector>

namespace tool_output {

struct Output {
  bool ran = false;  // the command could be started and exited with 0
  std::vector<std::string> lines;
};

// Runs cmd through the shell and collects its standard output line by line,
// without the newlines.
inline Output run(const std::string &cmd) {
  Output out;
  FILE *pipe = popen(cmd.c_str(), "r");
  if (pipe == nullptr) return out;
  std::string line;
  char buf[1024];
  while (std::fgets(buf, sizeof buf, pipe) != nullptr) {
    line += buf;
    if (!line.empty() && line.back() == '\n') {
      line.pop_back();
      out.lines.push_back(line);
      line.clear();
    }
  }
  if (!line.empty()) out.lines.push_back(line);
  out.ran = pclose(pipe) == 0;
  return out;
}

}  // namespace tool_output

#endif  // TARVIK_TESTS_TOOL_OUTPUT_H
