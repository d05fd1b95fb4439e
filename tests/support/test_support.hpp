#pragma once
// Small fixtures shared by the tests: temporary directories, environment
// overrides, fake programs on PATH, captured log records and events.
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/events.hpp"
#include "core/log.hpp"

namespace quorl::test {

// A fresh directory removed again at the end of the test.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Sets (or, with nullopt, unsets) a variable for the scope.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// A directory of fake programs put first on PATH for the scope. Each fake is
// a shell script; `record` makes it append its arguments, one per line and
// NUL-terminated lines avoided, to <dir>/<name>.calls.
class FakePrograms {
 public:
  FakePrograms();
  ~FakePrograms();
  // Writes a program whose body is the given shell script text.
  void add(const std::string& name, const std::string& script_body);
  // A program that prints `out`, records its arguments and exits with `code`.
  void add_simple(const std::string& name, const std::string& out, int code = 0);
  // A "which" that finds exactly the fakes of this directory.
  void add_which();
  // The recorded argument lists of each call (arguments joined by '\n').
  std::vector<std::string> calls(const std::string& name) const;
  const std::filesystem::path& dir() const { return dir_.path(); }
  // Restricts PATH to the fake directory plus the given system directories
  // (none: the fake directory alone).
  void isolate(const std::vector<std::string>& keep = {"/usr/bin", "/bin"});

 private:
  TempDir dir_;
  std::optional<ScopedEnv> path_;
};

// Captures log records (plain format) for the scope.
class LogCapture {
 public:
  explicit LogCapture(const std::string& filter = "trace");
  ~LogCapture();
  std::vector<std::string> lines() const;
  // The messages only, without the record header.
  std::vector<std::string> messages() const;
  bool contains(const std::string& message) const;

 private:
  struct Shared {
    mutable std::mutex mutex;
    std::string text;
  };
  std::shared_ptr<Shared> shared_;
};

// Records emitted events.
class EventRecorder final : public EventSink {
 public:
  void emit(std::string_view name, const json::Ordered& payload) override;
  std::vector<std::pair<std::string, json::Ordered>> events() const;
  std::vector<std::string> names() const;
  // Waits until at least `count` events have arrived; false when the limit
  // runs out first.
  bool wait_for_count(std::size_t count,
                      std::chrono::milliseconds limit = std::chrono::seconds(30)) const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable arrived_;
  std::vector<std::pair<std::string, json::Ordered>> events_;
};

// Reads a whole file (empty when missing).
std::string read_file(const std::filesystem::path& file);
void write_file(const std::filesystem::path& file, const std::string& bytes);

// A new directory under `root` whose path leaves room for a file called
// `file_name` in it but not for the longer name of that file's temporary
// copy: an atomic data file write there fails before it starts, even for
// root, whom permissions do not stop.
std::filesystem::path dir_without_room_for_temporaries(const std::filesystem::path& root,
                                                       std::string_view file_name);

// The source and build trees, from the test environment.
std::filesystem::path source_dir();
std::filesystem::path binary_dir();

// The processes whose parent is `pid` and that have not ended (zombies left
// out), read from /proc; a process that ends while it is read is skipped.
std::vector<int> child_pids(int pid);
// Whether the process still runs: false once it has ended, reaped or not.
bool process_alive(int pid);

// Waits for the predicate, polling; false when it still does not hold after
// the limit. Every test waits for the state it needs through this.
bool wait_until(const std::function<bool()>& pred,
                std::chrono::milliseconds limit = std::chrono::seconds(30));

}  // namespace quorl::test
