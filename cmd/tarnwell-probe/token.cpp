/*
 * Takes the token from a file, whole or as one line's value, or else from an environment variable,
 * and puts either source through the same character check.
 */
#include "cmd/tarnwell-probe/token.hpp"

#include <algorithm>
#include <cstdlib>
#include <string_view>

#include "internal/api/server.hpp"

namespace tarnwell::probe {

base::Result<std::string> ReadToken(const std::string& tokenFile, const std::string& name) {
  std::string t;
  if (!tokenFile.empty()) {
    auto text = base::ReadFile(tokenFile, 64 * 1024);
    if (!text) return base::Errorf("reading token file {}: {}", tokenFile, text.error());
    t = std::move(*text);
    if (!name.empty()) {
      for (size_t at = 0; at < t.size();) {
        // On a last line without a line break find gives npos; min cuts that to the size, and the
        // next step ends the loop.
        const size_t nl = std::min(t.find('\n', at), t.size());
        const std::string_view line(t.data() + at, nl - at);
        if (line.starts_with(name + "=")) {
          // Copied before t is replaced, since line views t's own buffer; the loop must stop here
          // for the same reason.
          t = std::string(line.substr(name.size() + 1));
          break;
        }
        at = nl + 1;
      }
    }
    while (!t.empty() &&
           (t.back() == '\n' || t.back() == '\r' || t.back() == ' ' || t.back() == '\t')) {
      t.pop_back();
    }
    if (t.empty()) return base::Errorf("token file {} holds no token", tokenFile);
  } else if (!name.empty()) {
    const char* v = std::getenv(name.c_str());
    // An unset variable gives an empty token, not an error.
    t = v ? v : "";
  }
  // Checked before it goes into a request: a line break would end the header.
  if (!t.empty() && !api::IsBearerToken(t)) {
    return base::Error::New("the token holds characters a bearer token cannot carry");
  }
  return t;
}

}  // namespace tarnwell::probe
