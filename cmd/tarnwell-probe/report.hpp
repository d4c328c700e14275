// The probe's reports of its findings: the Monitoring Plugins line, with its status and
// performance data (and, verbose, a table of the members), and the Prometheus text exposition
// for the node exporter's textfile collector, written whole or not at all.
#pragma once

#include <string>
#include <string_view>

#include "cmd/tarnwell-probe/probe.hpp"
#include "internal/base/base.hpp"

namespace tarnwell::probe {

// The Monitoring Plugins' statuses, which are the plugin's exit statuses.
enum Status { kOK = 0, kWarning = 1, kCritical = 2, kUnknown = 3 };

// The plugin line for f into out, and the table of the members after it when o.verbose; the
// status it gives.
int PluginReport(const Options& o, const Findings& f, std::string& out);

// f in the text exposition format: every family, with no sample for what the probe could not
// learn rather than a wrong one.
std::string PrometheusReport(const Findings& f);

// The whole text at path or nothing: a temporary file beside it, renamed over it, so that a
// collector reading the folder never sees half a file. The file reads 0644 whatever the umask.
[[nodiscard]] base::Error WriteAtomically(const std::string& path, std::string_view text);

}  // namespace tarnwell::probe
