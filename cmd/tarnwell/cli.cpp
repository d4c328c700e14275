#include "cmd/tarnwell/cli.hpp"

#include <fmt/format.h>

#include "internal/base/base.hpp"

namespace tarnwell::cli {

std::string Usage(std::string_view program) {
  return fmt::format(
      "Usage of {}:\n  -config string\n    \tpath to YAML config file (default {})\n", program,
      base::Quote(kDefaultConfigPath));
}

namespace {

CommandLine failure(std::string_view program, std::string message) {
  CommandLine cl;
  cl.outcome = CommandLine::Outcome::kError;
  cl.diagnostic = std::move(message) + "\n" + Usage(program);
  cl.status = 2;
  return cl;
}

}  // namespace

CommandLine Parse(const std::vector<std::string>& argv) {
  // An empty argument vector has no program name; parse it as no options.
  const std::string program = argv.empty() ? "tarnwell" : argv[0];
  CommandLine cl;
  for (size_t i = 1; i < argv.size();) {
    const std::string& arg = argv[i];
    // Parsing ends at the first non-option; a lone "-" is a non-option too.
    if (arg.size() < 2 || arg[0] != '-') break;
    size_t minuses = 1;
    if (arg[1] == '-') {
      minuses = 2;
      if (arg.size() == 2) break;  // "--" ends the options and is consumed
    }
    std::string_view name = std::string_view(arg).substr(minuses);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return failure(program, fmt::format("bad flag syntax: {}", arg));
    }
    ++i;
    bool hasValue = false;
    std::string_view value;
    if (auto eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      hasValue = true;
    }
    if (name != "config") {
      if (name == "h" || name == "help") {
        cl.outcome = CommandLine::Outcome::kHelp;
        cl.diagnostic = Usage(program);
        cl.status = 0;
        return cl;
      }
      return failure(program, fmt::format("flag provided but not defined: -{}", name));
    }
    if (!hasValue) {
      // The separate form takes the next argument whatever it looks like.
      if (i >= argv.size()) return failure(program, "flag needs an argument: -config");
      value = argv[i++];
    }
    cl.configPath = std::string(value);
  }
  return cl;
}

}  // namespace tarnwell::cli
