#include "cmd/tarnwell-check/unit.hpp"

#include <fcntl.h>
#include <glob.h>
#include <poll.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

extern char** environ;

namespace tarnwell::check {
namespace {

// A unit file or environment file is a few kilobytes; anything near this is no such file.
constexpr size_t kMaxFileBytes = 1 << 20;

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && isBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && isBlank(s.back())) s.remove_suffix(1);
  return s;
}

int hexDigit(char c) {
  if (base::IsDigitASCII(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void appendUtf8(char32_t c, std::string& out) {
  // The encoding alone, surrogates included: systemd encodes \uD800 as well, and the word then
  // fails its check for UTF-8.
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// n hex digits of s from at, or -1.
long hexDigits(std::string_view s, size_t at, size_t n) {
  if (s.size() < at + n) return -1;
  long v = 0;
  for (size_t k = at; k < at + n; ++k) {
    const int d = hexDigit(s[k]);
    if (d < 0) return -1;
    v = v * 16 + d;
  }
  return v;
}

// One C escape after a backslash at s[0], as systemd 252's cunescape_one takes it; returns the
// characters consumed, or 0 for an escape it refuses (an unknown letter, "\ ", a NUL, an octal
// value above 255, a code point past U+10FFFF or a surrogate written with \U), which makes
// systemd drop that word and the rest of the line.
size_t unescapeOne(std::string_view s, std::string& out) {
  if (s.size() < 2) return 0;
  switch (s[1]) {
    case 'a':
      out += '\a';
      return 2;
    case 'b':
      out += '\b';
      return 2;
    case 'f':
      out += '\f';
      return 2;
    case 'n':
      out += '\n';
      return 2;
    case 'r':
      out += '\r';
      return 2;
    case 't':
      out += '\t';
      return 2;
    case 'v':
      out += '\v';
      return 2;
    case 's':
      out += ' ';
      return 2;
    case '\\':
    case '"':
    case '\'':
      out += s[1];
      return 2;
    case 'x': {
      const long v = hexDigits(s, 2, 2);
      if (v <= 0) return 0;  // not two hex digits, or a NUL
      out += static_cast<char>(v);
      return 4;
    }
    case 'u': {
      const long v = hexDigits(s, 2, 4);
      if (v <= 0) return 0;
      appendUtf8(static_cast<char32_t>(v), out);
      return 6;
    }
    case 'U': {
      const long v = hexDigits(s, 2, 8);
      if (v <= 0 || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return 0;
      appendUtf8(static_cast<char32_t>(v), out);
      return 10;
    }
    default:
      break;
  }
  // Octal: exactly three digits, a byte as it is.
  if (s.size() < 4) return 0;
  int v = 0;
  for (size_t k = 1; k <= 3; ++k) {
    if (s[k] < '0' || s[k] > '7') return 0;
    v = v * 8 + (s[k] - '0');
  }
  if (v == 0 || v > 255) return 0;
  out += static_cast<char>(v);
  return 4;
}

bool validUtf8(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  for (size_t i = 0; i < s.size();) {
    const size_t n = base::Utf8SequenceLength(p + i, s.size() - i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

// How long a FIFO or pipe may keep the check waiting for its writer: `--unit <(systemctl cat
// tarnwell)` writes at once, a FIFO nobody writes would otherwise hold the check for ever.
constexpr int kPipeWaitMs = 5000;

// base::ReadFile's reading and wording, opened without blocking so that a FIFO without a writer
// cannot hold the open (it then reads as empty), and waiting at most kPipeWaitMs for a pipe's data.
base::Result<std::string> readUnitFile(const std::string& path) {
  const int raw =
      base::RetryOnEintr([&] { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK); });
  if (raw < 0) return base::SysError("open", path, errno);
  base::UniqueFd fd(raw);
  struct stat st {};
  if (::fstat(fd.get(), &st) == 0 && (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode))) {
    return base::Error::FromErrno(fmt::format("read {}: is a {} device, not a regular file", path,
                                              S_ISCHR(st.st_mode) ? "character" : "block"),
                                  EINVAL);
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kPipeWaitMs);
  std::string data;
  char buf[16 * 1024];
  for (;;) {
    const ssize_t n = base::RetryOnEintr([&] { return ::read(fd.get(), buf, sizeof buf); });
    if (n > 0) {
      if (data.size() + static_cast<size_t>(n) > kMaxFileBytes) {
        return base::Error::FromErrno(
            fmt::format("read {}: file larger than {} bytes", path, kMaxFileBytes), EFBIG);
      }
      data.append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n == 0) return data;
    if (errno != EAGAIN) return base::SysError("read", path, errno);
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd p{.fd = fd.get(), .events = POLLIN, .revents = 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) == 0) {
      return base::Error::FromErrno(
          fmt::format("read {}: nothing written to it within {} s", path, kPipeWaitMs / 1000),
          ETIMEDOUT);
    }
  }
}

}  // namespace

std::vector<UnitSetting> ParseUnit(std::string_view text) {
  std::vector<UnitSetting> out;
  bool inService = false;
  int number = 0;
  std::string pending;  // a line continued with a trailing backslash
  int pendingLine = 0;
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    std::string_view raw = text.substr(0, nl);
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    ++number;
    std::string_view line = trim(raw);
    if (pending.empty() && (line.empty() || line[0] == '#' || line[0] == ';')) continue;
    // A comment inside a continued setting is left out of it, as systemd does.
    if (!pending.empty() && !line.empty() && (line[0] == '#' || line[0] == ';')) continue;
    if (!line.empty() && line.back() == '\\') {
      if (pending.empty()) pendingLine = number;
      line.remove_suffix(1);
      pending += line;
      pending += ' ';
      if (!text.empty()) continue;
      line = {};  // the file ends inside the setting: it is what was gathered
    }
    std::string joined;
    int at = number;
    if (!pending.empty()) {
      joined = std::move(pending) + std::string(line);
      pending.clear();
      at = pendingLine;
      line = trim(joined);
    }
    if (line.empty()) continue;
    if (line.front() == '[') {
      inService = line == "[Service]";
      continue;
    }
    if (!inService) continue;
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view key = trim(line.substr(0, eq));
    static constexpr std::string_view kKeys[] = {
        "User",          "Environment",       "EnvironmentFile", "AmbientCapabilities",
        "ProtectSystem", "ProtectHome",       "PrivateTmp",      "ReadWritePaths",
        "ReadOnlyPaths", "InaccessiblePaths", "StateDirectory",  "CacheDirectory",
        "LogsDirectory", "RuntimeDirectory"};
    if (std::find(std::begin(kKeys), std::end(kKeys), key) == std::end(kKeys)) continue;
    out.push_back(UnitSetting{
        .line = at, .key = std::string(key), .value = std::string(trim(line.substr(eq + 1)))});
  }
  return out;
}

EnvironmentWords SplitWords(std::string_view value) {
  EnvironmentWords out;
  size_t i = 0;
  while (true) {
    while (i < value.size() && isBlank(value[i])) ++i;
    if (i == value.size()) return out;
    const size_t start = i;
    std::string word;
    char quote = 0;
    while (i < value.size()) {
      const char c = value[i];
      if (quote == 0 && isBlank(c)) break;
      if (c == '\\') {
        const size_t used = unescapeOne(value.substr(i), word);
        if (used == 0) {
          out.refused = std::string(value.substr(start));
          return out;
        }
        i += used;
        continue;
      }
      ++i;
      if (quote == 0 && (c == '"' || c == '\'')) {
        quote = c;
      } else if (c == quote) {
        quote = 0;
      } else {
        word += c;
      }
    }
    if (quote != 0) {  // a quote left open
      out.refused = std::string(value.substr(start));
      return out;
    }
    // systemd passes over an assignment that is not UTF-8 and goes on with the next word.
    if (validUtf8(word)) out.words.push_back(std::move(word));
  }
}

bool ValidVariableName(std::string_view name) {
  if (name.empty() || base::IsDigitASCII(name[0])) return false;
  for (char c : name) {
    const bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (!ok) return false;
  }
  return true;
}

std::vector<std::pair<std::string, std::string>> ParseEnvironmentFile(std::string_view text) {
  // systemd's reader (env-file.c) as a state machine over the bytes.
  enum class St { kPreKey, kKey, kPreValue, kValue, kSingle, kDouble, kComment };
  std::vector<std::pair<std::string, std::string>> out;
  St st = St::kPreKey;
  std::string key, value;
  size_t valueEnd = 0;  // unquoted trailing blanks are cut back to here
  auto finish = [&] {
    value.resize(valueEnd);
    std::string_view name = trim(key);
    if (ValidVariableName(name)) out.emplace_back(std::string(name), std::move(value));
    key.clear();
    value.clear();
    valueEnd = 0;
    st = St::kPreKey;
  };
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // systemd's NEWLINE is "\n\r": a lone CR ends an assignment as LF does.
    const bool nl = c == '\n' || c == '\r';
    switch (st) {
      case St::kPreKey:
        if (c == '#' || c == ';') {
          st = St::kComment;
        } else if (!isBlank(c)) {
          key += c;
          st = St::kKey;
        }
        break;
      case St::kKey:
        if (nl) {
          key.clear();
          st = St::kPreKey;
        } else if (c == '=') {
          st = St::kPreValue;
        } else {
          key += c;
        }
        break;
      case St::kPreValue:
        if (nl) {
          finish();
        } else if (c == '"') {
          st = St::kDouble;
        } else if (c == '\'') {
          st = St::kSingle;
        } else if (c == '\\') {
          if (i + 1 < text.size() && text[++i] != '\n' && text[i] != '\r') value += text[i];
          valueEnd = value.size();
          st = St::kValue;
        } else if (!isBlank(c)) {
          value += c;
          valueEnd = value.size();
          st = St::kValue;
        }
        break;
      case St::kValue:
        if (nl) {
          finish();
        } else if (c == '\\') {
          if (i + 1 < text.size() && text[++i] != '\n' && text[i] != '\r') value += text[i];
          valueEnd = value.size();
        } else {
          value += c;
          if (!isBlank(c)) valueEnd = value.size();
        }
        break;
      case St::kSingle:
        if (c == '\'') {
          valueEnd = value.size();
          st = St::kPreValue;
        } else {
          value += c;
        }
        break;
      case St::kDouble:
        if (c == '"') {
          valueEnd = value.size();
          st = St::kPreValue;
        } else if (c == '\\' && i + 1 < text.size()) {
          const char n = text[++i];
          if (n == '"' || n == '\\' || n == '`' || n == '$') {
            value += n;
          } else if (n != '\n') {
            value += '\\';
            value += n;
          }
        } else {
          value += c;
        }
        break;
      case St::kComment:
        if (c == '\\' && i + 1 < text.size()) {
          ++i;  // an escaped newline continues the comment, up to systemd 253 (Debian 12: 252)
        } else if (nl) {
          st = St::kPreKey;
        }
        break;
    }
  }
  if (st == St::kPreValue || st == St::kValue || st == St::kSingle || st == St::kDouble) {
    if (st == St::kSingle || st == St::kDouble) valueEnd = value.size();
    finish();
  }
  return out;
}

namespace {

struct Account {
  uid_t uid = 0;
  std::string name, home, shell;
};

std::optional<Account> lookUp(const passwd* pw) {
  if (pw == nullptr) return std::nullopt;
  return Account{.uid = pw->pw_uid,
                 .name = pw->pw_name,
                 .home = pw->pw_dir ? pw->pw_dir : "",
                 .shell = pw->pw_shell ? pw->pw_shell : ""};
}

// User= as systemd reads it: a name, else a numeric uid.
std::optional<Account> userNamed(const std::string& user) {
  if (auto a = lookUp(::getpwnam(user.c_str()))) return a;
  if (user.empty() || user.find_first_not_of("0123456789") != std::string::npos) {
    return std::nullopt;
  }
  errno = 0;
  char* end = nullptr;
  const unsigned long long n = std::strtoull(user.c_str(), &end, 10);
  if (errno != 0 || n > 0xFFFFFFFEull) return std::nullopt;
  return lookUp(::getpwuid(static_cast<uid_t>(n)));
}

void setUser(DaemonEnvironment& env, const std::optional<Account>& a, uid_t uid) {
  env.uid = a ? a->uid : uid;
  env.userName = a ? a->name : fmt::format("uid {}", uid);
  if (a) env.passwdShell = a->shell;
}

// Whether this process's effective capabilities hold CAP_NET_BIND_SERVICE (bit 10).
bool effectiveNetBind() {
  base::Result<std::string> status = base::ReadFile("/proc/self/status", 1 << 16);
  if (!status) return false;
  const size_t at = status->find("\nCapEff:");
  if (at == std::string::npos) return false;
  const unsigned long long caps = std::strtoull(status->c_str() + at + 8, nullptr, 16);
  return (caps >> 10) & 1;
}

// The capabilities an AmbientCapabilities= value names, upper-cased as systemd takes them.
std::vector<std::string> capabilityNames(std::string_view value) {
  std::vector<std::string> names;
  std::string word;
  for (size_t i = 0; i <= value.size(); ++i) {
    if (i == value.size() || isBlank(value[i])) {
      if (!word.empty()) names.push_back(std::move(word));
      word.clear();
      continue;
    }
    const char c = value[i];
    word += c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
  }
  return names;
}

// systemd's is_nologin_shell(): shells that only refuse a login.
bool placeholderShell(std::string_view shell) {
  for (std::string_view p :
       {"/bin/nologin", "/sbin/nologin", "/usr/bin/nologin", "/usr/sbin/nologin", "/bin/false",
        "/usr/bin/false", "/bin/true", "/usr/bin/true"}) {
    if (shell == p) return true;
  }
  return false;
}

// text with "%%" turned into "%", as systemd's specifier expansion turns it; returns the first
// other specifier ("%h"), which is left as written and makes the value unknown, or "".
std::string expandSpecifiers(std::string& text) {
  std::string out, first;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    if (i + 1 < text.size() && text[i + 1] == '%') {
      out += '%';
      ++i;
      continue;
    }
    if (first.empty()) first = text.substr(i, 2);
    out += text[i];
  }
  text = std::move(out);
  return first;
}

// The finding for the words of an Environment= line that systemd refuses. The words are not
// shown: a token may stand among them.
UnitFinding refusedWords(int line, std::string_view refused) {
  std::string_view name = refused;
  while (!name.empty() && (name[0] == '"' || name[0] == '\'')) name.remove_prefix(1);
  name = name.substr(0, name.find('='));
  const std::string from =
      ValidVariableName(name) ? fmt::format("the word that sets {}", name) : std::string("a word");
  return UnitFinding{
      .line = line,
      .key = "Environment",
      .problem = fmt::format("systemd ignores this line from {} on (\"Invalid syntax, "
                             "ignoring\"): a quote left open, or an escape it does not take, "
                             "so the variables set there and after are not set",
                             from),
      .hint = "close the quote; write a backslash as \\\\, and a space inside quotes or as \\s",
      .fatal = false};
}

}  // namespace

DaemonEnvironment CurrentEnvironment() {
  DaemonEnvironment env;
  env.where = "this environment";
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view entry(*e);
    const size_t eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    env.vars.emplace(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
  }
  // tmux looks up the real user, as the daemon's children run as it.
  const uid_t uid = ::getuid();
  setUser(env, lookUp(::getpwuid(uid)), uid);
  env.bindsPrivilegedPorts = ::geteuid() == 0 || effectiveNetBind();
  return env;
}

namespace {

// One EnvironmentFile= file into env, as systemd's start reads it: with a leading "-" any file
// it cannot read is passed over; without, one that is not there, is a folder or a loop of
// links fails the unit. systemd reads as root, so a permission this user lacks says nothing.
void readEnvironmentFile(int line, const std::string& path, bool optional, DaemonEnvironment& env) {
  base::Result<std::string> body = readUnitFile(path);
  if (body) {
    for (auto& [name, value] : ParseEnvironmentFile(*body)) {
      if (name == "SHELL") env.shellFromPasswd = false;
      env.vars[name] = std::move(value);
      env.specifiers.erase(name);  // systemd expands none in an environment file
    }
    return;
  }
  const int code = body.error().Errno();
  const bool denied = code == EACCES || code == EPERM;
  if (optional && code == ENOENT) {
    env.skippedFiles.push_back(path);
    return;
  }
  if (optional && !denied) return;
  if (code == ENOENT) {
    env.findings.push_back(UnitFinding{
        .line = line,
        .key = "EnvironmentFile",
        .problem = fmt::format("{} does not exist, and without a leading \"-\" systemd "
                               "refuses to start the unit (\"Failed to load environment "
                               "files\")",
                               base::Quote(path)),
        .hint = fmt::format("create the file, or write EnvironmentFile=-{}", path),
        .fatal = true});
    return;
  }
  if (code == EISDIR || code == ENOTDIR || code == ELOOP) {
    env.findings.push_back(UnitFinding{
        .line = line,
        .key = "EnvironmentFile",
        .problem = fmt::format("{}, and without a leading \"-\" systemd refuses to start the "
                               "unit (\"Failed to load environment files\")",
                               body.error().Message()),
        .hint = fmt::format("name the file itself, or write EnvironmentFile=-{}", path),
        .fatal = true});
    return;
  }
  env.findings.push_back(UnitFinding{
      .line = line,
      .key = "EnvironmentFile",
      .problem =
          fmt::format("{}, so what it sets is not known to the check", body.error().Message()),
      .hint = "run the check as the daemon's user, who should be able to read it",
      .fatal = false});
}

// systemd's parse_boolean(): 1 true, 0 false, -1 neither.
int parseBoolean(std::string_view v) {
  std::string lower;
  for (char c : v) lower += c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  for (std::string_view t : {"1", "yes", "y", "true", "t", "on"}) {
    if (lower == t) return 1;
  }
  for (std::string_view f : {"0", "no", "n", "false", "f", "off"}) {
    if (lower == f) return 0;
  }
  return -1;
}

// path with repeated "/", "." components and a trailing "/" taken out (path_simplify); nullopt
// for a path that is not absolute or holds "..", which systemd refuses in these settings.
std::optional<std::string> simplePath(std::string_view path) {
  if (!path.starts_with('/')) return std::nullopt;
  std::string out;
  while (!path.empty()) {
    while (path.starts_with('/')) path.remove_prefix(1);
    const std::string_view part = path.substr(0, path.find('/'));
    path.remove_prefix(part.size());
    if (part.empty() || part == ".") continue;
    if (part == "..") return std::nullopt;
    out += '/';
    out += part;
  }
  return out.empty() ? std::string("/") : out;
}

bool isSandboxKey(std::string_view key) {
  return key == "ProtectSystem" || key == "ProtectHome" || key == "PrivateTmp" ||
         key.ends_with("Paths") || key.ends_with("Directory");
}

// The mount namespace's entries from the unit's settings, the last assignment of each of
// ProtectSystem=, ProtectHome= and PrivateTmp= counting, and an empty one resetting a list.
Sandbox readSandbox(const std::vector<UnitSetting>& settings, DaemonEnvironment& env) {
  using Mode = Sandbox::Mode;
  const UnitSetting* system = nullptr;
  const UnitSetting* home = nullptr;
  const UnitSetting* tmp = nullptr;
  std::map<std::string, std::vector<Sandbox::Entry>> lists;  // by setting
  struct Listed {
    std::string path;
    int line;
    std::string key;
  };
  std::vector<Listed> required;  // entries without "-": systemd fails the start without them
  for (const UnitSetting& s : settings) {
    if (s.key == "ProtectSystem") {
      system = &s;
    } else if (s.key == "ProtectHome") {
      home = &s;
    } else if (s.key == "PrivateTmp") {
      tmp = &s;
    } else if (isSandboxKey(s.key)) {
      std::vector<Sandbox::Entry>& list = lists[s.key];
      if (s.value.empty()) {
        list.clear();
        std::erase_if(required, [&](const Listed& l) { return l.key == s.key; });
        continue;
      }
      const bool directory = s.key.ends_with("Directory");
      for (std::string word : SplitWords(s.value).words) {
        if (!expandSpecifiers(word).empty()) continue;  // a path the check cannot know
        if (directory) {
          // NAME, or NAME:LINK, relative to the setting's own folder.
          word = word.substr(0, word.find(':'));
          static const std::map<std::string_view, std::string_view> kUnder = {
              {"StateDirectory", "/var/lib"},
              {"CacheDirectory", "/var/cache"},
              {"LogsDirectory", "/var/log"},
              {"RuntimeDirectory", "/run"}};
          if (word.empty() || word.starts_with('/')) continue;
          auto path = simplePath(fmt::format("{}/{}", kUnder.at(s.key), word));
          if (!path) continue;
          list.push_back(Sandbox::Entry{.path = *path,
                                        .mode = Mode::kReadWrite,
                                        .setting = fmt::format("{}={}", s.key, word),
                                        .line = s.line,
                                        .created = true});
          continue;
        }
        std::string_view w = word;
        const bool optional = w.starts_with('-');
        if (optional) w.remove_prefix(1);
        if (w.starts_with('+')) w.remove_prefix(1);  // the unit's RootDirectory=, here "/"
        auto path = simplePath(w);
        if (!path) continue;
        const Mode mode = s.key == "ReadWritePaths"  ? Mode::kReadWrite
                          : s.key == "ReadOnlyPaths" ? Mode::kReadOnly
                                                     : Mode::kInaccessible;
        list.push_back(Sandbox::Entry{.path = *path,
                                      .mode = mode,
                                      .setting = fmt::format("{}={}", s.key, word),
                                      .line = s.line});
        if (!optional) required.push_back(Listed{.path = *path, .line = s.line, .key = s.key});
      }
    }
  }
  Sandbox box;
  auto add = [&](std::string path, Mode mode, const UnitSetting* by) {
    box.entries.push_back(Sandbox::Entry{.path = std::move(path),
                                         .mode = mode,
                                         .setting = fmt::format("{}={}", by->key, by->value),
                                         .line = by->line});
  };
  const int systemBool = system ? parseBoolean(system->value) : 0;
  if (system && (systemBool == 1 || system->value == "full")) {
    for (const char* p : {"/usr", "/boot", "/efi"}) add(p, Mode::kReadOnly, system);
    if (system->value == "full") add("/etc", Mode::kReadOnly, system);
  } else if (system && system->value == "strict") {
    add("/", Mode::kReadOnly, system);
    // The kernel's file systems, and the homes, which ProtectHome= governs.
    for (const char* p : {"/proc", "/sys", "/dev", "/home", "/run/user", "/root"}) {
      add(p, Mode::kImplicit, system);
    }
  }
  if (home) {
    const int b = parseBoolean(home->value);
    const Mode mode = b == 1                       ? Mode::kInaccessible
                      : home->value == "read-only" ? Mode::kReadOnly
                      : home->value == "tmpfs"     ? Mode::kTmpfs
                                                   : Mode::kImplicit;
    if (mode != Mode::kImplicit) {
      for (const char* p : {"/home", "/run/user", "/root"}) add(p, mode, home);
    }
  }
  if (tmp && parseBoolean(tmp->value) == 1) {
    add("/tmp", Mode::kPrivateTmp, tmp);
    add("/var/tmp", Mode::kPrivateTmp, tmp);
  }
  for (auto& [key, list] : lists) {
    for (Sandbox::Entry& e : list) box.entries.push_back(std::move(e));
  }
  for (const Listed& l : required) {
    struct stat st {};
    if (::stat(l.path.c_str(), &st) == 0 || (errno != ENOENT && errno != ENOTDIR)) continue;
    if (const Sandbox::Access a = box.Of(l.path);
        a.mode == Mode::kInaccessible && a.by != nullptr && a.by->path != l.path) {
      continue;  // systemd drops what an inaccessible folder holds before it mounts anything
    }
    env.findings.push_back(UnitFinding{
        .line = l.line,
        .key = l.key,
        .problem = fmt::format("{} does not exist, and without a leading \"-\" systemd fails "
                               "the unit's start (status 226/NAMESPACE)",
                               base::Quote(l.path)),
        .hint = fmt::format("create it, or write {}=-{}", l.key, l.path),
        .fatal = true});
  }
  return box;
}

}  // namespace

namespace {

// The real path of path where it exists, else path as systemd simplifies it.
std::string realOrSimple(const std::string& path) {
  if (char* real = ::realpath(path.c_str(), nullptr)) {
    std::string out(real);
    std::free(real);
    return out;
  }
  return simplePath(path).value_or(path);
}

// Whether the folder holder holds path (both simplified): itself or below it.
bool holds(std::string_view holder, std::string_view path) {
  if (holder == "/") return true;
  return path.starts_with(holder) && (path.size() == holder.size() || path[holder.size()] == '/');
}

}  // namespace

Sandbox::Access Sandbox::Of(const std::string& path) const {
  const std::string target = realOrSimple(path);
  std::vector<std::pair<std::string, const Entry*>> holding;
  for (const Entry& e : entries) {
    std::string at = realOrSimple(e.path);
    if (holds(at, target)) holding.emplace_back(std::move(at), &e);
  }
  // Shorter paths first (a holder's path is a prefix of every longer one), then by priority.
  std::stable_sort(holding.begin(), holding.end(), [](const auto& a, const auto& b) {
    if (a.first.size() != b.first.size()) return a.first.size() < b.first.size();
    return a.second->mode < b.second->mode;
  });
  Access access;
  for (size_t i = 0; i < holding.size(); ++i) {
    if (i > 0 && holding[i].first == holding[i - 1].first) continue;  // the first one wins
    const Entry* e = holding[i].second;
    access = Access{.mode = e->mode, .by = e};
    // Nothing below an inaccessible folder is mounted; below a tmpfs or a private /tmp the
    // longer entries name paths of the new file system, not of the host's.
    if (e->mode == Mode::kInaccessible || e->mode == Mode::kTmpfs || e->mode == Mode::kPrivateTmp) {
      break;
    }
  }
  return access;
}

const Sandbox::Entry* Sandbox::Creates(const std::string& path) const {
  const std::string target = realOrSimple(path);
  for (const Entry& e : entries) {
    if (e.created && realOrSimple(e.path) == target) return &e;
  }
  return nullptr;
}

base::Result<DaemonEnvironment> UnitEnvironment(const std::string& path) {
  base::Result<std::string> text = readUnitFile(path);
  if (!text) return base::Errorf("reading unit {}: {}", path, text.error());
  DaemonEnvironment env;
  env.unitPath = path;
  env.where = fmt::format("the environment {} gives the daemon", path);
  const std::vector<UnitSetting> settings = ParseUnit(*text);

  // The last User= wins; none means root, with no HOME, USER or SHELL set for it.
  const UnitSetting* user = nullptr;
  struct Assignment {
    std::string name, value;
    std::string specifier;  // the first one the check does not expand, "" when none
  };
  std::vector<Assignment> assigned;
  struct EnvFile {
    int line;
    std::string path;
    bool optional;
  };
  std::vector<EnvFile> files;
  bool ambientNetBind = false;
  for (const UnitSetting& s : settings) {
    if (isSandboxKey(s.key)) continue;
    if (s.key == "AmbientCapabilities") {
      // An empty value resets the list; after "~" the list names every capability but those.
      const bool away = s.value.starts_with('~');
      bool named = false;
      for (const std::string& cap : capabilityNames(away ? s.value.substr(1) : s.value)) {
        named = named || cap == "CAP_NET_BIND_SERVICE";
      }
      if (s.value.empty()) {
        ambientNetBind = false;
      } else if (away) {
        ambientNetBind = !named;
      } else if (named) {
        ambientNetBind = true;
      }
    } else if (s.key == "User") {
      user = s.value.empty() ? nullptr : &s;
    } else if (s.key == "Environment") {
      if (s.value.empty()) assigned.clear();  // an empty assignment resets the list
      const EnvironmentWords split = SplitWords(s.value);
      for (const std::string& word : split.words) {
        const size_t eq = word.find('=');
        if (eq == std::string::npos || !ValidVariableName(word.substr(0, eq))) continue;
        // Specifiers are expanded in each word after its escapes (unit_env_printf).
        std::string value = word.substr(eq + 1);
        std::string unexpanded = expandSpecifiers(value);
        assigned.push_back(Assignment{.name = word.substr(0, eq),
                                      .value = std::move(value),
                                      .specifier = std::move(unexpanded)});
      }
      if (!split.refused.empty()) env.findings.push_back(refusedWords(s.line, split.refused));
    } else if (s.value.empty()) {
      files.clear();
    } else {
      const bool optional = s.value[0] == '-';
      std::string file = optional ? s.value.substr(1) : s.value;
      if (const std::string unknown = expandSpecifiers(file); !unknown.empty()) {
        env.findings.push_back(UnitFinding{
            .line = s.line,
            .key = "EnvironmentFile",
            .problem = fmt::format("the path holds the specifier {}, which the check does not "
                                   "expand, so what the file sets is not known to it",
                                   unknown),
            .hint = "write the path itself",
            .fatal = false});
        continue;
      }
      if (!file.starts_with('/')) continue;  // systemd ignores a relative one
      files.push_back(EnvFile{.line = s.line, .path = std::move(file), .optional = optional});
    }
  }

  env.vars.emplace("PATH", kServicePath);
  if (user == nullptr) {
    setUser(env, lookUp(::getpwuid(0)), 0);
  } else if (std::optional<Account> a = userNamed(user->value)) {
    setUser(env, a, a->uid);
    // systemd sets these for a unit with User= (systemd.exec(5), "Environment Variables in
    // Spawned Processes"); Environment= and EnvironmentFile= may override them. It leaves out
    // a home of "/" or one not absolute, and a shell that is a placeholder (nologin, false,
    // true) or not absolute (get_user_creds with USER_CREDS_CLEAN).
    if (a->home.starts_with('/') && a->home.find_first_not_of('/') != std::string::npos) {
      env.vars["HOME"] = a->home;
    }
    env.vars["USER"] = a->name;
    env.vars["LOGNAME"] = a->name;
    if (a->shell.starts_with('/') && !placeholderShell(a->shell)) {
      env.vars["SHELL"] = a->shell;
      env.shellFromPasswd = true;
    }
  } else {
    env.findings.push_back(UnitFinding{
        .line = user->line,
        .key = "User",
        .problem = fmt::format("{} names no user of this machine: systemd refuses to start the "
                               "unit (status 217/USER)",
                               base::QuoteShort(user->value, 64)),
        .hint = "create the user (useradd --system) or correct the name",
        .fatal = true});
    env.userName = user->value;
  }
  env.bindsPrivilegedPorts = env.uid == 0 || ambientNetBind;
  env.sandbox = readSandbox(settings, env);
  for (Assignment& a : assigned) {
    if (a.name == "SHELL") env.shellFromPasswd = false;
    env.vars[a.name] = std::move(a.value);
    if (a.specifier.empty()) {
      env.specifiers.erase(a.name);
    } else {
      env.specifiers[a.name] = a.specifier;
    }
  }
  // Read by systemd as root, after Environment=, each overriding what came before; a path is a
  // glob(3) pattern, its matches read in order.
  for (const EnvFile& f : files) {
    std::vector<std::string> paths;
    if (f.path.find_first_of("*?[") == std::string::npos) {
      paths.push_back(f.path);
    } else {
      glob_t g{};
      const int rc = ::glob(f.path.c_str(), 0, nullptr, &g);
      for (size_t i = 0; rc == 0 && i < g.gl_pathc; ++i) paths.emplace_back(g.gl_pathv[i]);
      ::globfree(&g);
      if (rc == GLOB_NOMATCH && f.optional) {
        env.skippedFiles.push_back(f.path);
        continue;
      }
      if (rc == GLOB_NOMATCH) {
        env.findings.push_back(UnitFinding{
            .line = f.line,
            .key = "EnvironmentFile",
            .problem = fmt::format("{} matches no file, and without a leading \"-\" systemd "
                                   "refuses to start the unit (\"Failed to load environment "
                                   "files\")",
                                   base::Quote(f.path)),
            .hint = fmt::format("create a file it matches, or write EnvironmentFile=-{}", f.path),
            .fatal = true});
        continue;
      }
      if (rc != 0) {
        env.findings.push_back(UnitFinding{
            .line = f.line,
            .key = "EnvironmentFile",
            .problem = fmt::format("{} cannot be searched by this user, so what it sets is not "
                                   "known to the check",
                                   base::Quote(f.path)),
            .hint = "run the check as the daemon's user, who should be able to read it",
            .fatal = false});
        continue;
      }
    }
    for (const std::string& path : paths) readEnvironmentFile(f.line, path, f.optional, env);
  }
  return env;
}

}  // namespace tarnwell::check
