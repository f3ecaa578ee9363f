// The Windows command line of a child process: the program and its separate
// arguments joined with the standard quoting that the C runtime's argument
// parser (and so every ordinary tool) undoes. Plain C++, so the joining is
// tested on every platform.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kalvreth::platform::windows_impl {

// One argument as it must appear on the command line: unchanged when it has
// no blank or double quote and is not empty; otherwise in double quotes, with
// every quote escaped and the backslashes before a quote (or the closing
// quote) doubled.
inline std::string quote_argument(std::string_view arg) {
  if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string_view::npos) return std::string(arg);
  std::string quoted = "\"";
  std::size_t backslashes = 0;
  for (const char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') {
      quoted.append(backslashes * 2 + 1, '\\');
    } else {
      quoted.append(backslashes, '\\');
    }
    backslashes = 0;
    quoted.push_back(c);
  }
  quoted.append(backslashes * 2, '\\');
  quoted.push_back('"');
  return quoted;
}

// "program arg1 arg2 ...", each piece quoted as needed.
inline std::string command_line(std::string_view program, const std::vector<std::string>& args) {
  std::string line = quote_argument(program);
  for (const auto& arg : args) {
    line.push_back(' ');
    line += quote_argument(arg);
  }
  return line;
}

}  // namespace kalvreth::platform::windows_impl
