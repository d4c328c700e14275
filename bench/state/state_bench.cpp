// The state document's costs at 10, 1,000 and 100,000 sessions: JSON() (the /status body, built
// per request), Flush() (serialise, write, fsync, rename, fsync the folder) and the load path.
// The nlohmann rows are the reference: the same document through the library's DOM, which we do
// not use in production (its escaping differs and it cannot guard depth on dump).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <fmt/format.h>

#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "internal/state/state.hpp"

namespace tarnwell::state {
namespace {

// A pool as the daemon keeps it: autonomous members, most idle, every fourth failed once.
std::unique_ptr<State> Pool(int64_t n, std::string path = "") {
  std::unique_ptr<State> s = State::New(std::move(path));
  const Instant failedAt = Instant::Parse("2026-03-01T08:15:42.5Z").value();
  for (int64_t i = 0; i < n; ++i) {
    SessionState& r = s->Sessions["qel-auto-" + std::to_string(i)];
    r.State = "idle";
    if (i % 4 == 0) r.LastFail = failedAt;
  }
  return s;
}

void Sizes(benchmark::internal::Benchmark* b) { b->Arg(10)->Arg(1'000)->Arg(100'000); }

// The store that the HTTP benchmarks serve (bench/api/bench.py make_state): every fourth member
// working on a task with a project and an assignment time, every fourth failed once, every
// fourth idle in a shared project.
std::unique_ptr<State> Mixed(int64_t n) {
  std::unique_ptr<State> s = State::New("");
  const Instant assigned = Instant::Parse("2026-03-01T08:15:42.5Z").value();
  const Instant failed = Instant::Parse("2026-03-01T08:15:42.731204Z").value();
  for (int64_t i = 0; i < n; ++i) {
    SessionState& r = s->Sessions["qel-auto-" + std::to_string(i)];
    switch (i % 4) {
      case 0:
        r = {"working", "project-" + std::to_string(i % 17), assigned,
             "review change #" + std::to_string(i), std::nullopt};
        break;
      case 1:
        r.State = "idle";
        break;
      case 2:
        r.State = "failed";
        r.LastFail = failed;
        break;
      default:
        r.State = "idle";
        r.Project = "shared";
    }
  }
  s->Quota.ActiveAccount = "primary";
  s->UpdatedAt = failed;
  return s;
}

// Shaped as the daemon leaves a store (bench/api/bench.py make_state, "realistic"): every record
// with a project, half assigned with a task, a third of those tasks holding a byte to escape or
// non-ASCII text, a third of the records failed once.
std::unique_ptr<State> Realistic(int64_t n) {
  static const char* const kTricky[] = {"fix \"flaky\" test", "compare a < b",   "step\tone",
                                        "résumé über naïve",  "review <b>&</b>", "日本語のタスク"};
  static const char* const kStates[] = {"working", "idle", "failed"};
  std::unique_ptr<State> s = State::New("");
  for (int64_t i = 0; i < n; ++i) {
    SessionState& r = s->Sessions["qel-auto-" + std::to_string(i)];
    r.State = kStates[i % 3];
    r.Project = "/srv/project-" + std::to_string(i % 17);
    if (i % 2 == 0) {
      r.AssignedAt =
          Instant::Parse(fmt::format("2026-03-01T08:{:02}:42.{:03}Z", i % 60, i % 1000)).value();
      r.Task = i % 3 == 0 ? fmt::format("{} #{}", kTricky[(i / 6) % 6], i)
                          : fmt::format("review change #{}", i);
    }
    if (i % 3 == 1) {
      r.LastFail =
          Instant::Parse(fmt::format("2026-02-{:02}T{:02}:15:42.731204Z", 1 + i % 28, i % 24))
              .value();
    }
  }
  s->Quota.ActiveAccount = "primary";
  s->UpdatedAt = Instant::Parse("2026-03-01T08:15:42.731204Z").value();
  return s;
}

// JSON() of a store, with its size.
void benchJSON(benchmark::State& st, const State& s) {
  size_t bytes = 0;
  for (auto _ : st) {
    std::string doc = s.JSON();
    bytes = doc.size();
    benchmark::DoNotOptimize(doc.data());
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * bytes));
  st.counters["doc_bytes"] = static_cast<double>(bytes);
}

void BM_JSON(benchmark::State& st) { benchJSON(st, *Pool(st.range(0))); }
BENCHMARK(BM_JSON)->Apply(Sizes);

// The /status body of the HTTP benchmarks' plain store.
void BM_JSONMixed(benchmark::State& st) { benchJSON(st, *Mixed(st.range(0))); }
BENCHMARK(BM_JSONMixed)->Arg(10)->Arg(1'000)->Arg(10'000);

void BM_JSONRealistic(benchmark::State& st) { benchJSON(st, *Realistic(st.range(0))); }
BENCHMARK(BM_JSONRealistic)->Arg(1'000)->Arg(10'000);

// Reference: the same document held as a nlohmann DOM and dumped.
void BM_NlohmannDump(benchmark::State& st) {
  std::unique_ptr<State> s = Pool(st.range(0));
  nlohmann::json doc = nlohmann::json::parse(s->JSON());
  size_t bytes = 0;
  for (auto _ : st) {
    std::string out = doc.dump();
    bytes = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * bytes));
}
BENCHMARK(BM_NlohmannDump)->Apply(Sizes);

