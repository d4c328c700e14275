// Internal to internal/state: helpers shared by the store's own translation units. Not part of
// the public interface; nothing outside this folder includes it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "internal/base/base.hpp"
#include "internal/state/state.hpp"

namespace tarnwell::state::detail {

// Appends the RFC 3339 text of t; fails, appending nothing, when t cannot be written.
[[nodiscard]] base::Error AppendInstant(std::string& out, const Instant& t);

// The length of the well-formed UTF-8 sequence starting at p (Unicode Table 3-7: no overlong
// forms, no surrogates, nothing past U+10FFFF), or 0 when p[0] does not start one.
size_t Utf8SequenceLength(const unsigned char* p, size_t n);

// The %q rendering of s, cut to its first 64 bytes: error messages name texts from a file that
// may hold megabytes of them.
std::string QuoteShort(std::string_view s);

}  // namespace tarnwell::state::detail
