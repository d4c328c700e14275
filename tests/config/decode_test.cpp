/*
 * Checks how Decode turns YAML text into a Config: conversion for the different value types,
 * nulls, unknown and repeated keys, aliases, error texts with line numbers, and limits on hostile
 * input. Most tests decode a short document and compare strings: a whole record flattened by dump,
 * a single setting shown by outcome, or the message taken by errorOf. Neither defaults nor home
 * expansion are applied here, so a setting left out of the document shows as zero or empty. Most
 * messages are compared word for word, so rewording an error in the decoder means changing the
 * tables below too.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "internal/config/config.hpp"

namespace tarnwell::config {
namespace {

// The decoded record as one line per setting, so that whole records compare in one check.
std::string dump(const Config& c) {
  // Accounts and dedicated sessions add one line per entry, so an empty list adds nothing and the
  // dump of an empty Config starts at the "autonomous" line.
  std::string out;
  for (const AccountConfig& a : c.Accounts) {
    out += fmt::format("account {}|{}|{}|{}|{}\n", a.Name, a.Home, a.Limits.HourlyMsgs,
                       a.Limits.WeeklyMsgs, a.Priority);
  }
  for (const DedicatedSession& d : c.Pool.Dedicated) {
    out += fmt::format("dedicated {}|{}\n", d.Name, d.Project);
  }
  out += fmt::format("autonomous {}|{}|{}\nshared {}\n", c.Pool.Autonomous.Prefix,
                     c.Pool.Autonomous.Min, c.Pool.Autonomous.Max, c.Pool.SharedProjectsDir);
  // Durations are shown as plain nanosecond counts: 1s appears as 1000000000.
  out += fmt::format("quota {}|{}|{}|{}\n", c.Quota.PollInterval.ns, c.Quota.Window5hThreshold,
                     c.Quota.WindowWeekThreshold, c.Quota.ReactivateCooldown.ns);
  out += fmt::format("checkpoint {}|{}|{}\n", c.Checkpoint.Dir, c.Checkpoint.Interval.ns,
                     c.Checkpoint.Keep);
  out += fmt::format("mcp_http {}|{}|{}\n", c.MCPHTTP.Listen, c.MCPHTTP.BearerTokenEnv,
                     c.MCPHTTP.EnableTrigger);
  return out;
}

// Success gives the marker "<decoded>", so a document that should have failed shows up as an
// ordinary string mismatch.
std::string errorOf(std::string_view yaml) {
  auto got = Decode(yaml);
  return got.ok() ? "<decoded>" : got.error().Message();
}

// One setting of each value type, written at line 2 of a two-line document.
struct Field {
  const char* section;
  const char* key;
  // Turns the typed member into text, so that one table can hold cases for all the value types.
  std::function<std::string(const Config&)> show;
};
const Field kText{"mcp_http", "listen", [](const Config& c) { return c.MCPHTTP.Listen; }};
const Field kInt{"checkpoint", "keep",
                 [](const Config& c) { return std::to_string(c.Checkpoint.Keep); }};
// The "{}" format gives the shortest text that reads back as the same double, so 1.0 is expected
// as "1" and -2.5e-3 as "-0.0025".
const Field kFloat{"quota", "window_5h_threshold",
                   [](const Config& c) { return fmt::format("{}", c.Quota.Window5hThreshold); }};
const Field kBool{"mcp_http", "enable_trigger",
                  [](const Config& c) { return c.MCPHTTP.EnableTrigger ? "true" : "false"; }};
// Nanoseconds again: 1h30m is 5400 seconds and shows as 5400000000000.
const Field kDuration{"quota", "poll_interval",
                      [](const Config& c) { return std::to_string(c.Quota.PollInterval.ns); }};

// The field's value as decoded, or "error: " and the message.
std::string outcome(const Field& f, std::string_view value) {
  auto got = Decode(fmt::format("{}:\n  {}: {}\n", f.section, f.key, value));
  return got.ok() ? f.show(*got) : "error: " + got.error().Message();
}

// A plain scalar gets its kind from its spelling and a quoted one is text, so "5" in quotes is
// refused as an integer while the tag in !!int "12" makes it one. A leading zero does not mean
// octal: 017 is 17, 0o17 is 15. The integer cases stand on both sides of the 64-bit limits:
// 9223372036854775807 fits, one more does not, and neither does the float 9.3e18, as 2^63 is about
// 9.22e18. Bad durations are reported without a line number, unlike a list in a duration's place.
TEST(ConfigDecode, ValueKinds) {
  struct Case {
    const Field* field;
    const char* value;
    const char* want;
  } cases[] = {
      // Text: any scalar as written.
      {&kText, "123", "123"},
      {&kText, "true", "true"},
      {&kText, "1.50", "1.50"},
      {&kText, "0x1F", "0x1F"},
      {&kText, "a  b # c", "a  b"},
      {&kText, "\"quoted: yes\"", "quoted: yes"},
      {&kText, "''", ""},
      {&kText, "'~'", "~"},
      {&kText, "!!str 5", "5"},
      {&kText, "[a]", "error: line 2: cannot decode list as text for mcp_http.listen"},
      {&kText, "{a: 1}", "error: line 2: cannot decode mapping as text for mcp_http.listen"},
      // Integer: YAML 1.2 core forms, floats truncated toward zero.
      {&kInt, "42", "42"},
      {&kInt, "-7", "-7"},
      {&kInt, "+7", "7"},
      {&kInt, "017", "17"},
      {&kInt, "0x1F", "31"},
      {&kInt, "0o17", "15"},
      {&kInt, "2.9", "2"},
      {&kInt, "-2.9", "-2"},
      {&kInt, "1e3", "1000"},
      {&kInt, ".5", "0"},
      {&kInt, "!!int \"12\"", "12"},
      {&kInt, "9223372036854775807", "9223372036854775807"},
      {&kInt, "-9223372036854775808", "-9223372036854775808"},
      {&kInt, "\"5\"", "error: line 2: cannot decode text \"5\" as integer for checkpoint.keep"},
      {&kInt, "1_000",
       "error: line 2: cannot decode text \"1_000\" as integer for checkpoint.keep"},
      {&kInt, "-0x1F",
       "error: line 2: cannot decode text \"-0x1F\" as integer for checkpoint.keep"},
      {&kInt, "true", "error: line 2: cannot decode boolean true as integer for checkpoint.keep"},
      {&kInt, "off", "error: line 2: cannot decode boolean off as integer for checkpoint.keep"},
      {&kInt, "9223372036854775808",
       "error: line 2: cannot decode integer 9223372036854775808 as integer for checkpoint.keep: "
       "out of range"},
      {&kInt, "0xFFFFFFFFFFFFFFFF",
       "error: line 2: cannot decode integer 0xFFFFFFFFFFFFFFFF as integer for checkpoint.keep: "
       "out of range"},
      {&kInt, "9.3e18",
       "error: line 2: cannot decode float 9.3e18 as integer for checkpoint.keep: out of range"},
      {&kInt, ".nan",
       "error: line 2: cannot decode float .nan as integer for checkpoint.keep: out of range"},
      {&kInt, "-.inf",
       "error: line 2: cannot decode float -.inf as integer for checkpoint.keep: out of range"},
      {&kInt, "[1]", "error: line 2: cannot decode list as integer for checkpoint.keep"},
      // Float: integers and floats, infinity and NaN included.
      {&kFloat, "1", "1"},
      {&kFloat, "0.75", "0.75"},
      {&kFloat, "-2.5e-3", "-0.0025"},
      {&kFloat, "1E3", "1000"},
      {&kFloat, "+.5", "0.5"},
      {&kFloat, "5.", "5"},
      {&kFloat, "0x10", "16"},
      {&kFloat, "0o10", "8"},
      {&kFloat, "99999999999999999999", "1e+20"},
      {&kFloat, "-0", "0"},     // the integer -0 is 0
      {&kFloat, "-0.0", "-0"},  // a float keeps its sign
      {&kFloat, ".inf", "inf"},
      {&kFloat, "-.Inf", "-inf"},
      {&kFloat, "+.INF", "inf"},
      {&kFloat, ".NaN", "nan"},
      {&kFloat, "\"0.5\"",
       "error: line 2: cannot decode text \"0.5\" as float for quota.window_5h_threshold"},
      {&kFloat, ".Nan",
       "error: line 2: cannot decode text \".Nan\" as float for quota.window_5h_threshold"},
      {&kFloat, "yes",
       "error: line 2: cannot decode boolean yes as float for quota.window_5h_threshold"},
      {&kFloat, "1e400",
       "error: line 2: cannot decode float 1e400 as float for quota.window_5h_threshold: out of "
       "range"},
      // Boolean: the words in their three cases; nothing else.
      {&kBool, "tRuE",
       "error: line 2: cannot decode text \"tRuE\" as boolean for "
       "mcp_http.enable_trigger"},
      {&kBool, "\"true\"",
       "error: line 2: cannot decode text \"true\" as boolean for "
       "mcp_http.enable_trigger"},
      {&kBool, "1",
       "error: line 2: cannot decode integer 1 as boolean for mcp_http.enable_trigger"},
      {&kBool, "[yes]", "error: line 2: cannot decode list as boolean for mcp_http.enable_trigger"},
      // Duration: any scalar's text through the duration syntax.
      {&kDuration, "1h30m", "5400000000000"},
      {&kDuration, "\"90s\"", "90000000000"},
      {&kDuration, "-5s", "-5000000000"},
      {&kDuration, "30", "error: invalid duration \"30\": missing unit"},
      {&kDuration, "5d", "error: invalid duration \"5d\": unknown unit \"d\""},
      {&kDuration, "\"\"", "error: invalid duration \"\": invalid syntax"},
      {&kDuration, "'~'", "error: invalid duration \"~\": invalid syntax"},
      {&kDuration, "[1s]", "error: line 2: cannot decode list as duration for quota.poll_interval"},
  };
  // The key and the value label each failure, since the cases for all the fields share this loop.
  for (const Case& c : cases) {
    EXPECT_EQ(outcome(*c.field, c.value), c.want) << c.field->key << ": " << c.value;
  }
  // The words are taken in lower case, capitalized and in upper case; a one-letter word has just
  // two such forms. Mixed case such as tRuE is text and was refused in the table above.
  for (const char* word :
       {"true", "True", "TRUE", "y", "Y", "yes", "Yes", "YES", "on", "On", "ON"}) {
    EXPECT_EQ(outcome(kBool, word), "true") << word;
  }
  for (const char* word :
       {"false", "False", "FALSE", "n", "N", "no", "No", "NO", "off", "Off", "OFF"}) {
    EXPECT_EQ(outcome(kBool, word), "false") << word;
  }
}

// Messages name the place by its path, with list entries counted from 0, and call the root "the
// top level". An empty mapping does not pass for an empty list, nor the reverse. The quoted '~' is
// text and therefore refused, while a bare ~ is null and decodes to an empty Config, as the next
// test shows.
TEST(ConfigDecode, CollectionKindsAndTheTopLevel) {
  struct Case {
    const char* yaml;
    const char* want;
  } cases[] = {
      {"accounts: 5\n", "line 1: cannot decode integer 5 as list for accounts"},
      {"accounts: {}\n", "line 1: cannot decode mapping as list for accounts"},
      {"pool: []\n", "line 1: cannot decode list as record for pool"},
      {"pool:\n  dedicated: [x]\n",
       "line 2: cannot decode text \"x\" as record for pool.dedicated[0]"},
      {"- a\n", "line 1: cannot decode list as record for the top level"},
      {"hello\n", "line 1: cannot decode text \"hello\" as record for the top level"},
      {"'~'\n", "line 1: cannot decode text \"~\" as record for the top level"},
  };
  for (const Case& c : cases) EXPECT_EQ(errorOf(c.yaml), c.want) << c.yaml;
}

TEST(ConfigDecode, EveryNullFormLeavesZero) {
  // Taken from Config{} instead of being spelled out, so the expectation follows when dump gains a
  // setting.
  const std::string zero = dump(Config{});
  // The empty string leaves nothing after the colon, which YAML reads as null. That differs from
  // '', which is a text of length zero.
  for (const char* null : {"", "~", "null", "Null", "NULL"}) {
    // In this format string {0} puts the same null form in each place, and the doubled braces come
    // out as single ones: for "~" the limits line reads "limits: {hourly_msgs: ~}".
    std::string leaves = fmt::format(
        "accounts:\n  - name: {0}\n    home: {0}\n    limits: {{hourly_msgs: {0}}}\n"
        "    priority: {0}\n"
        "pool:\n  dedicated: {0}\n  autonomous:\n    prefix: {0}\n    min: {0}\n"
        "  shared_projects_dir: {0}\n"
        "quota:\n  poll_interval: {0}\n  window_5h_threshold: {0}\n  reactivate_cooldown: {0}\n"
        "checkpoint:\n  dir: {0}\n  interval: {0}\n  keep: {0}\n"
        "mcp_http:\n  listen: {0}\n  enable_trigger: {0}\n",
        null);
    auto got = Decode(leaves);
    ASSERT_TRUE(got.ok()) << null << ": " << got.error().Message();
    // The account entry is itself a mapping, not a null, so it still counts as one entry with zero
    // members and adds its own line before the zero record.
    EXPECT_EQ(dump(*got), "account ||0|0|0\n" + zero) << null;

    // Here the sections themselves are null. A null list has no entries, so no account line
    // appears and the dump equals the zero record exactly.
    std::string records =
        fmt::format("accounts: {0}\npool: {0}\nquota: {0}\ncheckpoint: {0}\nmcp_http: {0}\n", null);
    got = Decode(records);
    ASSERT_TRUE(got.ok()) << null << ": " << got.error().Message();
    EXPECT_EQ(dump(*got), zero) << null;
  }
  // A document without content, or with a null root, decodes like an empty mapping instead of
  // failing as "not a record".
  for (const char* doc : {"", "~\n", "null\n", "# only a comment\n", "---\n", "--- ~\n...\n"}) {
    auto got = Decode(doc);
    ASSERT_TRUE(got.ok()) << doc << ": " << got.error().Message();
    EXPECT_EQ(dump(*got), zero) << doc;
  }
  // A null entry keeps its place in the list as a zero record. Dropping it would shift the later
  // entries, and {name: a} would no longer be at index 1.
  auto entries = Decode("pool:\n  dedicated: [~, {name: a}]\n");
  ASSERT_TRUE(entries.ok()) << entries.error().Message();
  EXPECT_EQ(entries->Pool.Dedicated.size(), 2u);
  EXPECT_EQ(entries->Pool.Dedicated[1].Name, "a");
}

TEST(ConfigDecode, UnknownKeysAreIgnoredWithTheirWholeValue) {
  // Matching is case-sensitive, so Pool and Min are unknown keys. Nothing beneath an unknown key
  // is checked: not-a-number, the repeated a and the unitless 30 all pass, and a key that is
  // itself a list is skipped as well. A repeat directly inside a record that the decoder reads is
  // an error even for an unknown key, as the next test shows.
  auto got = Decode(R"(version: 3
Pool: {autonomous: {min: not-a-number}}
extra: {a: 1, a: 2, b: {poll_interval: 30}}
accounts:
  - name: a
    nickname: [1, 2]
    limits: {hourly_msgs: 5, daily_msgs: {x: y, x: z}}
    ? [complex, key]
    : 1
pool:
  autonomous: {min: 3, Min: x, minimum: 30s}
  dedicated:
    - {name: d, colour: [blue]}
quota: {poll_intervals: 30, poll_interval: 1s}
checkpoint: {keeps: abc}
mcp_http: {enable: maybe}
)");
  ASSERT_TRUE(got.ok()) << got.error().Message();
  // What gets through is the account name a with its 5 hourly messages, the dedicated session d,
  // the minimum 3 and the poll interval of 1s.
  EXPECT_EQ(dump(*got),
            "account a||5|0|0\ndedicated d|\nautonomous |3|0\nshared \nquota 1000000000|0|0|0\n"
            "checkpoint |0|0\nmcp_http ||false\n");
}

// The message stands at the second use and points back to the first. Keys are compared after their
// quotes are resolved, so keep and 'keep' are the same key.
TEST(ConfigDecode, RepeatedKeys) {
  struct Case {
    const char* yaml;
    const char* want;
  } cases[] = {
      {"checkpoint:\n  keep: 1\n  keep: 2\n",
       "line 3: key \"keep\" repeated in checkpoint (first at line 2)"},
      {"pool: {}\npool: {}\n", "line 2: key \"pool\" repeated in the top level (first at line 1)"},
      {"extra: 1\nextra: 2\n", "line 2: key \"extra\" repeated in the top level (first at line 1)"},
      {"checkpoint:\n  keep: 1\n  'keep': 2\n",
       "line 3: key \"keep\" repeated in checkpoint (first at line 2)"},
      {"accounts:\n  - name: a\n  - name: b\n    other: 1\n    other: 2\n",
       "line 5: key \"other\" repeated in accounts[1] (first at line 4)"},
  };
  for (const Case& c : cases) EXPECT_EQ(errorOf(c.yaml), c.want) << c.yaml;
}

TEST(ConfigDecode, CollectsMismatchesAndRepeatsWithLineNumbers) {
  const std::string doc = R"(accounts:
  - name: [x]
    priority: high
pool:
  autonomous:
    min: abc
    min: 4
mcp_http:
  enable_trigger: "true"
)";
  // Decoding goes on after a mismatch, and the problems are joined by "; " in document order. Both
  // min lines are reported, the first for its value and the second for being a repeat.
  EXPECT_EQ(errorOf(doc),
            "line 2: cannot decode list as text for accounts[0].name; "
            "line 3: cannot decode text \"high\" as integer for accounts[0].priority; "
            "line 6: cannot decode text \"abc\" as integer for pool.autonomous.min; "
            "line 7: key \"min\" repeated in pool.autonomous (first at line 6); "
            "line 9: cannot decode text \"true\" as boolean for mcp_http.enable_trigger");
  // A bad duration and a syntax error are each reported alone.
  EXPECT_EQ(errorOf(doc + "quota: {poll_interval: 30}\n"), "invalid duration \"30\": missing unit");
  EXPECT_EQ(errorOf(doc + "quota: {poll_interval: [30\n"),
            "line 11, column 1: did not find expected ',' or ']' (while parsing a flow sequence "
            "started at line 10, column 24)");

  std::string many = "pool:\n  dedicated:\n";
  for (int i = 0; i < 60; ++i) many += "    - name: [x]\n";
  std::string message = errorOf(many);
  EXPECT_TRUE(
      message.ends_with("line 52: cannot decode list as text for pool.dedicated[49].name; "
                        "and 10 more"))
      << message;
}

TEST(ConfigDecode, OnlyTheFirstDocument) {
  // The second document has an unclosed bracket, which would be a syntax error if the parser went
  // on past the first.
  auto got = Decode("checkpoint: {keep: 3}\n---\ncheckpoint: {keep: [broken\n");
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(got->Checkpoint.Keep, 3);
  // A null first document still counts as the first: Keep stays 0 and the 3 from the second is not
  // picked up.
  got = Decode("--- ~\n---\ncheckpoint: {keep: 3}\n");
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(got->Checkpoint.Keep, 0);
  // Bytes after the first document are not even read, bad UTF-8 included.
  got = Decode("checkpoint: {keep: 3}\n...\n\xff\xfe\n");
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(got->Checkpoint.Keep, 3);
}

TEST(ConfigDecode, Utf8TextsAndAByteOrderMark) {
  auto got = Decode("\xef\xbb\xbfpool:\n  autonomous: {prefix: \"\u00e9\u65e5\u672c-\"}\n");
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(got->Pool.Autonomous.Prefix, "\u00e9\u65e5\u672c-");
}

TEST(ConfigDecode, HarmlessAliasesDecodeAsWritten) {
  // An anchor can be used even when it was set under an ignored key such as x-session. An aliased
  // scalar is converted anew at each use: *keep gives the integer 7 for min and the text "7" for
  // prefix.
  auto got = Decode(R"(x-session: &session {name: shared, project: /p}
checkpoint: {keep: &keep 7}
pool:
  dedicated: [*session, *session]
  autonomous: {min: *keep, prefix: *keep}
)");
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(dump(*got),
            "dedicated shared|/p\ndedicated shared|/p\nautonomous 7|7|0\nshared \n"
            "quota 0|0|0|0\ncheckpoint |0|7\nmcp_http ||false\n");
  // A mismatch inside an aliased node reports the line where the node was written; one in
  // the alias itself reports the alias's line.
  EXPECT_EQ(errorOf("x: &limits {hourly_msgs: many}\naccounts:\n  - limits: *limits\n"),
            "line 1: cannot decode text \"many\" as integer for accounts[0].limits.hourly_msgs");
  EXPECT_EQ(errorOf("x: &v [1]\ncheckpoint:\n  keep: *v\n"),
            "line 3: cannot decode list as integer for checkpoint.keep");
}

TEST(ConfigDecode, HostileInputFailsWithAClearError) {
  auto repeat = [](std::string_view s, size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i) out += s;
    return out;
  };
  std::string laughs = "l0: &l0 [lol, lol, lol, lol, lol, lol, lol, lol, lol, lol]\n";
  for (int i = 1; i <= 9; ++i) {
    // Nine aliases with a comma after each, then a tenth without one.
    laughs += fmt::format("l{}: &l{} [{}]\n", i, i,
                          repeat(fmt::format("*l{}, ", i - 1), 9) + fmt::format("*l{}", i - 1));
  }
  // One MiB of text. The byte bomb repeats it through 21 aliases, which passes the cap of 16777216
  // bytes (16 MiB) with only a few nodes, so the node cap alone would not stop it.
  std::string big(1 << 20, 'x');
  struct Case {
    const char* name;
    // A std::string and not a C string, because the NUL case has a zero byte in the middle. Its
    // length of 24 is given by hand and has to be changed along with the text.
    std::string yaml;
    const char* want;  // the start of the message
  } cases[] = {
      {"deep flow", repeat("[", 100000), "line 1: nesting deeper than 128 levels"},
      {"deep block", repeat("- ", 100000) + "x\n", "line 1: nesting deeper than 128 levels"},
      {"deep mapping", repeat("{a: ", 100000), "line 1: nesting deeper than 128 levels"},
      {"deep in ignored key", "x: " + repeat("[", 100000), "line 1: nesting deeper than"},
      {"just past the cap", repeat("[", 129) + repeat("]", 129), "line 1: nesting deeper"},
      {"at the cap", repeat("[", 128) + repeat("]", 128), "line 1: cannot decode list"},
      {"alias bomb", laughs, "line 5: aliases expand to more than 100000 nodes"},
      {"byte bomb", "a: &a " + big + "\nb: [" + repeat("*a, ", 20) + "*a]\n",
       "line 2: aliases expand to more than 16777216 bytes of text"},
      {"cycle", "&a [1, *a]\n", "line 1: alias *a refers to a node that contains it"},
      {"cycle in mapping", "pool: &p {dedicated: [*p]}\n",
       "line 1: alias *p refers to a node that contains it"},
      {"undefined alias", "pool: *nope\n", "line 1: alias *nope has no anchor &nope before it"},
      {"invalid UTF-8", "pool:\n  autonomous:\n    prefix: a\xff\n",
       "byte offset 33: invalid leading UTF-8 octet (0xff)"},
      {"NUL byte", std::string("mcp_http: {listen: a\0b}\n", 24),
       "byte offset 20: control characters are not allowed (0x00)"},
  };
  for (const Case& c : cases) {
    // Only the start is compared. The list nested exactly 128 deep passes the depth check and then
    // fails as an ordinary mismatch, since the top level must be a record; at 129 the depth error
    // comes instead.
    std::string message = errorOf(c.yaml);
    EXPECT_TRUE(message.starts_with(c.want)) << c.name << ": " << message;
  }

  // The same long text without aliases is accepted whole, and the key after it is still read.
  auto got = Decode("accounts:\n  - name: " + big + "\n    home: ~/h\n");
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(got->Accounts[0].Name, big);
  EXPECT_EQ(got->Accounts[0].Home, "~/h");
}

}  // namespace
}  // namespace tarnwell::config
