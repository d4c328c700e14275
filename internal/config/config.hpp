// The daemon's configuration: the records a YAML file decodes into, Load (read, decode,
// expand "~/" in path settings, fill defaults) and the pieces it is built from.
//
// The start-up calls Load once; the Config it returns is never changed afterwards and is
// read without a lock. Load checks what decoding demands and nothing more (no name or
// range checks): a file either decodes completely or fails with one error.
//
// Decoding rules beyond the schema, decided once:
// - Only the first YAML document is read; what follows its end is not even scanned.
//   The text is UTF-8 (a byte-order mark, and UTF-16 with one, as libyaml reads them);
//   invalid UTF-8 and control characters are parsing errors.
// - Scalars resolve by the YAML 1.2 core schema, and only plain scalars resolve: null is
//   ~, null, Null, NULL or empty; integers are [-+]?[0-9]+, 0x[0-9a-fA-F]+ and 0o[0-7]+
//   (so 1_000, a YAML 1.1 form, is a text and fails an integer field); floats are
//   [-+]?(.digits|digits[.digits])([eE][-+]?digits), [-+]?.inf/.Inf/.INF and
//   .nan/.NaN/.NAN. A boolean field takes true/false and the y/yes/on, n/no/off words in
//   their three letter cases. Any quoted scalar is a text.
// - Explicit tags: !!str (and the non-specific "!") make a scalar a text; !!null, !!bool,
//   !!int and !!float resolve the content as if it were plain; other tags are ignored.
// - Anchors and aliases work as YAML defines them, within bounds for hostile files:
//   nesting deeper than kMaxDepth, aliases expanding to more than kMaxAliasNodes nodes or
//   kMaxAliasBytes bytes of text in total, an alias before its anchor and an alias inside
//   the node it names (a cycle) each end decoding with an error, even inside an ignored
//   value. "<<" is an ordinary key (YAML 1.2 has no merge keys), so it is ignored.
// - Repeated keys compare the keys' texts (so a and "a" repeat); keys that are lists or
//   mappings never match the schema and are ignored.
// - Type mismatches and repeated keys are collected and reported together as
//   "line N: ...; line M: ..." in document order, at most kMaxReportedErrors of them and
//   then "and K more". A syntax error or a bad duration is reported alone.
//
// Duration texts (ParseDuration): [+-] then "0" or terms like 1h30m, 1.5s, 300ms with
// units ns, us, µs, μs, ms, s, m, h; the result must fit a signed 64-bit nanosecond count.
// The failure reasons read well after "invalid duration \"TEXT\": " and are
//   "missing unit"          a number with no unit (30, 00, 0.0, 1h30)
//   "unknown unit \"d\""    a unit outside the list (5d, 1sec, 1 s)
//   "invalid syntax"        empty text, lone sign, term without digits, inner sign
//   "out of range"          beyond ±2^63 ns (also an invalid duration, said precisely)
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/base.hpp"

