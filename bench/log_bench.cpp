// Records per second through the logger, to a file and to standard error
// (redirect standard error to /dev/null or a file when running it).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "core/log.hpp"

namespace {

void BM_FormatRecord(benchmark::State& state) {
  const auto now = std::chrono::system_clock::now();
  for (auto _ : state) {
    auto record = quorl::log::format_record(now, quorl::log::Level::Info, "quorl::gateway::client",
                                            "Stream started for session 42", false);
    benchmark::DoNotOptimize(record);
  }
}
BENCHMARK(BM_FormatRecord);

// mkstemp replaces the XXXXXX in the buffer with the created file's name. Records go through a
// DualWriter to both standard error and that file, and the "info" filter lets each QLOG_INFO below
// through.
void BM_LogToFileAndStderr(benchmark::State& state) {
  char path[] = "/tmp/quorl-bench-log-XXXXXX";
  const int fd = ::mkstemp(path);
  quorl::log::Options options;
  options.filter = quorl::log::Filter::parse("info");
  options.sink = std::make_unique<quorl::log::DualWriter>(STDERR_FILENO, fd);
  quorl::log::install(std::move(options));
  for (auto _ : state) {
    QLOG_INFO("quorl::gateway::client", "Stream started for session {}", 42);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  // A default-constructed Options is installed before the file is unlinked, so the next benchmark
  // does not write through this sink.
  quorl::log::install(quorl::log::Options{});
  ::unlink(path);
}
BENCHMARK(BM_LogToFileAndStderr);

// The "warn" filter drops every QLOG_DEBUG, so this measures only what a call costs when its
// record is filtered out.
void BM_FilteredOut(benchmark::State& state) {
  quorl::log::Options options;
  options.filter = quorl::log::Filter::parse("warn");
  options.sink = std::make_unique<quorl::log::StderrSink>();
  quorl::log::install(std::move(options));
  for (auto _ : state) {
    QLOG_DEBUG("quorl::gateway::client", "Chunk {} sent", 7);
  }
  quorl::log::install(quorl::log::Options{});
}
BENCHMARK(BM_FilteredOut);

}  // namespace

BENCHMARK_MAIN();
