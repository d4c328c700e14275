#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "internal/config/config.hpp"

namespace tarnwell::config {
namespace {

// The YAML, in flow style, that sets the key at path ("pool.dedicated[].name") to value,
// with one entry in each list on the way.
std::string setting(std::string_view path, std::string_view value) {
  const size_t dot = path.find('.');
  std::string_view head = path.substr(0, dot);
  const bool list = head.ends_with("[]");
  if (list) head.remove_suffix(2);
  const std::string inner =
      dot == std::string_view::npos ? std::string(value) : setting(path.substr(dot + 1), value);
  // The last key takes the value itself, a list among them too.
  return list && dot != std::string_view::npos ? fmt::format("{{{}: [{}]}}", head, inner)
                                               : fmt::format("{{{}: {}}}", head, inner);
}

// The lint keeps its own table of the schema; the decoder must read every key in it. (The
// other way round, tests/deploy lints the rendering of a configuration with every key set and
// finds no unknown key.)
TEST(ConfigLint, EveryKeyOfTheLintIsOneTheDecoderReads) {
  const std::vector<std::string> paths = SchemaPaths();
  ASSERT_GT(paths.size(), 20u);
  for (const std::string& path : paths) {
    SCOPED_TRACE(path);
    // A value of the wrong kind for each: a list where a record goes, a mapping elsewhere.
    const bool list = path.ends_with("[]");
    const bool record = !list && std::any_of(paths.begin(), paths.end(), [&](const auto& p) {
      return p.starts_with(path + ".");
    });
    const std::string yaml = setting(path, record ? "[]" : "{}");
    base::Result<Config> decoded = Decode(yaml);
    ASSERT_FALSE(decoded) << yaml;
    std::string shown = path;
    for (size_t at = shown.find("[]"); at != std::string::npos; at = shown.find("[]", at)) {
      shown.replace(at, 2, "[0]");
    }
    if (list) shown.resize(shown.size() - 3);
    EXPECT_NE(decoded.error().Message().find(" for " + shown), std::string::npos)
        << decoded.error().Message();
  }
}

TEST(ConfigLint, NearestKeyAndLines) {
  const Lint lint = LintText(
      "pool:\n  autonomous:\n    mni: 3\n    prefix: x\n  Dedicated: []\n"
      "mcp_http: {listen_address: x, bearer_token_env: T}\n"
      "quota: {poll_interval: 0, pool_interval: 1s}\n" +
      std::string(100, 'k') + ": 1\n");
  std::vector<std::string> got;
  for (const Finding& f : lint.findings) {
    got.push_back(fmt::format("{} {} {}", f.line, f.key, f.hint));
  }
  EXPECT_EQ(got, (std::vector<std::string>{
                     "3 pool.autonomous.mni did you mean \"min\"?",
                     "5 pool.Dedicated did you mean \"dedicated\"?",
                     "6 mcp_http.listen_address ",
                     "7 quota.poll_interval write 30s to say so, or remove the key",
                     "7 quota.pool_interval did you mean \"poll_interval\"?",
                     // A key beyond any typo of ours, shown short and quoted.
                     "8 \"" + std::string(40, 'k') + "\"... ",
                 }));
  EXPECT_EQ(lint.lines.at("pool.autonomous.prefix"), 4);
  EXPECT_EQ(lint.lines.at("mcp_http.bearer_token_env"), 6);
  EXPECT_EQ(lint.lines.count("pool.autonomous.mni"), 0u);
}

}  // namespace
}  // namespace tarnwell::config
