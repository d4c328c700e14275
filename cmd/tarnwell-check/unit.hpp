// The environment the daemon will start with, as tarnwell-check predicts it: the check's own
// environment and user, or what a systemd unit file gives the daemon (its [Service] User=,
// Environment= and EnvironmentFile= lines over systemd's default PATH). Only those settings are
// read; of the specifiers only "%%" is expanded (a value with another, %h or %i, is marked
// unknown), and drop-ins are not looked for, so a unit with drop-ins is best given as
// `systemctl cat` prints it, which holds them all in order.
#pragma once

#include <sys/types.h>

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/base.hpp"

namespace tarnwell::check {

// systemd's PATH for a system service that sets none (systemd-path search-binaries-default).
inline constexpr std::string_view kServicePath =
    "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

// One setting of a unit file's [Service] section, its value unquoted as systemd unquotes it.
struct UnitSetting {
  int line = 0;  // 1-based, of the line the setting starts on
  std::string key;
  std::string value;
};

// The [Service] settings of a unit file's text that the prediction needs (User=,
// Environment=, EnvironmentFile=, AmbientCapabilities= and the file system sandbox's settings),
// in file order, with continuation lines joined.
std::vector<UnitSetting> ParseUnit(std::string_view text);

// The words of an Environment= value as systemd 252 splits them: at white space outside
// quotes, with quotes removed and C escapes (\n, \t, \", \\, \x41, \101, \u00e9, ...) turned into
// their characters. A word that is not UTF-8 is left out; an escape systemd refuses or a quote
// left open ends the words there: systemd logs "Invalid syntax, ignoring" and keeps only the
// words before it, refused holding the rest of the value from that word on.
struct EnvironmentWords {
  std::vector<std::string> words;
  std::string refused;
};
EnvironmentWords SplitWords(std::string_view value);

// The NAME=VALUE assignments of an environment file's text as systemd reads EnvironmentFile=:
// comment lines (# or ;), white space around names and unquoted values, single and double
// quotes, backslash escapes and continued lines, LF and a lone CR each ending a line. Lines that
// are no valid assignment are skipped, as systemd skips them. A comment line ending in "\"
// continues onto the next, as systemd 252 (Debian 12) reads it; 254 no longer does.
std::vector<std::pair<std::string, std::string>> ParseEnvironmentFile(std::string_view text);

// Whether name may name an environment variable in a unit: letters, digits and "_", not
// starting with a digit.
bool ValidVariableName(std::string_view name);

// Something about the unit that the daemon will not start past, or that the check cannot see.
struct UnitFinding {
  int line = 0;
  std::string key;  // "User", "EnvironmentFile"
  std::string problem;
  std::string hint;
  bool fatal = false;
};

// The daemon's view of the file system under its unit, as systemd 252 builds its mount namespace
// (namespace.c) from ProtectSystem=, ProtectHome=, PrivateTmp=, ReadWritePaths=,
// ReadOnlyPaths=, InaccessiblePaths= and the StateDirectory= family. Each setting adds entries;
// an entry below an inaccessible one is dropped, and otherwise the longest entry that holds a
// path decides, the most restrictive first where two name the same path.
struct Sandbox {
  // In systemd's order of priority for entries of the same path.
  enum class Mode { kInaccessible, kPrivateTmp, kReadOnly, kReadWrite, kTmpfs, kImplicit };
  struct Entry {
    std::string path;  // absolute, without "." components, repeated or trailing "/"
    Mode mode = Mode::kImplicit;
    std::string setting;  // as written for a finding: "ProtectSystem=strict", "ReadOnlyPaths=/x"
    int line = 0;
    // A StateDirectory= (and the like): systemd creates it at each start, owned by the unit's
    // user; a RuntimeDirectory= is also removed at each stop.
    bool created = false;
  };
  std::vector<Entry> entries;

  struct Access {
    Mode mode = Mode::kImplicit;  // kImplicit, kReadWrite: writable as outside the unit
    const Entry* by = nullptr;    // the entry that decides, nullptr when none holds the path
  };
  // How the daemon sees path (absolute; its real path is used where it exists).
  Access Of(const std::string& path) const;
  // The entry of the folder that systemd creates at path at each start, or nullptr.
  const Entry* Creates(const std::string& path) const;
};

struct DaemonEnvironment {
  std::map<std::string, std::string> vars;
  // Where the variables come from, for findings: "this environment", or "the environment
  // UNIT gives the daemon".
  std::string where;
  std::string unitPath;  // empty without --unit
  uid_t uid = 0;
  std::string userName;  // the passwd name, or "uid N" without a passwd entry
  std::optional<std::string> passwdShell;
  // Whether SHELL is the one systemd sets from User='s passwd entry: no Environment= or
  // EnvironmentFile= replaced it.
  bool shellFromPasswd = false;
  // Whether the daemon may bind a port below net.ipv4.ip_unprivileged_port_start: root, or
  // CAP_NET_BIND_SERVICE (the check's own effective set, or the unit's AmbientCapabilities=).
  bool bindsPrivilegedPorts = false;
  // Variables whose value holds a specifier the check does not expand (%h, %i, ...), each
  // with the first such specifier: their values are not known.
  std::map<std::string, std::string> specifiers;
  // Optional EnvironmentFile= paths that are missing, which systemd passes over.
  std::vector<std::string> skippedFiles;
  std::vector<UnitFinding> findings;
  // With --unit: the file system the daemon sees under it.
  std::optional<Sandbox> sandbox;

  const std::string* Get(const std::string& name) const {
    auto it = vars.find(name);
    return it == vars.end() ? nullptr : &it->second;
  }
};

// The check's own environment and real user.
DaemonEnvironment CurrentEnvironment();

// What the unit file at path gives the daemon; the error is "reading unit PATH: reason".
[[nodiscard]] base::Result<DaemonEnvironment> UnitEnvironment(const std::string& path);

}  // namespace tarnwell::check
