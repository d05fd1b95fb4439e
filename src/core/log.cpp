/*
 * Keeps one logger for the whole process: install sets its filter, colour flag and sink, and
 * enabled and write read them under one mutex. Filter::parse sorts target directives longest
 * first, so Filter::enabled can stop at the first match. write stamps the time, checks the filter
 * again, formats the line and hands it to the sink. Until install has given a sink, enabled is
 * false and write does nothing.
 */
#include "core/log.hpp"
#include "core/user_text.hpp"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <ctime>

#include "core/env.hpp"
#include "core/text.hpp"

namespace quorl::log {
namespace {

// Takes each byte as unsigned char, so that bytes above 127 never reach std::tolower as negative
// values.
std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) {
    text.remove_prefix(1);
  }
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) {
    text.remove_suffix(1);
  }
  return text;
}

// The name must be a whole module-path prefix. For name "a::b", "a::b::c" matches because the two
// characters after the prefix are "::", while "a::bc" does not.
bool target_matches(std::string_view target, std::string_view name) {
  if (target.size() < name.size() || target.substr(0, name.size()) != name) return false;
  return target.size() == name.size() || target.substr(name.size(), 2) == "::";
}

void write_all_once(int fd, std::string_view bytes) {
  // One write; a short or failed write is not retried.
  [[maybe_unused]] ssize_t n = ::write(fd, bytes.data(), bytes.size());
}

// Off gets no sequence, and it never reaches formatting anyway, because Filter::enabled rejects
// it.
std::string_view colour_of(Level level) {
  switch (level) {
    case Level::Error:
      return "\x1b[31m";
    case Level::Warn:
      return "\x1b[33m";
    case Level::Info:
      return "\x1b[32m";
    case Level::Debug:
      return "\x1b[34m";
    case Level::Trace:
      return "\x1b[36m";
    case Level::Off:
      break;
  }
  return "";
}

// Every field is touched only with mutex held. installed follows sink, so installing Options
// without a sink turns logging off.
struct Logger {
  std::mutex mutex;
  Filter filter;
  bool colour = false;
  std::unique_ptr<Sink> sink;
  bool installed = false;
};

Logger& logger() {
  static Logger* instance = new Logger();  // lives until exit, also for late loggers
  return *instance;
}

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Error:
      return "ERROR";
    case Level::Warn:
      return "WARN";
    case Level::Info:
      return "INFO";
    case Level::Debug:
      return "DEBUG";
    case Level::Trace:
      return "TRACE";
    case Level::Off:
      return "OFF";
  }
  return "OFF";
}

std::optional<Level> parse_level(std::string_view text) {
  const std::string name = lower(trim(text));
  if (name == "off") return Level::Off;
  if (name == "error") return Level::Error;
  if (name == "warn") return Level::Warn;
  if (name == "info") return Level::Info;
  if (name == "debug") return Level::Debug;
  if (name == "trace") return Level::Trace;
  return std::nullopt;
}

// A bare level sets the default, and the last one wins. A bare name becomes a directive at Trace.
// "name=level" is kept only with a non-empty name, a known level and no second "=". So
// "warn,quorl::net=debug,x=y=z" gives default Warn and one directive, quorl::net at Debug.
Filter Filter::parse(std::string_view spec) {
  Filter filter;
  bool default_set = false;
  while (true) {
    const auto comma = spec.find(',');
    std::string_view part = trim(spec.substr(0, comma));
    if (!part.empty()) {
      const auto eq = part.find('=');
      if (eq == std::string_view::npos) {
        if (auto level = parse_level(part)) {
          filter.default_ = *level;
          default_set = true;
        } else {
          filter.directives_.emplace_back(std::string(part), Level::Trace);
        }
      } else {
        const auto name = trim(part.substr(0, eq));
        const auto level = parse_level(part.substr(eq + 1));
        if (!name.empty() && level && part.find('=', eq + 1) == std::string_view::npos) {
          filter.directives_.emplace_back(std::string(name), *level);
        }
      }
    }
    if (comma == std::string_view::npos) break;
    spec.remove_prefix(comma + 1);
  }
  // With only target directives, everything else is off, as in the usual
  // directive syntax; an empty or wholly malformed spec keeps the default.
  if (!default_set && !filter.directives_.empty()) filter.default_ = Level::Off;
  // stable_sort keeps names of equal length in spec order, so for a repeated target the first one
  // given is the one matched.
  std::stable_sort(filter.directives_.begin(), filter.directives_.end(),
                   [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
  return filter;
}

// A matching directive decides alone, even when it is stricter than the default. With
// "debug,quorl=error", Info for "quorl::x" is off.
bool Filter::enabled(Level level, std::string_view target) const {
  for (const auto& [name, max] : directives_) {
    if (target_matches(target, name)) return level != Level::Off && level <= max;
  }
  return level != Level::Off && level <= default_;
}

ColourStyle parse_colour_style(std::optional<std::string_view> text) {
  if (!text) return ColourStyle::Auto;
  const std::string value = lower(trim(*text));
  if (value == "always") return ColourStyle::Always;
  if (value == "never") return ColourStyle::Never;
  return ColourStyle::Auto;
}

// The stamp is UTC in whole seconds, and the level name is padded to five characters so the
// targets line up.
std::string format_record(std::chrono::system_clock::time_point when, Level level,
                          std::string_view target, std::string_view message, bool colour) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(when);
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &utc);

  std::string out;
  out.reserve(message.size() + target.size() + 40);
  if (colour) {
    out += fmt::format("\x1b[2m[\x1b[0m{} {}{:<5}\x1b[0m {}\x1b[2m]\x1b[0m ", stamp,
                       colour_of(level), level_name(level), target);
  } else {
    out += fmt::format("[{} {:<5} {}] ", stamp, level_name(level), target);
  }
  for (char c : message) {
    out += c;
    if (c == '\n') out += "    ";
  }
  out += '\n';
  return out;
}