void BM_Flush(benchmark::State& st) {
  std::string dir = (std::filesystem::temp_directory_path() / "state-bench-XXXXXX").string();
  if (::mkdtemp(dir.data()) == nullptr) {
    st.SkipWithError("mkdtemp failed");
    return;
  }
  std::unique_ptr<State> s = Pool(st.range(0), dir + "/state.json");
  for (auto _ : st) {
    if (base::Error err = s->Flush()) {
      st.SkipWithError(err.Message().c_str());
      break;
    }
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations()) *
                       static_cast<int64_t>(std::filesystem::file_size(dir + "/state.json")));
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_Flush)->Apply(Sizes)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The serialisation inside Flush, without the file.
void BM_MarshalIndented(benchmark::State& st) {
  std::unique_ptr<State> s = Pool(st.range(0));
  for (auto _ : st) {
    base::Result<std::string> doc = Marshal(*s, Layout::kIndented);
    benchmark::DoNotOptimize(doc.ok());
  }
}
BENCHMARK(BM_MarshalIndented)->Apply(Sizes);

void BM_Decode(benchmark::State& st) {
  base::Result<std::string> doc = Marshal(*Pool(st.range(0)), Layout::kIndented);
  for (auto _ : st) {
    std::unique_ptr<State> s = State::New("");
    base::Error err = Decode(*doc, *s);
    benchmark::DoNotOptimize(err);
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * doc->size()));
}
BENCHMARK(BM_Decode)->Apply(Sizes);

// Reference: nlohmann building its DOM from the same bytes.
void BM_NlohmannParse(benchmark::State& st) {
  base::Result<std::string> doc = Marshal(*Pool(st.range(0)), Layout::kIndented);
  for (auto _ : st) {
    nlohmann::json j = nlohmann::json::parse(*doc);
    benchmark::DoNotOptimize(j.size());
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * doc->size()));
}
BENCHMARK(BM_NlohmannParse)->Apply(Sizes);

// The writer's instructions per document, counted under callgrind rather than timed: N calls of
// JSON over the 1,000-record realistic store, each sized from the last as /status does.
//   valgrind --tool=callgrind --toggle-collect='tarnwell::state::State::JSON*'
//     build/bench/bench/state/state_bench --documents 200
// (one command line), then the total Ir over N.
int countedDocuments(int n) {
  const std::unique_ptr<State> s = Realistic(1'000);
  size_t last = 0;
  for (int i = 0; i < n; ++i) last = s->JSON(last).size();
  std::printf("%d documents of %zu bytes\n", n, last);
  return 0;
}

}  // namespace
}  // namespace tarnwell::state

int main(int argc, char** argv) {
  if (argc == 3 && std::string_view(argv[1]) == "--documents") {
    return tarnwell::state::countedDocuments(std::atoi(argv[2]));
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
