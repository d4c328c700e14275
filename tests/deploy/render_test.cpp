// The YAML scalars tarnwell-check writes, for inputs the loader's round trip cannot reach:
// bytes that are not UTF-8 (libyaml delivers only valid UTF-8) and every UTF-8 edge.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "cmd/tarnwell-check/render.hpp"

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

}  // namespace
}  // namespace tarnwell::check