void StderrSink::write(std::string_view bytes) {
  write_all_once(STDERR_FILENO, bytes);
}

DualWriter::DualWriter(int stderr_fd, int file_fd) : stderr_fd_(stderr_fd), file_fd_(file_fd) {}

DualWriter::~DualWriter() {
  if (file_fd_ >= 0) ::close(file_fd_);
}

// Only the file write runs under file_mutex_, so flush, which just takes that mutex, returns once
// any file write in progress has ended.
void DualWriter::write(std::string_view bytes) {
  write_all_once(stderr_fd_, bytes);
  std::lock_guard lock(file_mutex_);
  if (file_fd_ >= 0) write_all_once(file_fd_, bytes);
}

void DualWriter::flush() {
  std::lock_guard lock(file_mutex_);  // the file is written unbuffered
}

// When QUORL_LOG is unset, the filter is "info". The DualWriter takes file_fd and closes it when
// it is destroyed.
Options options_from_environment(int file_fd) {
  Options options;
  const auto spec = env::get("QUORL_LOG");
  options.filter = Filter::parse(spec.value_or("info"));
  const auto style_text = env::get("QUORL_LOG_STYLE");
  const ColourStyle style =
      parse_colour_style(style_text ? std::optional<std::string_view>(*style_text) : std::nullopt);
  if (file_fd >= 0) {
    options.sink = std::make_unique<DualWriter>(STDERR_FILENO, file_fd);
    options.colour = style == ColourStyle::Always;
  } else {
    options.sink = std::make_unique<StderrSink>();
    options.colour = style == ColourStyle::Always ||
                     (style == ColourStyle::Auto && ::isatty(STDERR_FILENO) == 1);
  }
  return options;
}

// The old sink is destroyed during the assignment with the mutex held, so no write can still be
// using it.
void install(Options options) {
  Logger& l = logger();
  std::lock_guard lock(l.mutex);
  l.filter = std::move(options.filter);
  l.colour = options.colour;
  l.sink = std::move(options.sink);
  l.installed = l.sink != nullptr;
}

// QLOG_AT checks this before formatting, and write checks again under the lock, so a record can
// still be dropped if install runs in between.
bool enabled(Level level, std::string_view target) {
  Logger& l = logger();
  std::lock_guard lock(l.mutex);
  return l.installed && l.filter.enabled(level, target);
}

void write(Level level, std::string_view target, std::string_view message) {
  Logger& l = logger();
  // The time is read before waiting for the lock, so the stamp shows when the call was made.
  const auto now = std::chrono::system_clock::now();
  std::lock_guard lock(l.mutex);
  if (!l.installed || !l.filter.enabled(level, target)) return;
  const std::string record = format_record(now, level, target, message, l.colour);
  l.sink->write(record);
  l.sink->flush();
}

// When Debug is enabled for target, the text is shown through outside. Otherwise only its size
// appears, for example "<12 bytes>".
std::string user_text(std::string_view target, std::string_view text) {
  if (enabled(Level::Debug, target)) return outside(text);
  return fmt::format("<{} bytes>", text.size());
}

}  // namespace quorl::log
