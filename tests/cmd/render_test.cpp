// The YAML scalars tarnwell-check writes, for inputs the loader's round trip cannot reach:
// bytes that are not UTF-8 (libyaml delivers only valid UTF-8) and every UTF-8 edge; and the
// unit-file and environment-file syntax it reads with --unit, as systemd reads it.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "cmd/tarnwell-check/render.hpp"
#include "cmd/tarnwell-check/unit.hpp"

namespace tarnwell::check {
namespace {

TEST(DeployRender, QuoteEscapesWhatYAMLWouldNotReadBack) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", R"("")"},
      {"plain: # - [x]", R"("plain: # - [x]")"},
      {"\"\\", R"("\"\\")"},
      {std::string("a\0b", 3), R"("a\0b")"},
      {"\x01\x1f\x7f", R"("\x01\x1f\x7f")"},
      {"\t\n\r\x1b", R"("\t\n\r\e")"},
      {"\xc2\x80\xc2\x85\xc2\x9f", R"("\x80\x85\x9f")"},  // C1 controls, NEL
      {"\xc2\xa0\xc3\xa9", "\"\xc2\xa0\xc3\xa9\""},       // NBSP, é stand
      {"\xe2\x80\xa8\xe2\x80\xa9", R"("\u2028\u2029")"},  // line/paragraph separators
      {"\xef\xbb\xbf\xef\xbf\xbe\xef\xbf\xbf", R"("\ufeff\ufffe\uffff")"},
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},  // U+1F600 stands
      {"\xf4\x8f\xbf\xbf", "\"\xf4\x8f\xbf\xbf\""},  // U+10FFFF stands
      // Not UTF-8: each offending byte alone.
      {"\xff", R"("\xff")"},
      {"\xc3", R"("\xc3")"},                          // truncated
      {"\xc3(", R"("\xc3(")"},                        // bad continuation
      {"\xc0\xaf", R"("\xc0\xaf")"},                  // overlong "/"
      {"\xe0\x80\xaf", R"("\xe0\x80\xaf")"},          // overlong, 3 bytes
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},          // a surrogate
      {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},  // above U+10FFFF
      {"\x80x", R"("\x80x")"},                        // lone continuation
  };
  for (const Case& c : cases) EXPECT_EQ(QuoteYAML(c.in), c.want) << c.want;
}

TEST(DeployRender, FloatsInShortestExactForm) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  struct Case {
    double in;
    std::string want;
  } cases[] = {
      {0.0, "0.0"},   {-0.0, "-0.0"},    {1.0, "1.0"},
      {0.1, "0.1"},   {1e300, "1e+300"}, {5e-324, "5e-324"},
      {kInf, ".inf"}, {-kInf, "-.inf"},  {std::nan(""), ".nan"},
  };
  for (const Case& c : cases) EXPECT_EQ(FloatYAML(c.in), c.want) << c.want;
}

