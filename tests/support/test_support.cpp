/*
 * Implements the shared test fixtures: scoped temporary directories and environment variables,
 * fake shell-script programs that record their arguments, a log sink that captures text, an event
 * recorder, and process queries through /proc. FakePrograms declares dir_ before path_, so its
 * directory exists before PATH points at it, and PATH is restored before the directory is removed.
 * LogCapture installs its sink on construction and installs default options on destruction.
 * wait_until polls with sleeps and drives no event loop.
 */
#include "test_support.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

namespace quorl::test {

TempDir::TempDir() {
  // mkdtemp replaces the trailing six X's in place, so the pattern must be a mutable buffer ending
  // in exactly those characters.
  std::string pattern = (std::filesystem::temp_directory_path() / "quorl-test-XXXXXX").string();
  char* made = ::mkdtemp(pattern.data());
  if (made == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = made;
}

TempDir::~TempDir() {
  std::error_code ec;
  // Owner permissions are added back first so that remove_all can enter directories a test made
  // read-only; the error_code overloads keep the destructor from throwing.
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::add, ec);
  std::filesystem::remove_all(path_, ec);
}

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
  // The earlier value is saved so that the destructor restores it, or unsets the name if it was
  // unset before.
  if (const char* old = std::getenv(name_.c_str())) old_ = old;
  if (value) {
    ::setenv(name_.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

ScopedEnv::~ScopedEnv() {
  if (old_) {
    ::setenv(name_.c_str(), old_->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

FakePrograms::FakePrograms() {
  const char* old = std::getenv("PATH");
  // With no PATH inherited, the fallback /usr/bin:/bin follows the fake directory.
  path_.emplace("PATH", dir_.path().string() + ":" + (old ? old : "/usr/bin:/bin"));
}

FakePrograms::~FakePrograms() = default;

void FakePrograms::add(const std::string& name, const std::string& script_body) {
  const auto file = dir_.path() / name;
  std::ofstream out(file, std::ios::trunc);
  out << "#!/bin/sh\n" << script_body << "\n";
  // Closed before chmod so that the script is fully written once it becomes executable.
  out.close();
  ::chmod(file.c_str(), 0755);
}

namespace {
// Single-quotes text for sh, turning each embedded quote into close, escaped quote, reopen: it's
// becomes 'it'\''s'.
std::string shell_quote(const std::string& text) {
  std::string quoted = "'";
  for (char c : text) {
    if (c == '\'') {
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  return quoted + "'";
}
}  // namespace

void FakePrograms::add_simple(const std::string& name, const std::string& out, int code) {
  // Shell built-ins only, so the fake also works with PATH limited to the
  // fake directory.
  const auto calls = shell_quote((dir_.path() / (name + ".calls")).string());
  // Arguments are joined by newlines and each call ends with byte 036, appended to <name>.calls;
  // calls "a b" then "c" store a, newline, b, 036, c, 036.
  std::string script =
      "args=''; first=1\n"
      "for a in \"$@\"; do\n"
      "  if [ $first = 1 ]; then args=$a; first=0; else args=\"$args\n$a\"; fi\n"
      "done\n"
      "printf '%s\\036' \"$args\" >> " +
      calls + "\n";
  // printf '%s' emits out unchanged without a trailing newline; an empty out prints nothing.
  if (!out.empty()) script += "printf '%s' " + shell_quote(out) + "\n";
  script += "exit " + std::to_string(code);
  add(name, script);
}

void FakePrograms::add_which() {
  add("which", "[ -x " + shell_quote(dir_.path().string()) + "/\"$1\" ]");
}

std::vector<std::string> FakePrograms::calls(const std::string& name) const {
  const std::string all = read_file(dir_.path() / (name + ".calls"));
  std::vector<std::string> out;
  std::string current;
  // Text after the last 036 is dropped; every recorded call ends with one.
  for (char c : all) {
    if (c == '\036') {
      out.push_back(current);
      current.clear();
    } else {
      current += c;
    }
  }
  return out;
}

void FakePrograms::isolate(const std::vector<std::string>& keep) {
  std::string path = dir_.path().string();
  if (keep.empty()) {
    // Resetting first restores the original PATH, so the new ScopedEnv saves that original and not
    // the previous override.
    path_.reset();
    path_.emplace("PATH", path);
    return;
  }
  // The default keep gives <dir>:/usr/bin:/bin.
  for (const auto& k : keep) path += ":" + k;
  path_.reset();
  path_.emplace("PATH", path);
}

namespace {

class CaptureSink final : public log::Sink {
 public:
  // keep_ holds the Shared block for as long as the logger keeps this sink, so text_ and mutex_
  // stay valid after the LogCapture itself is gone.
  explicit CaptureSink(std::shared_ptr<void> shared, std::string* text, std::mutex* mutex)
      : keep_(std::move(shared)), text_(text), mutex_(mutex) {}
  void write(std::string_view bytes) override {
    std::lock_guard lock(*mutex_);
    text_->append(bytes);
  }
  void flush() override {}

 private:
  std::shared_ptr<void> keep_;
  std::string* text_;
  std::mutex* mutex_;
};

std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

}  // namespace

LogCapture::LogCapture(const std::string& filter) : shared_(std::make_shared<Shared>()) {
  log::Options options;
  options.filter = log::Filter::parse(filter);
  options.colour = false;
  options.sink = std::make_unique<CaptureSink>(shared_, &shared_->text, &shared_->mutex);
  log::install(std::move(options));
}

LogCapture::~LogCapture() {
  log::install(log::Options{});
}

std::vector<std::string> LogCapture::lines() const {
  std::lock_guard lock(shared_->mutex);
  return split_lines(shared_->text);
}

std::vector<std::string> LogCapture::messages() const {
  std::vector<std::string> out;
  for (const auto& line : lines()) {
    // A header runs from a leading '[' to the first "] ": "[x] hi" gives "hi", while other lines
    // pass through unchanged.
    const auto end = line.find("] ");
    out.push_back(end == std::string::npos || line[0] != '[' ? line : line.substr(end + 2));
  }
  return out;
}

bool LogCapture::contains(const std::string& message) const {
  for (const auto& m : messages()) {
    if (m == message) return true;
  }
  return false;
}

void EventRecorder::emit(std::string_view name, const json::Ordered& payload) {
  {
    std::lock_guard lock(mutex_);
    events_.emplace_back(std::string(name), payload);
  }
  // Notified after the lock is released, so a woken waiter can take the mutex at once.
  arrived_.notify_all();
}

bool EventRecorder::wait_for_count(std::size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  // The predicate is checked under the lock, which covers spurious wakeups and events that arrived
  // before the wait began.
  return arrived_.wait_for(lock, limit, [&] { return events_.size() >= count; });
}

std::vector<std::pair<std::string, json::Ordered>> EventRecorder::events() const {
  std::lock_guard lock(mutex_);
  // Returns a copy taken under the lock, so callers iterate without holding it.
  return events_;
}

std::vector<std::string> EventRecorder::names() const {
  std::vector<std::string> out;
  for (const auto& [name, payload] : events()) out.push_back(name);
  return out;
}

std::string read_file(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_file(const std::filesystem::path& file, const std::string& bytes) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << bytes;
}

std::filesystem::path dir_without_room_for_temporaries(const std::filesystem::path& root,
                                                       std::string_view file_name) {
  // The file's path is a few bytes short of PATH_MAX; "<name>.tmp-XXXXXX"
  // is not.
  const std::size_t length = PATH_MAX - 5 - 1 - file_name.size();
  std::filesystem::path dir = root;
  while (dir.string().size() < length) {
    const std::size_t left = length - dir.string().size();
    // Components of 200 bytes are added while more than 250 bytes remain, then one of left-1
    // bytes, whose separator makes the path exactly length long.
    dir /= std::string(left > 250 ? 200 : left - 1, 'd');
  }
  std::filesystem::create_directories(dir);
  return dir;
}

std::filesystem::path source_dir() {
  const char* dir = std::getenv("QUORL_SOURCE_DIR");
  return dir ? dir : ".";
}

std::filesystem::path binary_dir() {
  const char* dir = std::getenv("QUORL_BINARY_DIR");
  return dir ? dir : ".";
}

namespace {

// A process's state and parent from its /proc stat file; none once it has
// been reaped (or while it is being read as it ends).
std::optional<std::pair<char, int>> state_and_parent(const std::filesystem::path& proc_dir) {
  std::ifstream in(proc_dir / "stat");
  std::string stat;
  // A reaped process has no stat file, so the line read is empty and no ')' is found.
  std::getline(in, stat);
  // The program's name, in parentheses, may hold spaces and parentheses.
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(stat.substr(close + 1));
  char state = 0;
  int ppid = 0;
  rest >> state >> ppid;
  return std::pair{state, ppid};
}

}  // namespace

std::vector<int> child_pids(int pid) {
  std::vector<int> out;
  std::error_code ec;
  // An iteration error ends the scan with the pids found so far.
  for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end;
       it.increment(ec)) {
    // Non-numeric entries such as "self" parse as 0 and are skipped.
    const int candidate = std::atoi(it->path().filename().c_str());
    if (candidate <= 0) continue;
    const auto read = state_and_parent(it->path());
    if (read && read->second == pid && read->first != 'Z') out.push_back(candidate);
  }
  return out;
}

bool process_alive(int pid) {
  const auto read = state_and_parent(std::filesystem::path("/proc") / std::to_string(pid));
  return read && read->first != 'Z';
}

bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return pred();
    // The deadline check comes before the sleep, and a final pred() after the deadline still
    // counts a condition that became true at the end.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace quorl::test
