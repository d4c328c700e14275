/*
 * Runs JSON texts through Decode into a new store and checks either what the store then holds or
 * how the refusal is worded. Load is the one path for every test: it builds the store, decodes
 * into it and writes it back as compact JSON, so a case can compare plain text instead of walking
 * the fields. One table lists inputs that must load, with the document expected back; the other
 * lists inputs that must be refused, with the error. A last test bounds the length of an error for
 * a huge input. The cases share no store, so their order does not matter.
 */
#include <gtest/gtest.h>

#include <string>

#include "internal/base/base.hpp"
#include "internal/state/state.hpp"

namespace tarnwell::state {
namespace {

// The compact document of a store untouched by the file.
constexpr const char* kFresh =
    R"({"sessions":{},"quota":{"paused":false,"active_account":""},"updated_at":@T})";

// Outcome of one decode: either err is set and doc is empty, or err is unset and doc holds the
// store written back.
struct Loaded {
  base::Error err;
  std::string doc;  // compact, when loaded
};

// Decodes input into a new store and returns that store as text, or the error. The time that a new
// store carries differs between runs, so it is swapped for a fixed mark before the tables compare
// it.
Loaded Load(const std::string& input) {
  // A store of its own for each call, so no case sees records left by another.
  std::unique_ptr<State> s = State::New("");
  // Copied before Decode runs, because an updated_at in the input replaces the store's value and
  // the original could no longer be looked up.
  const Instant fresh = s->UpdatedAt;
  if (base::Error err = Decode(input, *s)) return {err, ""};
  // The tables write the fresh instant as @T.
  std::string doc = s->JSON();
  // The quotes are part of the search text, so the mark replaces them too: "updated_at":"<time>"}
  // becomes "updated_at":@T}. That is why the tables write @T without quotes.
  const std::string t = '"' + fresh.RFC3339() + '"';
  // The search resumes at + 2, just past the two characters of @T. When the input set its own
  // updated_at, nothing matches and the document stays as written.
  for (size_t at = doc.find(t); at != std::string::npos; at = doc.find(t, at + 2)) {
    doc.replace(at, t.size(), "@T");
  }
  // JSON() returns an empty text when it cannot write the store, so such a failure shows up as a
  // mismatch with the wanted document, not as an error here.
  return {{}, doc};
}

struct OkCase {
  const char* name;
  // A std::string because some inputs are put together at run time, such as the number of 400
  // nines.
  std::string input;
  std::string want;  // compact document, @T for the fresh updated_at
};

// Pins what Decode accepts. A repeated key replaces the earlier value whole and merges nothing:
// "a":{"state":"one"} followed by "a":{"task":"t"} leaves an empty state and the task t. A null
// puts back the fresh value even after a real one, and a null record removes an earlier record of
// that name. At the nesting cap, the outer object is one level and the kMaxDepth - 1 arrays make
// up the rest.
TEST(StateDecodeTest, AppliesTheDecodingRules) {
  const OkCase cases[] = {
      {"null document", "null", kFresh},
      {"empty object", "{}", kFresh},
      {"white space around", " \t\r\n{ } \n", kFresh},
      {"table null", R"({"sessions":null})", kFresh},
      {"one record", R"({"sessions":{"a":{"state":"idle"}}})",
       R"({"sessions":{"a":{"state":"idle"}},"quota":{"paused":false,"active_account":""},"updated_at":@T})"},
      {"every key",
       R"({"sessions":{"w":{"state":"working","project":"p","assigned_at":"2025-03-01T10:00:00+02:00",)"
       R"("task":"t","last_fail":"2025-03-01T08:00:00.5+00:00"}},)"
       R"("quota":{"paused":true,"active_account":"x","resume_at":"2025-03-02T00:00:00-00:00"},)"
       R"("updated_at":"2025-03-01T09:00:00Z"})",
       R"({"sessions":{"w":{"state":"working","project":"p","assigned_at":"2025-03-01T10:00:00+02:00",)"
       R"("task":"t","last_fail":"2025-03-01T08:00:00.5Z"}},)"
       R"("quota":{"paused":true,"active_account":"x","resume_at":"2025-03-02T00:00:00Z"},)"
       R"("updated_at":"2025-03-01T09:00:00Z"})"},
      {"unknown keys skipped at every level",
       R"({"extra":[1,{"x":null},"s"],"sessions":{"a":{"state":"s","junk":{"deep":[[{}]]},)"
       R"("more":5}},"quota":{"zzz":true,"paused":true},"tail":-1.5e300})",
       R"({"sessions":{"a":{"state":"s"}},"quota":{"paused":true,"active_account":""},"updated_at":@T})"},
      {"numbers past a double's range skipped",
       R"({"x":1e309,"sessions":{"a":{"state":"idle","junk":[-1e999,{"y":1E400}]}},)"
       R"("z":[)" +
           std::string(400, '9') + R"(],"quota":{"big":-1e999}})",
       R"({"sessions":{"a":{"state":"idle"}},"quota":{"paused":false,"active_account":""},"updated_at":@T})"},
      {"keys in other cases",
       R"({"Sessions":{"a":{"STATE":"idle","Last_Fail":"2025-01-01T00:00:00Z"}},)"
       R"("QUOTA":{"Paused":true,"Active_Account":"x"},"Updated_At":"2025-01-01T00:00:01Z"})",
       R"({"sessions":{"a":{"state":"idle","last_fail":"2025-01-01T00:00:00Z"}},)"
       R"("quota":{"paused":true,"active_account":"x"},"updated_at":"2025-01-01T00:00:01Z"})"},
      // Simple case folding: U+017F folds to s and U+212A KELVIN SIGN to k; the ligature
      // U+FB06 (full folding "st") and U+0130 (Turkic only) fold to nothing ASCII.
      {"simple case folding",
       "{\"\xc5\xbf"
       "essions\":{\"a\":{\"\xc5\xbftate\":\"x\",\"tas\\u212a\":\"t\","
       "\"\xef\xac\x86"
       "ate\":\"no\"}},\"quota\":{\"act\xc4\xb0ve_account\":\"no\"}}",
       R"({"sessions":{"a":{"state":"x","task":"t"}},"quota":{"paused":false,"active_account":""},"updated_at":@T})"},
      {"session names are exact", R"({"sessions":{"A":{},"a":{}}})",
       R"({"sessions":{"A":{"state":""},"a":{"state":""}},"quota":{"paused":false,"active_account":""},"updated_at":@T})"},
      {"repeated table: last wins",
       R"({"sessions":{"a":{"state":"one"}},"SESSIONS":{"b":{"state":"two"}}})",
       R"({"sessions":{"b":{"state":"two"}},"quota":{"paused":false,"active_account":""},"updated_at":@T})"},
      {"repeated quota: last wins whole",
       R"({"quota":{"paused":true},"quota":{"active_account":"x"}})",
       R"({"sessions":{},"quota":{"paused":false,"active_account":"x"},"updated_at":@T})"},
      {"repeated field: last wins", R"({"sessions":{"a":{"state":"one","State":"two"}}})",
       R"({"sessions":{"a":{"state":"two"}},"quota":{"paused":false,"active_account":""},"updated_at":@T})"},
      {"repeated record starts empty", R"({"sessions":{"a":{"state":"one"},"a":{"task":"t"}}})",
       R"({"sessions":{"a":{"state":"","task":"t"}},"quota":{"paused":false,"active_account":""},"updated_at":@T})"},
      {"repeated key ending in null", R"({"updated_at":"2020-01-01T00:00:00Z","updated_at":null})",
       kFresh},
      {"record null is no record",
       R"({"sessions":{"a":null,"b":{"state":"idle"},"c":{},"c":null}})",
       R"({"sessions":{"b":{"state":"idle"}},"quota":{"paused":false,"active_account":""},"updated_at":@T})"},
      {"names in any order come out in byte order, the last of a name kept",
       R"({"sessions":{"b":{},"\u00e9":{},"a":{"state":"x"},"B":{},"b":null,"a":{"state":"y"}}})",
       "{\"sessions\":{\"B\":{\"state\":\"\"},\"a\":{\"state\":\"y\"},\"\xc3\xa9\":{\"state\":"
       "\"\"}},\"quota\":{\"paused\":false,\"active_account\":\"\"},\"updated_at\":@T}"},
      {"null keeps the fresh value",
       R"({"sessions":{"a":{"state":null,"project":null,"assigned_at":null,"task":null,"last_fail":null}},)"
       R"("quota":{"paused":null,"active_account":null,"resume_at":null},"quota":null,"updated_at":null})",
       R"({"sessions":{"a":{"state":""}},"quota":{"paused":false,"active_account":""},"updated_at":@T})"},
      {"empty texts are present", R"({"sessions":{"":{"state":"","project":"","task":""}}})",
       R"({"sessions":{"":{"state":"","project":"","task":""}},"quota":{"paused":false,"active_account":""},"updated_at":@T})"},
      {"escapes", R"({"sessions":{"\u003cx\u003e\/":{"state":"\u00e9\n\ud83d\ude00\u0000"}}})",
       "{\"sessions\":{\"\\u003cx\\u003e/\":{\"state\":\"\xc3\xa9\\n\xf0\x9f\x98\x80\\u0000\"}},"
       "\"quota\":{\"paused\":false,\"active_account\":\"\"},\"updated_at\":@T}"},
      {"invalid UTF-8 reads as U+FFFD per byte",
       "{\"sessions\":{\"a\xff\":{\"state\":\"\xe2\x82(\",\"task\":\"\xc0\xaf\"}}}",
       "{\"sessions\":{\"a\xef\xbf\xbd\":{\"state\":\"\xef\xbf\xbd\xef\xbf\xbd(\","
       "\"task\":\"\xef\xbf\xbd\xef\xbf\xbd\"}},\"quota\":{\"paused\":false,\"active_account\":"
       "\"\"},"
       "\"updated_at\":@T}"},
      {"nested to the cap",
       R"({"x":)" + std::string(kMaxDepth - 1, '[') + std::string(kMaxDepth - 1, ']') + "}",
       kFresh},
  };
  for (const OkCase& c : cases) {
    // Adds the case name to each failure reported in this pass of the loop; the checks below would
    // otherwise not say which input failed.
    SCOPED_TRACE(c.name);
    Loaded got = Load(c.input);
    // Fatal, so the first input wrongly refused ends the test and the cases after it do not run.
    ASSERT_FALSE(got.err) << got.err.Message();
    // Compares the whole document, so a stray record or a changed default fails the case as well
    // as a wrong field.
    EXPECT_EQ(got.doc, c.want);
  }
}

struct BadCase {
  const char* name;
  // Must hold NUL bytes: std::string("{}\0", 3) keeps all three, where a plain C string would end
  // after the braces.
  std::string input;
  std::string error;  // the whole message, or its start when it ends in "..."
};

// Pins the refusals and where they point. Columns count from 1: the text cut short has 29 bytes,
// so its error is at column 30, just past the end. The root's type is checked before depth
// matters, so a million bare "[" are reported as an array, while the same run inside an object
// hits the cap. One object plus kMaxDepth arrays is one level too many. A number out of range is
// refused only where a text belongs; under an unknown key it is skipped.
TEST(StateDecodeTest, RefusesBadDocuments) {
  const BadCase cases[] = {
      {"empty", "", "parse error at line 1, column 1: ..."},
      {"white space only", " \n", "parse error at line 2, column 1: ..."},
      {"cut short", R"({"sessions":{"a":{"state":"id)", "parse error at line 1, column 30: ..."},
      {"trailing garbage", "{} x",
       "parse error at line 1, column 4: syntax error while parsing value - ..."},
      {"two documents", "{}{}", "parse error at line 1, column 3: ..."},
      {"comment", "{/* c */}", "parse error at line 1, column 2: ..."},
      {"byte-order mark", "\xef\xbb\xbf{}", "byte-order mark at the start of the document"},
      {"byte-order mark after space", " \xef\xbb\xbf{}", "parse error at line 1, column 2: ..."},
      {"raw control byte in a text", "{\"x\":\"a\x01\"}", "parse error at line 1, column 8: ..."},
      {"lone surrogate escape", R"({"x":"\ud800"})", "parse error at line 1, column 13: ..."},
      {"array document", "[]", "state document: expected an object, found an array"},
      {"text document", R"("x")", "state document: expected an object, found a string"},
      {"number document", "1", "state document: expected an object, found a number"},
      {"table not an object", R"({"sessions":[]})", "sessions: expected an object, found an array"},
      {"record not an object", R"({"sessions":{"a":"idle"}})",
       R"(sessions["a"]: expected an object, found a string)"},
      {"state a number", R"({"sessions":{"a":{"state":1}}})",
       R"(sessions["a"].state: expected a string, found a number)"},
      {"task a boolean", R"({"Sessions":{"a":{"TASK":false}}})",
       R"(sessions["a"].task: expected a string, found a boolean)"},
      {"project an object", R"({"sessions":{"a":{"project":{}}}})",
       R"(sessions["a"].project: expected a string, found an object)"},
      {"instant a number", R"({"sessions":{"a":{"last_fail":0}}})",
       R"(sessions["a"].last_fail: expected an RFC 3339 string, found a number)"},
      {"instant not RFC 3339", R"({"sessions":{"a":{"assigned_at":"2026-02-30T00:00:00Z"}}})",
       R"(sessions["a"].assigned_at: parsing time "2026-02-30T00:00:00Z": day out of range)"},
      {"quota not an object", R"({"quota":true})", "quota: expected an object, found a boolean"},
      {"paused a text", R"({"quota":{"paused":"yes"}})",
       "quota.paused: expected a boolean, found a string"},
      {"active account a number", R"({"quota":{"active_account":0}})",
       "quota.active_account: expected a string, found a number"},
      {"resume_at not RFC 3339", R"({"quota":{"resume_at":"soon"}})",
       R"(quota.resume_at: parsing time "soon": not an RFC 3339 date-time)"},
      {"updated_at an array", R"({"updated_at":[]})",
       "updated_at: expected an RFC 3339 string, found an array"},
      {"a number past a double's range where a text belongs",
       R"({"y":1e999,"sessions":{"a":{"state":1e309}}})", "number overflow parsing '1e309'"},
      {"a NUL after the document", std::string("{}\0", 3),
       "parse error at line 1, column 3: syntax error while parsing value - NUL byte after the "
       "document; expected end of input"},
      {"a NUL and more after the document", std::string("{\"sessions\":{}}\n\0{{{", 20),
       "parse error at line 2, column 1: ..."},
      {"a long key cut before a character, not inside it",
       R"({"sessions":{")" + std::string(63, 'a') + "\xc3\xa9" + R"(":{"state":1}}})",
       "sessions[\"" + std::string(63, 'a') + "\"...].state: expected a string, found a number"},
      {"nested past the cap",
       R"({"x":)" + std::string(kMaxDepth, '[') + std::string(kMaxDepth, ']') + "}",
       "nesting deeper than 10000 levels"},
      {"nested a million deep", std::string(1'000'000, '['),
       "state document: expected an object, found an array"},
      {"an object nested a million deep", R"({"x":)" + std::string(1'000'000, '['),
       "nesting deeper than 10000 levels"},
  };
  for (const BadCase& c : cases) {
    SCOPED_TRACE(c.name);
    Loaded got = Load(c.input);
    // If a bad input loads after all, the document it produced is printed.
    ASSERT_TRUE(got.err) << got.doc;
    const std::string& msg = got.err.Message();
    // Only dots at the very end ask for a prefix match. The long-key case has "..." in the middle
    // of its message and is still compared whole.
    if (c.error.ends_with("...")) {
      EXPECT_TRUE(msg.starts_with(c.error.substr(0, c.error.size() - 3))) << msg;
    } else {
      EXPECT_EQ(msg, c.error);
    }
  }
}

// The input is 1 << 20, or 1,048,576, letters with no closing quote, so an error that repeated the
// token in full would exceed a megabyte.
TEST(StateDecodeTest, LibraryMessagesStayShort) {
  // An unterminated text of a megabyte: the reader quotes its last token, which we cut.
  Loaded got = Load(R"({"x":")" + std::string(1 << 20, 'a'));
  ASSERT_TRUE(got.err);
  // A bound, not an exact length, as the message still carries the position and some of the
  // library's wording.
  EXPECT_LT(got.err.Message().size(), 400u);
  // nlohmann::json starts its exception texts with a bracketed tag like this one; the messages in
  // the table above begin at "parse error" without it.
  EXPECT_FALSE(got.err.Message().starts_with("[json.exception"));
}

}  // namespace
}  // namespace tarnwell::state