// Each row as systemd 252 took it (systemd-analyze verify, SYSTEMD_LOG_LEVEL=debug, prints the
// Environment= it parsed): refused is the rest of the line it logged "Invalid syntax, ignoring"
// for, of which it kept only the words before.
TEST(DeployUnit, EnvironmentWordsAsSystemdSplitsThem) {
  using Words = std::vector<std::string>;
  struct Case {
    std::string in;
    Words want;
    std::string refused = {};
  } cases[] = {
      {"", {}},
      {"A=1 B=2", {"A=1", "B=2"}},
      {"  A=1\t B=2  ", {"A=1", "B=2"}},
      {R"("A=two words" B=x)", {"A=two words", "B=x"}},
      {R"(A="two words")", {"A=two words"}},  // quotes may start mid-word
      {R"('A=it"s' B='')", {"A=it\"s", "B="}},
      {R"(A=\s C=\x41\n)", {"A= ", "C=A\n"}},
      {R"("A=\"q\"\\")", {"A=\"q\"\\"}},
      {R"(A=\101\102 B=\u00e9 C=\U0001F600)", {"A=AB", "B=\u00e9", "C=\U0001F600"}},
      // Escapes it refuses end the line there: an unknown letter, "\ ", NULs, octal past 255,
      // \U past the code points or a surrogate, a short \x, a quote left open.
      {R"(T=abc X=a\qb Y=1)", {"T=abc"}, R"(X=a\qb Y=1)"},
      {R"(X=a\qb T=abc)", {}, R"(X=a\qb T=abc)"},
      {R"(A=a\ b Z=1)", {}, R"(A=a\ b Z=1)"},
      {R"(P=1 "Q=open)", {"P=1"}, R"("Q=open)"},
      {R"(E=\0 F=x)", {}, R"(E=\0 F=x)"},
      {R"(R=\x00 S=2)", {}, R"(R=\x00 S=2)"},
      {R"(I=\u0000 J=z)", {}, R"(I=\u0000 J=z)"},
      {R"(G=\777 H=y)", {}, R"(G=\777 H=y)"},
      {R"(J=\U0000D800 K=2)", {}, R"(J=\U0000D800 K=2)"},
      {R"(L=\x4 M=3)", {}, R"(L=\x4 M=3)"},
      // A word that is not UTF-8 alone is passed over.
      {R"(K=\uD800 L=w)", {"L=w"}},
  };
  for (const Case& c : cases) {
    const EnvironmentWords got = SplitWords(c.in);
    EXPECT_EQ(got.words, c.want) << c.in;
    EXPECT_EQ(got.refused, c.refused) << c.in;
  }
}

TEST(DeployUnit, EnvironmentFileAsSystemdReadsIt) {
  using Vars = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    std::string in;
    Vars want;
  } cases[] = {
      {"A=1\nB=2", {{"A", "1"}, {"B", "2"}}},
      {"# c\n; c\n\n  A = spaced  \n", {{"A", "spaced"}}},
      {"A=\"x y\"\nB='a \\ b'\n", {{"A", "x y"}, {"B", "a \\ b"}}},
      {"A=\"q\\\"\\$\\n\"\n", {{"A", "q\"$\\n"}}},           // only \" \\ \` \$ unescaped
      {"A=one\\\ntwo\n", {{"A", "onetwo"}}},                 // a continued line
      {"A=\nB\n1X=2\nC-D=3\nE=5", {{"A", ""}, {"E", "5"}}},  // no '=' or bad names: skipped
      {"T=abc=\r\n", {{"T", "abc="}}},                       // a CR LF file
      {"A=\"open", {{"A", "open"}}},
      // systemd's NEWLINE is "\n\r": a lone CR ends a line, an escaped one continues it.
      {"ID=x\rT=abc", {{"ID", "x"}, {"T", "abc"}}},
      {"A=one\\\rtwo\rB\rC=3", {{"A", "onetwo"}, {"C", "3"}}},
      {"# c\rA=1", {{"A", "1"}}},
      {"# c \\\nA=1\nB=2", {{"B", "2"}}},  // a comment continued, as systemd 252 reads it
  };
  for (const Case& c : cases) EXPECT_EQ(ParseEnvironmentFile(c.in), c.want) << c.in;
}

TEST(DeployUnit, OnlyTheServiceSettingsThatMatter) {
  const std::vector<UnitSetting> got = ParseUnit(
      "[Unit]\nUser=not-here\n[Service]\n# User=commented\nUser = tarnwell\n"
      "Environment=A=1 \\\n  B=2\nExecStart=/bin/x\nEnvironmentFile=-/etc/t.env\n"
      "[Install]\nEnvironment=C=3\n[Service]\nEnvironment=\n");
  std::vector<std::string> shown;
  for (const UnitSetting& s : got) shown.push_back(fmt::format("{} {}={}", s.line, s.key, s.value));
  EXPECT_EQ(shown, (std::vector<std::string>{"5 User=tarnwell", "6 Environment=A=1  B=2",
                                             "9 EnvironmentFile=-/etc/t.env", "13 Environment="}));
  // A file that ends inside a continued setting: the setting is what was gathered, once.
  const std::vector<UnitSetting> cut = ParseUnit("[Service]\nEnvironment=A=1 \\");
  ASSERT_EQ(cut.size(), 1u);
  EXPECT_EQ(fmt::format("{} {}={}", cut[0].line, cut[0].key, cut[0].value), "2 Environment=A=1");
}