namespace tarnwell::config {

// Bounds that keep decoding a hostile file in bounded time and memory; far above any real
// configuration.
// libyaml's scanner slows with flow nesting, so the depth cap and the file-size cap together
// bound the time a hostile file can take.
inline constexpr size_t kMaxDepth = 128;
inline constexpr size_t kMaxFileBytes = size_t{4} << 20;
inline constexpr size_t kMaxAliasNodes = 100'000;
inline constexpr size_t kMaxAliasBytes = size_t{16} << 20;  // scalar text reached by aliases
inline constexpr size_t kMaxReportedErrors = 50;

// One value as the decoder hands it to a decoding hook (internal/config/node.hpp).
class Node;

struct Duration {
  int64_t ns = 0;
  // Called for a non-null value of a Duration field: the scalar's text as written, parsed
  // as a duration text. A list or mapping gives a type mismatch (collected with the
  // others); a text that does not parse gives "invalid duration %q: %w", which ends
  // decoding at once.
  [[nodiscard]] base::Error UnmarshalYAML(const Node& node);
};

struct AccountLimits {
  int64_t HourlyMsgs = 0;
  int64_t WeeklyMsgs = 0;
};

struct AccountConfig {
  std::string Name;
  std::string Home;
  AccountLimits Limits;
  int64_t Priority = 0;
};

struct DedicatedSession {
  std::string Name;
  std::string Project;
};

struct AutonomousConfig {
  std::string Prefix;
  int64_t Min = 0;
  int64_t Max = 0;
};

struct PoolConfig {
  std::vector<DedicatedSession> Dedicated;
  AutonomousConfig Autonomous;
  std::string SharedProjectsDir;
};

struct QuotaConfig {
  Duration PollInterval;
  double Window5hThreshold = 0;
  double WindowWeekThreshold = 0;
  Duration ReactivateCooldown;
};

struct CheckpointConfig {
  std::string Dir;
  Duration Interval;
  int64_t Keep = 0;
};

struct MCPHTTPConfig {
  std::string Listen;
  std::string BearerTokenEnv;
  bool EnableTrigger = false;
};

struct Config {
  std::vector<AccountConfig> Accounts;
  PoolConfig Pool;
  QuotaConfig Quota;
  CheckpointConfig Checkpoint;
  MCPHTTPConfig MCPHTTP;

  // expandHome on each account's home, each dedicated project, shared_projects_dir and
  // checkpoint.dir, in that order; no other text.
  void expandPaths();
  // Fills the settings left at zero (or empty): listen, poll_interval, checkpoint interval
  // and keep, autonomous min and max. Negative values stay.
  void defaults();
};

// Reads the file at expandHome(path) whole (FIFOs and /dev/stdin included), decodes it,
// then runs expandPaths and defaults. Errors: "reading config PATH: CAUSE" (CAUSE as
// "open PATH: reason" or "read PATH: reason") and "parsing config PATH: CAUSE", both with
// the expanded path. With text, the bytes read are left there as well.
[[nodiscard]] base::Result<Config> Load(std::string_view path, std::string* text = nullptr);

// A leading "~/" replaced by $HOME (read at each call) and the result cleaned lexically;
// any other path, or any path when HOME is unset or empty, comes back unchanged.
std::string expandHome(std::string_view path);

// A duration text as a nanosecond count; the error is the bare reason (see above).
[[nodiscard]] base::Result<int64_t> ParseDuration(std::string_view text);

// The bytes of a YAML file decoded into a zero Config, with no expansion or defaults.
[[nodiscard]] base::Result<Config> Decode(std::string_view yamlText);

// A setting that the daemon accepts as written but almost certainly not as meant.
struct Finding {
  int line = 0;         // 1-based, of the key (or of the list entry); 0 when unknown
  std::string key;      // its path: "pool.autonomous.min", "pool.dedicated[1].name"
  std::string problem;  // what the daemon will do with it
  std::string hint;     // what to write instead; may be empty

  bool operator==(const Finding&) const = default;
};

struct Lint {
  std::vector<Finding> findings;  // in line order
  // The line of every schema key and list entry the text gives, by path, for findings about
  // the host that the caller adds ("checkpoint.dir", "pool.dedicated[0]").
  std::map<std::string, int> lines;
};

// The findings about a text that Decode accepts, from the text alone: keys the schema does
// not have (with the nearest known key when one is close, the same letters in another case
// or a typo of up to two edits), a 0 that the daemon replaces with its default and a
// fraction cut from an integer. The member names are the pool's business (tarnwell-check).
[[nodiscard]] Lint LintText(std::string_view yamlText);

// At most a few dozen bytes of s, quoted, with "..." after it when it was cut: for messages
// that name texts from a file.
std::string QuoteShort(std::string_view s);

// Every key path of the schema as the lint knows it, "[]" after a list ("pool.dedicated[]"
// then "pool.dedicated[].name"), in schema order.
std::vector<std::string> SchemaPaths();

}  // namespace tarnwell::config
