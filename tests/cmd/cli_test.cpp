/*
 * Pins what Parse makes of an argument vector: the outcome, the path to run with, the status and
 * the exact diagnostic. A table row holds the arguments after the program name, and its expected
 * outcome selects which fields of the result are compared. The same usage text is checked against
 * Usage directly, then as the whole help diagnostic and as the tail of an error's. The flag syntax
 * and wording follow Go's flag package.
 */
#include "cmd/tarnwell/cli.hpp"

#include <gtest/gtest.h>

namespace tarnwell::cli {
namespace {

using Outcome = CommandLine::Outcome;

// The first line carries the program name, so this matches only results for "./tarnwell"; the
// table below has to parse under that same name.
const std::string kUsage =
    "Usage of ./tarnwell:\n"
    "  -config string\n"
    "    \tpath to YAML config file (default \"config.yaml\")\n";

TEST(CommandLine, UsageText) { EXPECT_EQ(Usage("./tarnwell"), kUsage); }

TEST(CommandLine, Table) {
  struct Case {
    std::vector<std::string> args;  // after the program name
    Outcome outcome;
    std::string path;     // for kRun
    std::string message;  // first line of the diagnostic for kError
  };
  // Parsing ends at the first argument that is no flag, a lone "-" included, and after "--": run
  // now -config x.yaml therefore keeps config.yaml. A flag's value is taken whatever it looks
  // like, and the split is at the first "=", so --config=a=b.yaml gives a=b.yaml. The first help
  // or faulty flag decides, as -bogus before -h shows.
  const Case cases[] = {
      {{}, Outcome::kRun, "config.yaml", ""},
      {{"-config", "a.yaml"}, Outcome::kRun, "a.yaml", ""},
      {{"--config", "a.yaml"}, Outcome::kRun, "a.yaml", ""},
      {{"-config=a.yaml"}, Outcome::kRun, "a.yaml", ""},
      {{"--config=a=b.yaml"}, Outcome::kRun, "a=b.yaml", ""},
      {{"-config", "-x"}, Outcome::kRun, "-x", ""},
      {{"-config", "--"}, Outcome::kRun, "--", ""},
      {{"-config="}, Outcome::kRun, "", ""},
      {{"-config", "~/conf/d.yaml"}, Outcome::kRun, "~/conf/d.yaml", ""},
      {{"-config", "a.yaml", "-config", "b.yaml"}, Outcome::kRun, "b.yaml", ""},
      {{"run", "now", "-config", "x.yaml"}, Outcome::kRun, "config.yaml", ""},
      {{"-", "-config", "x.yaml"}, Outcome::kRun, "config.yaml", ""},
      {{"--", "-config", "x.yaml"}, Outcome::kRun, "config.yaml", ""},
      {{"-config", "a.yaml", "--", "--bogus"}, Outcome::kRun, "a.yaml", ""},
      {{"-config", "a.yaml", "extra", "--bogus"}, Outcome::kRun, "a.yaml", ""},
      {{"-h"}, Outcome::kHelp, "", ""},
      {{"-help"}, Outcome::kHelp, "", ""},
      {{"--h"}, Outcome::kHelp, "", ""},
      {{"--help"}, Outcome::kHelp, "", ""},
      {{"-h=x"}, Outcome::kHelp, "", ""},
      {{"--help=yes"}, Outcome::kHelp, "", ""},
      {{"-config", "a.yaml", "-h"}, Outcome::kHelp, "", ""},
      {{"-config"}, Outcome::kError, "", "flag needs an argument: -config"},
      {{"--config"}, Outcome::kError, "", "flag needs an argument: -config"},
      {{"--verbose"}, Outcome::kError, "", "flag provided but not defined: -verbose"},
      {{"-v=1"}, Outcome::kError, "", "flag provided but not defined: -v"},
      {{"-conf", "x"}, Outcome::kError, "", "flag provided but not defined: -conf"},
      {{"-Config", "x"}, Outcome::kError, "", "flag provided but not defined: -Config"},
      {{"---x"}, Outcome::kError, "", "bad flag syntax: ---x"},
      {{"---"}, Outcome::kError, "", "bad flag syntax: ---"},
      {{"-=x"}, Outcome::kError, "", "bad flag syntax: -=x"},
      {{"--=x"}, Outcome::kError, "", "bad flag syntax: --=x"},
      {{"-bogus", "-h"}, Outcome::kError, "", "flag provided but not defined: -bogus"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv{"./tarnwell"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    std::string where = testing::PrintToString(c.args);
    CommandLine got = Parse(argv);
    // Stops at a wrong outcome, since the switch would then compare fields that belong to another
    // one.
    ASSERT_EQ(got.outcome, c.outcome) << where;
    switch (c.outcome) {
      case Outcome::kRun:
        EXPECT_EQ(got.configPath, c.path) << where;
        EXPECT_EQ(got.diagnostic, "") << where;
        break;
      case Outcome::kHelp:
        EXPECT_EQ(got.status, 0) << where;
        EXPECT_EQ(got.diagnostic, kUsage) << where;
        break;
      case Outcome::kError:
        EXPECT_EQ(got.status, 2) << where;
        EXPECT_EQ(got.diagnostic, c.message + "\n" + kUsage) << where;
        break;
    }
  }
}

// Here not even the program name is present, so Parse must not count on a first element.
TEST(CommandLine, EmptyArgumentVectorMeansNoOptions) {
  CommandLine got = Parse({});
  EXPECT_EQ(got.outcome, Outcome::kRun);
  EXPECT_EQ(got.configPath, "config.yaml");
}

}  // namespace
}  // namespace tarnwell::cli
