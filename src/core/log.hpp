#pragma once
// The one process-wide logger. Each record is one line:
//   [2026-12-14T03:10:54Z INFO  quorl] message
// with continuation lines of a multi-line message indented by four blanks.
// The filter and the colour style come from QUORL_LOG and QUORL_LOG_STYLE.
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/text.hpp"

namespace quorl::log {

enum class Level { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

std::string_view level_name(Level level);
// Accepts the level names in any letter case, and "off".
std::optional<Level> parse_level(std::string_view text);

// A filter in the directive syntax "info" or "quorl::gateway=debug,warn":
// a bare level sets the default, "target=level" applies to that module path
// and everything below it ("quorl::gateway" covers "quorl::gateway::client"
// but not "quorl::gatewayx"), a bare target enables all of its levels. The
// longest matching target wins; malformed directives are skipped.
class Filter {
 public:
  Filter() = default;
  static Filter parse(std::string_view spec);
  bool enabled(Level level, std::string_view target) const;
  Level default_level() const { return default_; }

 private:
  Level default_ = Level::Info;
  std::vector<std::pair<std::string, Level>> directives_;
};

enum class ColourStyle { Auto, Always, Never };
// Unset or unknown values mean Auto.
ColourStyle parse_colour_style(std::optional<std::string_view> text);

// The complete record, line feed included.
std::string format_record(std::chrono::system_clock::time_point when, Level level,
                          std::string_view target, std::string_view message, bool colour);

class Sink {
 public:
  virtual ~Sink() = default;
  virtual void write(std::string_view bytes) = 0;
  virtual void flush() = 0;
};

// Standard error alone.
class StderrSink final : public Sink {
 public:
  void write(std::string_view bytes) override;
  void flush() override {}
};

// Standard error and the log file, each written once per record; a failed
// write loses the record on that output only.
class DualWriter final : public Sink {
 public:
  DualWriter(int stderr_fd, int file_fd);
  ~DualWriter() override;
  DualWriter(const DualWriter&) = delete;
  DualWriter& operator=(const DualWriter&) = delete;
  void write(std::string_view bytes) override;
  void flush() override;

 private:
  int stderr_fd_;
  std::mutex file_mutex_;
  int file_fd_;
};

struct Options {
  Filter filter;
  bool colour = false;
  std::unique_ptr<Sink> sink;
};

// Options from QUORL_LOG and QUORL_LOG_STYLE. With a log file (file_fd >= 0)
// the output is a DualWriter and "auto" means plain text; with standard error
// alone "auto" colours only when standard error is a terminal.
Options options_from_environment(int file_fd);

// Text that came from outside the program as a log line shows it
// (text::outside): no peer can fill the disk through the log.
using text::kOutsideTextBytes;
using text::outside;

// Installs the logger (tests may install again to capture records).
void install(Options options);
bool enabled(Level level, std::string_view target);
void write(Level level, std::string_view target, std::string_view message);

}  // namespace quorl::log

#define QLOG_AT(level, target, ...)                                   \
  do {                                                                \
    if (::quorl::log::enabled(level, target))                         \
      ::quorl::log::write(level, target, ::fmt::format(__VA_ARGS__)); \
  } while (0)
#define QLOG_ERROR(target, ...) QLOG_AT(::quorl::log::Level::Error, target, __VA_ARGS__)
#define QLOG_WARN(target, ...) QLOG_AT(::quorl::log::Level::Warn, target, __VA_ARGS__)
#define QLOG_INFO(target, ...) QLOG_AT(::quorl::log::Level::Info, target, __VA_ARGS__)
#define QLOG_DEBUG(target, ...) QLOG_AT(::quorl::log::Level::Debug, target, __VA_ARGS__)
#define QLOG_TRACE(target, ...) QLOG_AT(::quorl::log::Level::Trace, target, __VA_ARGS__)
