// Shared by the libFuzzer targets in this folder: a property check that stops the run with a
// readable reason, and byte-level helpers the properties are written with.
//
// Each target checks what must hold for every input, not only that nothing crashes: a failed
// FUZZ_CHECK prints the property and the values involved, then aborts, which libFuzzer records
// as a finding together with the input that caused it.
#pragma once

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwell::fuzz {

[[noreturn]] inline void Fail(const char* property, const char* file, int line,
                              const std::string& detail) {
  std::fprintf(stderr, "\n==== property failed: %s\n     at %s:%d\n     %s\n", property, file, line,
               detail.c_str());
  std::fflush(stderr);
  std::abort();
}

// A printable rendering of bytes for failure messages: C-style escapes, cut to 200 bytes.
inline std::string Show(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size() && i < 200; ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (c >= 0x20 && c < 0x7f) {
      out.push_back(static_cast<char>(c));
    } else {
      out += fmt::format("\\x{:02x}", c);
    }
  }
  out += s.size() > 200 ? "\"..." : "\"";
  return out;
}

// The length of the well-formed UTF-8 sequence at p (Unicode Table 3-7: no overlong forms,
// no surrogates, nothing past U+10FFFF), 0 when none starts there.
inline size_t Utf8Length(const unsigned char* p, size_t n) {
  if (n == 0) return 0;
  const unsigned char b = p[0];
  if (b < 0x80) return 1;
  auto cont = [&](size_t i, unsigned char lo, unsigned char hi) {
    return i < n && p[i] >= lo && p[i] <= hi;
  };
  if (b >= 0xc2 && b <= 0xdf) return cont(1, 0x80, 0xbf) ? 2 : 0;
  if (b == 0xe0) return cont(1, 0xa0, 0xbf) && cont(2, 0x80, 0xbf) ? 3 : 0;
  if ((b >= 0xe1 && b <= 0xec) || b == 0xee || b == 0xef) {
    return cont(1, 0x80, 0xbf) && cont(2, 0x80, 0xbf) ? 3 : 0;
  }
  if (b == 0xed) return cont(1, 0x80, 0x9f) && cont(2, 0x80, 0xbf) ? 3 : 0;
  if (b == 0xf0) return cont(1, 0x90, 0xbf) && cont(2, 0x80, 0xbf) && cont(3, 0x80, 0xbf) ? 4 : 0;
  if (b >= 0xf1 && b <= 0xf3) {
    return cont(1, 0x80, 0xbf) && cont(2, 0x80, 0xbf) && cont(3, 0x80, 0xbf) ? 4 : 0;
  }
  if (b == 0xf4) return cont(1, 0x80, 0x8f) && cont(2, 0x80, 0xbf) && cont(3, 0x80, 0xbf) ? 4 : 0;
  return 0;
}

inline bool ValidUtf8(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  for (size_t i = 0; i < s.size();) {
    const size_t len = Utf8Length(p + i, s.size() - i);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

// The code point of a well-formed sequence of len bytes.
inline char32_t DecodeUtf8(const unsigned char* p, size_t len) {
  switch (len) {
    case 1:
      return p[0];
    case 2:
      return (char32_t{p[0] & 0x1fu} << 6) | (p[1] & 0x3fu);
    case 3:
      return (char32_t{p[0] & 0x0fu} << 12) | (char32_t{p[1] & 0x3fu} << 6) | (p[2] & 0x3fu);
    default:
      return (char32_t{p[0] & 0x07u} << 18) | (char32_t{p[1] & 0x3fu} << 12) |
             (char32_t{p[2] & 0x3fu} << 6) | (p[3] & 0x3fu);
  }
}

inline std::string_view AsText(const uint8_t* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// The input cut at every NUL byte; an empty input gives no pieces at all.
inline std::vector<std::string> SplitOnNul(std::string_view in) {
  std::vector<std::string> out;
  if (in.empty()) return out;
  size_t start = 0;
  for (;;) {
    const size_t nul = in.find('\0', start);
    out.emplace_back(in.substr(start, nul == std::string_view::npos ? nul : nul - start));
    if (nul == std::string_view::npos) return out;
    start = nul + 1;
  }
}

// A file in a folder of its own under TMPDIR, for entry points that read a path; both are
// removed when the object goes (at exit, for a static one).
class ScratchFile {
 public:
  explicit ScratchFile(std::string_view name) {
    const char* tmp = std::getenv("TMPDIR");
    dir_ = std::string(tmp && *tmp ? tmp : "/tmp") + "/tarnwell-fuzz.XXXXXX";
    if (::mkdtemp(dir_.data()) == nullptr) {
      Fail("mkdtemp", __FILE__, __LINE__, fmt::format("{}: {}", dir_, std::strerror(errno)));
    }
    path_ = dir_ + "/" + std::string(name);
  }
  ~ScratchFile() {
    ::unlink(path_.c_str());
    ::rmdir(dir_.c_str());
  }
  ScratchFile(const ScratchFile&) = delete;
  ScratchFile& operator=(const ScratchFile&) = delete;

  const std::string& Path() const { return path_; }

  // Replaces the file's content with bytes.
  void Write(std::string_view bytes) const {
    const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
      Fail("open", __FILE__, __LINE__, fmt::format("{}: {}", path_, std::strerror(errno)));
    size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
      if (n <= 0) {
        Fail("write", __FILE__, __LINE__, fmt::format("{}: {}", path_, std::strerror(errno)));
      }
      done += static_cast<size_t>(n);
    }
    ::close(fd);
  }

 private:
  std::string dir_;
  std::string path_;
};

}  // namespace tarnwell::fuzz

#define FUZZ_CHECK(cond, ...)                                                                 \
  do {                                                                                        \
    if (!(cond)) ::tarnwell::fuzz::Fail(#cond, __FILE__, __LINE__, fmt::format(__VA_ARGS__)); \
  } while (0)
