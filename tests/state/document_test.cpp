#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <string>

#include "internal/state/state.hpp"
#include "tests/state/testing.hpp"

namespace tarnwell::state {
namespace {

Instant At(const char* text) {
  base::Result<Instant> t = Instant::Parse(text);
  EXPECT_TRUE(t.ok()) << text;
  return t.ok() ? *t : Instant{};
}

std::string MustMarshal(const State& s, Layout layout) {
  base::Result<std::string> doc = Marshal(s, layout);
  EXPECT_TRUE(doc.ok()) << doc.error().Message();
  return doc.ok() ? *doc : std::string();
}

// qel-auto-0 idle; web idle again after a failure at 08:15:42.5; last change at 08:15:42.731204.
std::unique_ptr<State> WorkedExample() {
  std::unique_ptr<State> s = State::New("");
  s->Sessions["qel-auto-0"].State = "idle";
  s->Sessions["web"].State = "idle";
  s->Sessions["web"].LastFail = At("2026-03-01T08:15:42.5Z");
  s->UpdatedAt = At("2026-03-01T08:15:42.731204Z");
  return s;
}

TEST(StateDocumentTest, WorkedExampleIndented) {
  std::string doc = MustMarshal(*WorkedExample(), Layout::kIndented);
  EXPECT_EQ(doc, testing::ReadAll(testing::Fixture("worked_example.json")));
  EXPECT_EQ(std::count(doc.begin(), doc.end(), '\n'), 15);  // 16 lines
  EXPECT_EQ(doc.back(), '}');
}

TEST(StateDocumentTest, WorkedExampleCompact) {
  std::unique_ptr<State> s = WorkedExample();
  const std::string want =
      R"({"sessions":{"qel-auto-0":{"state":"idle"},"web":{"state":"idle",)"
      R"("last_fail":"2026-03-01T08:15:42.5Z"}},"quota":{"paused":false,"active_account":""},)"
      R"("updated_at":"2026-03-01T08:15:42.731204Z"})";
  EXPECT_EQ(MustMarshal(*s, Layout::kCompact), want);
  EXPECT_EQ(s->JSON(), want);
}

TEST(StateDocumentTest, FreshStoreWritesEmptyTableOnItsKeyLine) {
  std::unique_ptr<State> s = State::New("");
  const std::string t = '"' + s->UpdatedAt.RFC3339() + '"';
  EXPECT_EQ(
      s->JSON(),
      R"({"sessions":{},"quota":{"paused":false,"active_account":""},"updated_at":)" + t + "}");
  EXPECT_EQ(MustMarshal(*s, Layout::kIndented),
            "{\n  \"sessions\": {},\n  \"quota\": {\n    \"paused\": false,\n"
            "    \"active_account\": \"\"\n  },\n  \"updated_at\": " +
                t + "\n}");
}

TEST(StateDocumentTest, EveryFieldInItsOrderAndOnlyWhenPresent) {
  std::unique_ptr<State> s = State::New("");
  SessionState& r = s->Sessions["b"];
  r.LastFail = At("2026-01-02T03:04:05Z");
  r.Task = "t";
  r.AssignedAt = At("2026-01-02T03:04:05.25+01:00");
  r.Project = "";  // present though empty
  r.State = "working";
  s->Sessions["a"];  // a record with nothing but an empty state word
  s->Sessions["B"].Task = "";
  s->Quota = QuotaState{true, "acct", At("2026-01-02T03:04:05Z")};
  s->UpdatedAt = At("2026-01-02T03:04:06Z");
  EXPECT_EQ(MustMarshal(*s, Layout::kCompact),
            R"({"sessions":{"B":{"state":"","task":""},"a":{"state":""},)"
            R"("b":{"state":"working","project":"","assigned_at":"2026-01-02T03:04:05.25+01:00",)"
            R"("task":"t","last_fail":"2026-01-02T03:04:05Z"}},)"
            R"("quota":{"paused":true,"active_account":"acct","resume_at":"2026-01-02T03:04:05Z"},)"
            R"("updated_at":"2026-01-02T03:04:06Z"})");
}

TEST(StateDocumentTest, EscapesTexts) {
  struct Case {
    std::string in;
    std::string out;  // between the quotes
  };
  const Case cases[] = {
      {"plain qel-auto-0", "plain qel-auto-0"},
      {"", ""},
      {"\"\\", R"(\"\\)"},
      {"\b\f\n\r\t", R"(\b\f\n\r\t)"},
      {std::string("\0\x01\x0b\x1f", 4), R"(\u0000\u0001\u000b\u001f)"},
      {"<a href=x>&amp;", R"(\u003ca href=x\u003e\u0026amp;)"},
      {"/'\x7f", "/'\x7f"},  // slash, apostrophe and DEL stand as they are
      {"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"},  // é € 😀
      {"a\xe2\x80\xa8"
       "b\xe2\x80\xa9"
       "c\xe2\x80\xa7",
       "a\\u2028b\\u2029c\xe2\x80\xa7"},
      {"\xef\xbf\xbd", "\xef\xbf\xbd"},  // U+FFFD itself is valid
      // Each byte that is not part of valid UTF-8 is one \ufffd.
      {"a\xff"
       "b",
       R"(a\ufffdb)"},
      {"\xc3", R"(\ufffd)"},                                // cut short
      {"\xe2\x82", R"(\ufffd\ufffd)"},                      // cut short
      {"\xc0\xaf", R"(\ufffd\ufffd)"},                      // overlong
      {"\xe0\x80\xaf", R"(\ufffd\ufffd\ufffd)"},            // overlong
      {"\xed\xa0\x80", R"(\ufffd\ufffd\ufffd)"},            // surrogate
      {"\xf4\x90\x80\x80", R"(\ufffd\ufffd\ufffd\ufffd)"},  // past U+10FFFF
      {"\x80\xc3\xa9\x80", "\\ufffd\xc3\xa9\\ufffd"},       // stray continuation bytes
      {"\xe2\x80<\xe2\x80\xa8", R"(\ufffd\ufffd\u003c\u2028)"},
      // Texts are scanned sixteen and eight bytes at a time: escapes at each end of a block.
      {"0123456789abcde\"", R"(0123456789abcde\")"},
      {"\"123456789abcdef", R"(\"123456789abcdef)"},
      {"0123456789abcdef<", R"(0123456789abcdef\u003c)"},
      {"0123456789abcdef0123456789abcde\t", R"(0123456789abcdef0123456789abcde\t)"},
      {"0123456789abcdef0123456789abcdef\xff", R"(0123456789abcdef0123456789abcdef\ufffd)"},
      {"0123456\n", R"(0123456\n)"},
      {"\n1234567", R"(\n1234567)"},
      {"01234567\xc3\xa9", "01234567\xc3\xa9"},
      // The last bytes of a text, fewer than sixteen, are taken from a padded copy: a run of
      // non-ASCII text that crosses into it, a sequence cut short by the end, escapes that fill
      // it, and a text of one byte to escape.
      {"0123456789abcdef0123456789ab\xe6\x97\xa5\xe6\x9c\xac",
       "0123456789abcdef0123456789ab\xe6\x97\xa5\xe6\x9c\xac"},  // 日本
      {"0123456789abcdef012345\xc3\xa9", "0123456789abcdef012345\xc3\xa9"},
      {"0123456789abcdef0123\xf0\x9f\x98", R"(0123456789abcdef0123\ufffd\ufffd\ufffd)"},
      {"0123456789abcdef0123<>&\"\\\n", R"(0123456789abcdef0123\u003c\u003e\u0026\"\\\n)"},
      {"&", R"(\u0026)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(base::Quote(c.in));
    std::string out;
    AppendString(out, c.in);
    EXPECT_EQ(out, '"' + c.out + '"');
    // A standard reader gets valid texts back unchanged, and U+FFFD for each bad byte.
    std::string back = nlohmann::json::parse(out).get<std::string>();
    if (c.out.find("\\ufffd") == std::string::npos) {
      EXPECT_EQ(back, c.in);
    } else {
      EXPECT_NE(back.find("\xef\xbf\xbd"), std::string::npos);
    }
  }
}

// The compact layout writes each record in one piece; the general writer, which the file's
// layout uses, must give the same bytes for every shape of record.
TEST(StateDocumentTest, CompactRecordWriterMatchesTheGeneralWriter) {
  const std::string texts[] = {
      "",
      "a",
      "idle",
      "qel-auto-0",
      "/srv/project-12",
      "review change #1234",
      "a<b",
      "tab\there",
      "0123456789abcdef\"",
      "r\xc3\xa9sum\xc3\xa9 \xe2\x80\xa8",
      "\xff\xfe bad bytes",
      std::string(40, 'x') + "&",
  };
  const std::optional<Instant> instants[] = {std::nullopt, At("2026-03-01T08:15:42.5Z"),
                                             At("0000-01-01T00:00:00.000000001-23:59")};
  std::unique_ptr<State> s = State::New("");
  size_t i = 0;
  for (const std::string& name : texts) {
    for (const std::string& text : texts) {
      SessionState& r = s->Sessions[name + "#" + std::to_string(i)];
      r.State = text;
      if (i % 2 == 0) r.Project = texts[(i / 2) % std::size(texts)];
      if (i % 3 != 1) r.Task = texts[(i * 7) % std::size(texts)];
      r.AssignedAt = instants[i % 3];
      r.LastFail = instants[(i / 3) % 3];
      ++i;
    }
  }
  const std::string compact = s->JSON();
  base::Result<std::string> general = MarshalGeneral(*s, Layout::kCompact);
  ASSERT_TRUE(general.ok()) << general.error().Message();
  EXPECT_EQ(compact, *general);
  EXPECT_EQ(nlohmann::json::parse(compact)["sessions"].size(), s->Sessions.size());
  // A hint from an earlier, smaller document leaves the buffer to grow on the way.
  for (size_t hint : {size_t{1}, compact.size() / 2, compact.size()}) {
    EXPECT_EQ(s->JSON(hint), compact) << "hint " << hint;
  }
}

// The answer to /status byte for byte, for a record whose name and texts all need escapes and
// that has every field, beside a plain one.
TEST(StateDocumentTest, SessionNamesAreEscapedAsKeysInTheCompactLayout) {
  std::unique_ptr<State> s = State::New("");
  SessionState& r = s->Sessions["w\"eb<1>\n"];
  r.State = "working";
  r.Project = "/srv/r\xc3\xa9sum\xc3\xa9 & co";
  r.AssignedAt = At("2026-03-01T08:00:00.120+09:00");
  r.Task = "fix \\ \x01 \xe2\x80\xa8 \xff";
  r.LastFail = At("2026-02-28T23:59:59Z");
  s->Sessions["a"].State = "idle";
  s->UpdatedAt = At("2026-03-01T08:15:42.731204Z");
  const std::string want =
      R"({"sessions":{"a":{"state":"idle"},)"
      R"("w\"eb\u003c1\u003e\n":{"state":"working","project":"/srv/résumé \u0026 co",)"
      R"("assigned_at":"2026-03-01T08:00:00.12+09:00","task":"fix \\ \u0001 \u2028 \ufffd",)"
      R"("last_fail":"2026-02-28T23:59:59Z"}},"quota":{"paused":false,"active_account":""},)"
      R"("updated_at":"2026-03-01T08:15:42.731204Z"})";
  EXPECT_EQ(s->JSON(), want);
  EXPECT_EQ(MustMarshal(*s, Layout::kCompact), want);
}

TEST(StateDocumentTest, InstantThatCannotBeWrittenFailsSerialisation) {
  std::unique_ptr<State> s = State::New("");
  s->Sessions["web"].LastFail = Instant{253402300800, 0, 0};  // year 10000
  base::Result<std::string> doc = Marshal(*s, Layout::kIndented);
  ASSERT_FALSE(doc.ok());
  EXPECT_EQ(doc.error().Message(), "instant year outside of range [0,9999]");
  EXPECT_EQ(s->JSON(), "");  // JSON cannot report a failure
}

}  // namespace
}  // namespace tarnwell::state
