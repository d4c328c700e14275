// tarnwell-check: loads a configuration exactly as the daemon does and shows what the daemon
// would run with. Render writes a loaded Config back as YAML that the loader reads to the same
// Config, so the output is itself a valid configuration file.
#pragma once

#include <string>
#include <string_view>

#include "internal/config/config.hpp"

namespace tarnwell::check {

// Every key of the schema in schema order, two-space indentation, texts double-quoted,
// durations as duration texts, floats in their shortest exact form (.inf and .nan included).
std::string Render(const config::Config& cfg);

// A text as a YAML double-quoted scalar. Valid UTF-8 stands as it is, except the characters
// that YAML reads as line breaks, refuses unescaped or might take for a byte-order mark;
// those and every control character are escaped. A byte that is not part of valid UTF-8
// (which the loader never delivers) is written \xNN, which reads back as U+00NN.
std::string QuoteYAML(std::string_view text);

// A double that reads back bit for bit (apart from a NaN's sign and payload).
std::string FloatYAML(double v);

}  // namespace tarnwell::check
