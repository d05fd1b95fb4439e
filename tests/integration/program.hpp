#pragma once
// The real quorl binary on the test's desktop: started with its own data
// directory and the gateway address, its log read back as it is written
// (the start-up lines, the events it sends its pages), and stopped again.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/json.hpp"
#include "test_support.hpp"

namespace quorl::test {

// One event the program sent its pages, as its log shows it.
struct SentEvent {
  std::string name;
  json::Json payload;
  bool operator==(const SentEvent&) const = default;
};

class Program {
 public:
  struct Options {
    std::string gateway_url;
    std::filesystem::path data_home;  // XDG_DATA_HOME of the run
    std::vector<std::pair<std::string, std::string>> env;
    // The program file; empty: the build's quorl.
    std::filesystem::path binary;
    // Run before the program, which it is handed as its last argument and
    // must execute in place (so that the process stays the program's).
    std::vector<std::string> wrapper;
  };

  explicit Program(Options options);
  ~Program();
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  pid_t pid() const { return pid_; }
  // "com.quorl.mac" under the run's data home.
  std::filesystem::path data_dir() const;
  std::string log() const;
  // The file the program writes its log to.
  static std::filesystem::path log_path();
  std::string stderr_text() const;
  // Waits until the log holds the text; false after the limit.
  bool wait_for_log(const std::string& text,
                    std::chrono::milliseconds limit = std::chrono::seconds(60)) const;

  // Every event sent so far, in the order the pages get them.
  std::vector<SentEvent> events() const;
  // Waits until an event at index `from` or later matches; its index.
  std::optional<std::size_t> wait_for_event(
      const std::function<bool(const SentEvent&)>& match, std::size_t from = 0,
      std::chrono::milliseconds limit = std::chrono::seconds(60)) const;
  std::optional<std::size_t> wait_for_event(
      const std::string& name, const json::Json& payload, std::size_t from = 0,
      std::chrono::milliseconds limit = std::chrono::seconds(60)) const;

  // Waits for the program to end by itself: its exit code (a signal as its
  // negative number); SIGKILL after the limit.
  int wait(std::chrono::milliseconds limit = std::chrono::seconds(30));
  // SIGTERM, then the exit code (a signal as its negative number); SIGKILL
  // after the limit.
  int stop(std::chrono::milliseconds limit = std::chrono::seconds(20));
  // The WebKit processes that outlived the program have ended.
  static bool wait_for_orphans(std::chrono::milliseconds limit = std::chrono::seconds(20));

 private:
  Options options_;
  std::filesystem::path stderr_file_;
  pid_t pid_ = -1;
};

// The state words of "state-changed", in order, from index `from` on.
std::vector<std::string> state_words(const std::vector<SentEvent>& events, std::size_t from = 0);
// The names of the events, in order, from index `from` on.
std::vector<std::string> event_names(const std::vector<SentEvent>& events, std::size_t from = 0);

// Makes orphaned grandchildren (WebKit's processes) this process's children,
// so that a test can wait for them; call once before any program starts.
void become_subreaper();

// Speech in a WAV made with espeak-ng, and played into the harness's null
// sink (whose monitor is the default microphone). Blocks until played.
std::filesystem::path make_speech(const std::filesystem::path& dir, const std::string& words);
void play_into_microphone(const std::filesystem::path& wav);

}  // namespace quorl::test
