// The daemon's command line: one option, -config PATH, in the conventional
// single-dash syntax (one or two leading hyphens, "=" or a separate value),
// with a usage text and the exit statuses operators script against:
// 0 after a help request, 2 after a command-line error.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tarnwell::cli {

inline constexpr std::string_view kDefaultConfigPath = "config.yaml";

struct CommandLine {
  enum class Outcome { kRun, kHelp, kError };
  Outcome outcome = Outcome::kRun;
  std::string configPath{kDefaultConfigPath};
  // What goes to the standard error stream before the process ends (help and errors).
  std::string diagnostic;
  // The exit status for kHelp (0) and kError (2).
  int status = 0;
};

// The three-line usage text for a program invoked as `program`.
std::string Usage(std::string_view program);

// Parses argv (argv[0] is the program's name and is not parsed).
CommandLine Parse(const std::vector<std::string>& argv);

}  // namespace tarnwell::cli
