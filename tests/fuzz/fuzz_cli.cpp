// The command line: the input, cut at NUL bytes, is the argument vector (its first piece the
// program's name). Properties: each outcome carries the status and text operators script
// against, parsing is deterministic, the program's name only ever shows in the usage text, and
// nothing written after the point where parsing stopped changes the result.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "cmd/tarnwell/cli.hpp"
#include "tests/fuzz/fuzz.hpp"

namespace {

using tarnwell::cli::CommandLine;
using tarnwell::cli::Parse;
using tarnwell::cli::Usage;
using tarnwell::fuzz::Show;
using Outcome = CommandLine::Outcome;

bool same(const CommandLine& a, const CommandLine& b) {
  return a.outcome == b.outcome && a.configPath == b.configPath && a.diagnostic == b.diagnostic &&
         a.status == b.status;
}

bool startsWith(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

void checkOutcome(const CommandLine& got, const std::string& program) {
  const std::string usage = Usage(program);
  switch (got.outcome) {
    case Outcome::kRun:
      FUZZ_CHECK(got.diagnostic.empty(), "run with diagnostic {}", Show(got.diagnostic));
      FUZZ_CHECK(got.status == 0, "run with status {}", got.status);
      return;
    case Outcome::kHelp:
      FUZZ_CHECK(got.status == 0, "help with status {}", got.status);
      FUZZ_CHECK(got.diagnostic == usage, "help printed {}", Show(got.diagnostic));
      return;
    case Outcome::kError: {
      FUZZ_CHECK(got.status == 2, "error with status {}", got.status);
      const std::string_view d = got.diagnostic;
      FUZZ_CHECK(d.size() > usage.size() + 1 && d.substr(d.size() - usage.size()) == usage &&
                     d[d.size() - usage.size() - 1] == '\n',
                 "error diagnostic {} does not end in a newline and the usage text", Show(d));
      FUZZ_CHECK(startsWith(d, "flag provided but not defined: -") ||
                     startsWith(d, "flag needs an argument: -config\n") ||
                     startsWith(d, "bad flag syntax: -"),
                 "unknown error message {}", Show(d));
      return;
    }
  }
  FUZZ_CHECK(false, "outcome {} out of range", static_cast<int>(got.outcome));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> argv = tarnwell::fuzz::SplitOnNul(tarnwell::fuzz::AsText(data, size));
  const std::string program = argv.empty() ? "tarnwell" : argv[0];

  const CommandLine got = Parse(argv);
  checkOutcome(got, program);
  FUZZ_CHECK(same(got, Parse(argv)), "two parses of the same arguments differ");

  // The program's name is not parsed: another name changes the usage text and nothing else.
  if (!argv.empty()) {
    std::vector<std::string> renamed = argv;
    renamed[0] = "prog";
    const CommandLine other = Parse(renamed);
    FUZZ_CHECK(other.outcome == got.outcome && other.status == got.status &&
                   other.configPath == got.configPath,
               "argv[0] {} changed the parse", Show(argv[0]));
    if (got.outcome != Outcome::kRun) {
      const std::string mine =
          got.diagnostic.substr(0, got.diagnostic.size() - Usage(program).size());
      FUZZ_CHECK(other.diagnostic == mine + Usage("prog"), "argv[0] changed the message {}",
                 Show(other.diagnostic));
    }
  }

  // Arguments after "--" are never parsed, and after help or an error (other than a missing
  // value, which a further argument would supply) parsing has stopped for good.
  std::vector<std::string> longer = argv.empty() ? std::vector<std::string>{"tarnwell"} : argv;
  const bool missingValue =
      got.outcome == Outcome::kError && startsWith(got.diagnostic, "flag needs an argument: ");
  if (missingValue) return 0;
  if (got.outcome == Outcome::kRun) longer.emplace_back("--");
  longer.emplace_back("-bogus");
  longer.emplace_back("-config=elsewhere.yaml");
  FUZZ_CHECK(same(Parse(longer), got), "arguments after the end of parsing changed the result");
  return 0;
}