// systemd's rule for the mount namespace: below an inaccessible folder nothing is opened again,
// below a tmpfs or a private /tmp the longer entries name the new file system's paths, and
// otherwise the longest entry holding the path decides, the stricter one where two name it.
// The paths are under a folder no host has, so that no real path resolves elsewhere.
TEST(DeployUnit, SandboxLongestEntryDecides) {
  using Mode = Sandbox::Mode;
  Sandbox box;
  auto add = [&](std::string path, Mode mode, std::string setting) {
    box.entries.push_back(
        Sandbox::Entry{.path = std::move(path), .mode = mode, .setting = std::move(setting)});
  };
  const std::string r = "/tarnwell-check-none";
  add("/", Mode::kReadOnly, "ProtectSystem=strict");
  add(r + "/home", Mode::kImplicit, "ProtectSystem=strict");
  add(r + "/home", Mode::kInaccessible, "ProtectHome=yes");
  add(r + "/home/u/rw", Mode::kReadWrite, "ReadWritePaths=home/u/rw");
  add(r + "/srv", Mode::kReadWrite, "ReadWritePaths=srv");
  add(r + "/srv/ro", Mode::kReadOnly, "ReadOnlyPaths=srv/ro");
  add(r + "/srv/ro/rw", Mode::kReadWrite, "ReadWritePaths=srv/ro/rw");
  add(r + "/both", Mode::kReadWrite, "ReadWritePaths=both");
  add(r + "/both", Mode::kReadOnly, "ReadOnlyPaths=both");
  add(r + "/t", Mode::kTmpfs, "ProtectHome=tmpfs");
  add(r + "/t/rw", Mode::kReadWrite, "ReadWritePaths=t/rw");
  add(r + "/tmp", Mode::kPrivateTmp, "PrivateTmp=yes");
  struct Case {
    std::string path;
    Mode mode;
    std::string by;
  };
  const std::vector<Case> cases = {
      {r + "/etc", Mode::kReadOnly, "ProtectSystem=strict"},
      {r + "/home/u", Mode::kInaccessible, "ProtectHome=yes"},
      {r + "/home/u/rw", Mode::kInaccessible, "ProtectHome=yes"},
      {r + "/srv", Mode::kReadWrite, "ReadWritePaths=srv"},
      {r + "/srv//x/./", Mode::kReadWrite, "ReadWritePaths=srv"},
      {r + "/srvx", Mode::kReadOnly, "ProtectSystem=strict"},  // whole components only
      {r + "/srv/ro/x", Mode::kReadOnly, "ReadOnlyPaths=srv/ro"},
      {r + "/srv/ro/rw/x", Mode::kReadWrite, "ReadWritePaths=srv/ro/rw"},
      {r + "/both", Mode::kReadOnly, "ReadOnlyPaths=both"},
      {r + "/t/rw", Mode::kTmpfs, "ProtectHome=tmpfs"},
      {r + "/tmp/x", Mode::kPrivateTmp, "PrivateTmp=yes"},
  };
  for (const Case& c : cases) {
    const Sandbox::Access a = box.Of(c.path);
    ASSERT_NE(a.by, nullptr) << c.path;
    EXPECT_EQ(static_cast<int>(a.mode), static_cast<int>(c.mode)) << c.path;
    EXPECT_EQ(a.by->setting, c.by) << c.path;
  }
  EXPECT_EQ(Sandbox{}.Of(r + "/x").by, nullptr);
}

}  // namespace
}  // namespace tarnwell::check
