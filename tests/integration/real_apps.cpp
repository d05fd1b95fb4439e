#include "real_apps.hpp"

#include <fcntl.h>
#include <link.h>
#include <signal.h>
#include <spawn.h>
#include <sys/auxv.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <glib.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>

#include "chromium_area/chromium_area.hpp"
#include "client.hpp"
#include "core/proc.hpp"
#include "test_support.hpp"
#include "x11_support.hpp"
#include "x11_windows.hpp"

extern char** environ;

namespace quorl::test {
namespace {

using namespace std::chrono_literals;

// Keycodes of Xvfb's keymap.
constexpr std::uint8_t kControl = 37, kA = 38, kBackSpace = 22, kSlash = 61;

// A program of the test's, in a process group of its own (its helpers end
// with it), its output in a file beside its other files.
class Spawned {
 public:
  Spawned(std::vector<std::string> args, const std::vector<std::string>& env,
          const std::filesystem::path& output) {
    std::vector<std::string> env_entries;
    for (char** e = environ; *e != nullptr; ++e) env_entries.emplace_back(*e);
    for (const auto& e : env) env_entries.push_back(e);
    std::vector<char*> envp;
    for (auto& e : env_entries) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    const int rc = posix_spawnp(&pid_, argv[0], &actions, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) throw std::runtime_error("cannot start " + args.front());
  }
  ~Spawned() {
    ::kill(-pid_, SIGTERM);
    int status = 0;
    if (!reaped_ && !wait_until([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; }, 10s)) {
      ::kill(-pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
    }
  }
  Spawned(const Spawned&) = delete;
  Spawned& operator=(const Spawned&) = delete;
  bool alive() {
    reaped_ = reaped_ || ::waitpid(pid_, &status_, WNOHANG) == pid_;
    return !reaped_;
  }
  // How it ended, once it has.
  std::string ending() const {
    if (!reaped_) return "running";
    return WIFSIGNALED(status_) ? "killed by signal " + std::to_string(WTERMSIG(status_))
                                : "exited with " + std::to_string(WEXITSTATUS(status_));
  }

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
  int status_ = 0;
};

// A text the application writes to a file whole at every change (Emacs, the
// Qt window) or appends to (a terminal's program): its modification time is
// the change's moment.
class FileApp : public RealApp {
 public:
  FileApp(std::string name, std::string title, std::filesystem::path file)
      : name_(std::move(name)), title_(std::move(title)), file_(std::move(file)) {}
  std::string name() const override { return name_; }
  std::string text() override { return read_file(file_).substr(std::min(from_, size())); }

 protected:
  // The window is up once its program has made the file.
  void wait_ready(Spawned& program, const std::filesystem::path& log) {
    watched_ = &program;
    log_ = log;
    if (!wait_until([&] { return std::filesystem::exists(file_) || !program.alive(); }, 60s) ||
        !std::filesystem::exists(file_)) {
      throw std::runtime_error(name_ + " never came up: " + read_file(log));
    }
    activate();
  }
  void activate() {
    if (!activate_window(title_)) {
      throw std::runtime_error(
          name_ + "'s window never became active; the active one is " +
          active_window_title().value_or("none") +
          (watched_ != nullptr && !watched_->alive() ? "; its program " + watched_->ending() : "") +
          "; its output:\n" + read_file(log_));
    }
  }
  std::optional<SystemTime> changed_at() override { return modified_at(file_); }
  std::size_t size() {
    std::error_code ec;
    const auto n = std::filesystem::file_size(file_, ec);
    return ec ? 0 : static_cast<std::size_t>(n);
  }

  std::string name_;
  std::string title_;
  std::filesystem::path file_;
  std::size_t from_ = 0;  // a terminal's bytes before the last empty

 private:
  Spawned* watched_ = nullptr;
  std::filesystem::path log_;
};

// The dynamic loader that runs this program. A program started through it
// takes a --preload even where its own file is set-group-ID (urxvt's, for
// utmp), which LD_PRELOAD is not.
std::string dynamic_loader() {
  struct Search {
    ElfW(Addr) base;
    std::string name;
  } search{static_cast<ElfW(Addr)>(::getauxval(AT_BASE)), {}};
  dl_iterate_phdr(
      [](dl_phdr_info* info, std::size_t, void* out) {
        auto* s = static_cast<Search*>(out);
        if (info->dlpi_addr != s->base || info->dlpi_name == nullptr) return 0;
        s->name = info->dlpi_name;
        return 1;
      },
      &search);
  if (search.name.empty()) throw std::runtime_error("this program names no dynamic loader");
  return search.name;
}

// A terminal (xterm, rxvt-unicode) with a shell that hands the program in it
// every byte the terminal sends, untouched (raw, no echo, no literal-next):
// what lands in the file is exactly what the terminal was given, a stray
// control character included. The moment of a change is the terminal's own
// last write to its pty (tests/support/pty_writes), not the file's: the
// program in it reads the bytes only when the kernel and a busy scheduler
// let it, later than the terminal had handed them over.
class Terminal : public FileApp {
 public:
  Terminal(const std::string& program, const std::filesystem::path& dir)
      : FileApp(program, "Quorl " + program, dir / (program + "-input")),
        writes_(dir / (program + "-pty-writes")),
        program_(arguments(program), {"QUORL_PTY_WRITES=" + writes_.string()},
                 dir / (program + ".log")) {
    wait_ready(program_, dir / (program + ".log"));
  }
  void focus_and_empty() override {
    activate();
    from_ = size();
  }

 protected:
  std::optional<SystemTime> changed_at() override {
    const std::string writes = read_file(writes_);
    const auto end = writes.rfind('\n');
    if (end == std::string::npos) return std::nullopt;
    const auto before = end == 0 ? std::string::npos : writes.rfind('\n', end - 1);
    const std::size_t start = before == std::string::npos ? 0 : before + 1;
    const std::string line = writes.substr(start, end - start);
    return SystemTime(std::chrono::duration_cast<SystemTime::duration>(
        std::chrono::duration<double>(std::stod(line))));
  }

 private:
  std::vector<std::string> arguments(const std::string& program) {
    gchar* path = g_find_program_in_path(program.c_str());
    if (path == nullptr) throw std::runtime_error(program + " is not installed");
    std::vector<std::string> args = {dynamic_loader(), "--preload", QUORL_PTY_WRITES_LIBRARY, path,
                                     "-title",         title_};
    g_free(path);
    if (program == "xterm") {
      args.insert(args.end(), {"-xrm", "XTerm*allowTitleOps: false"});
    }
    args.insert(args.end(), {"-e", "/bin/sh", "-c", "stty raw -echo -iexten && exec cat > \"$0\"",
                             file_.string()});
    return args;
  }
  std::filesystem::path writes_;
  Spawned program_;
};

// Emacs notes the moment of every change of the buffer; the file is made
// once the frame is up.
constexpr const char* kEmacsInit = R"((setq inhibit-startup-screen t
      make-backup-files nil
      auto-save-default nil
      create-lockfiles nil
      frame-title-format "Quorl Emacs"
      server-socket-dir "SERVER")
(prefer-coding-system 'utf-8)
(defvar quorl-changed 0.0)
(defun quorl-note (&rest _) (setq quorl-changed (float-time)))
(switch-to-buffer (get-buffer-create "quorl"))
(fundamental-mode)
(add-hook 'after-change-functions #'quorl-note nil t)
(server-start)
(add-hook 'window-setup-hook (lambda () (write-region "" nil "FILE" nil 'quiet)))
)";

// GNU Emacs's GTK frame on a buffer of its own, read and emptied through
// its server, as the user's own emacsclient would: the buffer's text (in
// base64, so that no character is lost to the printer's quoting) and the
// moment of its last change.
class Emacs : public FileApp {
 public:
  explicit Emacs(const std::filesystem::path& dir)
      : FileApp("emacs", "Quorl Emacs", dir / "emacs-up"),
        server_(dir / "emacs-server"),
        program_(make_args(dir), {}, dir / "emacs.log") {
    wait_ready(program_, dir / "emacs.log");
  }
  void focus_and_empty() override {
    messages_from_ = std::stoi(
        evaluate("(with-current-buffer \"quorl\" (erase-buffer) (set-marker (mark-marker) nil) "
                 "(setq kill-ring nil) (with-current-buffer (messages-buffer) (point-max)))"));
    activate();
  }
  std::string text() override { return state().first; }
  std::string side_effects() override {
    std::string out = evaluate(
        "(format \"%S\" (list (length kill-ring) (with-current-buffer \"quorl\" (mark t)) "
        "(with-current-buffer (messages-buffer) (buffer-substring-no-properties " +
        std::to_string(messages_from_) + " (point-max)))))");
    // Printed twice over: the form's string, by the server's printer.
    if (out.find(R"((0 nil \"\"))") != std::string::npos) return {};
    return out;
  }

 protected:
  std::optional<SystemTime> changed_at() override {
    const double at = state().second;
    if (at <= 0) return std::nullopt;
    return SystemTime(
        std::chrono::duration_cast<SystemTime::duration>(std::chrono::duration<double>(at)));
  }

 private:
  std::string evaluate(const std::string& form) {
    proc::Options options;
    options.capture_stdout = true;
    options.capture_stderr = true;
    options.timeout = 20s;
    const auto done =
        proc::run({"emacsclient", "-s", (server_ / "server").string(), "--eval", form}, options);
    if (!done || !done->success()) {
      throw std::runtime_error("emacsclient: " + (done ? done->err : done.error()));
    }
    return done->out;
  }
  // The buffer's text and the moment of its last change.
  std::pair<std::string, double> state() {
    // Printed as one Lisp string: "BASE64 SECONDS".
    std::string out = evaluate(
        "(with-current-buffer \"quorl\" (concat (base64-encode-string (encode-coding-string "
        "(buffer-string) 'utf-8) t) \" \" (format \"%.6f\" quorl-changed)))");
    out.erase(std::remove_if(out.begin(), out.end(), [](char c) { return c == '"' || c == '\n'; }),
              out.end());
    const auto blank = out.find(' ');
    if (blank == std::string::npos) throw std::runtime_error("emacsclient answered " + out);
    gsize length = 0;
    guchar* bytes = g_base64_decode(out.substr(0, blank).c_str(), &length);
    std::string text(reinterpret_cast<const char*>(bytes), length);
    g_free(bytes);
    return {text, std::stod(out.substr(blank + 1))};
  }
  std::vector<std::string> make_args(const std::filesystem::path& dir) {
    std::string init = kEmacsInit;
    init.replace(init.find("SERVER"), 6, server_.string());
    init.replace(init.find("FILE"), 4, file_.string());
    write_file(dir / "emacs-init.el", init);
    return {"emacs", "-Q", "--geometry", "80x20", "-l", (dir / "emacs-init.el").string()};
  }
  std::filesystem::path server_;
  Spawned program_;
  int messages_from_ = 1;
};

// A Qt 5 QTextEdit (tests/support/qt_text_edit) on the accessibility bus.
class QtEdit : public FileApp {
 public:
  explicit QtEdit(const std::filesystem::path& dir)
      : FileApp("qt", "Quorl Qt edit", dir / "qt-text"),
        program_({"/usr/bin/python3",
                  (source_dir() / "tests/support/qt_text_edit/qt_text_edit.py").string(), title_,
                  file_.string()},
                 {"QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1", "QT_QPA_PLATFORM=xcb"}, dir / "qt.log") {
    wait_ready(program_, dir / "qt.log");
  }
  void focus_and_empty() override {
    activate();
    if (text().empty()) return;
    hotkey::testing::XTestKeys keys;
    keys.press(kControl);
    keys.tap(kA);
    keys.release(kControl);
    keys.tap(kBackSpace);
    if (!wait_until([&] { return text().empty(); }, 20s)) {
      throw std::runtime_error("the Qt edit never emptied: " + text());
    }
  }

 private:
  Spawned program_;
};

// A Tk entry (wish), which writes its text to the file at every change.
constexpr const char* kTkScript = R"(set path [lindex $argv 0]
wm title . "Quorl Tk entry"
entry .e -textvariable text -width 60
pack .e
proc save {args} {
  global path text
  set out [open $path.new w]
  fconfigure $out -encoding utf-8
  puts -nonewline $out $text
  close $out
  file rename -force $path.new $path
}
set text ""
trace add variable text write save
focus -force .e
save
)";

class TkEntry : public FileApp {
 public:
  explicit TkEntry(const std::filesystem::path& dir)
      : FileApp("tk", "Quorl Tk entry", dir / "tk-text"),
        program_(arguments(dir), {}, dir / "tk.log") {
    wait_ready(program_, dir / "tk.log");
  }
  void focus_and_empty() override {
    activate();
    if (text().empty()) return;
    // Tk's entry selects all with Ctrl+/.
    hotkey::testing::XTestKeys keys;
    keys.press(kControl);
    keys.tap(kSlash);
    keys.release(kControl);
    keys.tap(kBackSpace);
    if (!wait_until([&] { return text().empty(); }, 20s)) {
      throw std::runtime_error("the Tk entry never emptied: " + text());
    }
  }

 private:
  std::vector<std::string> arguments(const std::filesystem::path& dir) {
    write_file(dir / "tk-entry.tcl", kTkScript);
    return {"wish", (dir / "tk-entry.tcl").string(), file_.string()};
  }
  Spawned program_;
};

// A <textarea> in Chromium or Firefox; its page posts the moment of the
// input event that made it whole.
class BrowserArea : public RealApp {
 public:
  BrowserArea(std::string name, Browser browser) : name_(std::move(name)), area_(true, browser) {}
  std::string name() const override { return name_; }
  void focus_and_empty() override {
    area_.activate();
    area_.empty();
  }
  std::string text() override { return area_.value(); }
  void expect(const std::string& text) override { area_.expect(text); }
  std::optional<SystemTime> whole_at() override { return area_.completed_at(); }

 protected:
  std::optional<SystemTime> changed_at() override { return std::nullopt; }

 private:
  std::string name_;
  ChromiumTextArea area_;
};

// The GtkEntry and the VTE terminal of the GTK test window.
class GtkWidgetApp : public RealApp {
 public:
  GtkWidgetApp(std::string widget, GtkTestApp& app) : widget_(std::move(widget)), app_(app) {}
  std::string name() const override { return widget_; }
  void focus_and_empty() override {
    if (widget_ == "entry") app_.set_entry_text("");
    app_.focus(widget_);
    if (widget_ == "terminal") from_ = app_.terminal_input().size();
    if (!wait_until([] { return active_window_title() == "Quorl test app"; })) {
      throw std::runtime_error("the GTK test window never became active");
    }
  }
  std::string text() override {
    return widget_ == "entry" ? app_.entry_text() : app_.terminal_input().substr(from_);
  }

 protected:
  std::optional<SystemTime> changed_at() override { return app_.changed_at(widget_); }

 private:
  std::string widget_;
  GtkTestApp& app_;
  std::size_t from_ = 0;
};

}  // namespace

std::optional<SystemTime> RealApp::whole_at() {
  if (text() != expected_) return std::nullopt;
  return changed_at();
}

std::vector<std::string> real_app_names() {
  return {"entry", "terminal", "chromium", "firefox", "xterm", "emacs", "qt", "urxvt", "tk"};
}

std::unique_ptr<RealApp> start_real_app(const std::string& name, const std::filesystem::path& dir,
                                        GtkTestApp& gtk_app) {
  if (name == "entry" || name == "terminal") return std::make_unique<GtkWidgetApp>(name, gtk_app);
  if (name == "chromium") return std::make_unique<BrowserArea>(name, Browser::Chromium);
  if (name == "firefox") return std::make_unique<BrowserArea>(name, Browser::Firefox);
  if (name == "xterm" || name == "urxvt") return std::make_unique<Terminal>(name, dir);
  if (name == "tk") return std::make_unique<TkEntry>(dir);
  if (name == "emacs") return std::make_unique<Emacs>(dir);
  if (name == "qt") return std::make_unique<QtEdit>(dir);
  throw std::runtime_error("no real application called " + name);
}

bool activate_window(const std::string& title, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    proc::Options options;
    options.timeout = 10s;
    (void)proc::run({"xdotool", "search", "--name", "^" + title, "windowactivate", "windowfocus"},
                    options);
    if (wait_until([&] { return active_window_title().value_or("").starts_with(title); }, 2s)) {
      return true;
    }
  }
  return false;
}

std::optional<SystemTime> modified_at(const std::filesystem::path& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return std::nullopt;
  return SystemTime(std::chrono::duration_cast<SystemTime::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

struct LineWatch::State {
  std::filesystem::path file;
  std::string needle;
  std::mutex mutex;
  std::condition_variable seen_cv;
  std::optional<SystemTime> seen;
  std::atomic<bool> stop{false};
  std::thread thread;
};

LineWatch::LineWatch(std::filesystem::path file, std::string needle)
    : state_(std::make_unique<State>()) {
  state_->file = std::move(file);
  state_->needle = std::move(needle);
  std::error_code ec;
  const auto start = std::filesystem::file_size(state_->file, ec);
  state_->thread = std::thread([s = state_.get(), offset = ec ? 0 : start]() mutable {
    std::string pending;
    while (!s->stop) {
      if (const int fd = ::open(s->file.c_str(), O_RDONLY | O_CLOEXEC); fd >= 0) {
        char buffer[65536];
        ssize_t n;
        while ((n = ::pread(fd, buffer, sizeof buffer, static_cast<off_t>(offset))) > 0) {
          pending.append(buffer, static_cast<std::size_t>(n));
          offset += static_cast<std::size_t>(n);
        }
        ::close(fd);
      }
      std::size_t end;
      while ((end = pending.find('\n')) != std::string::npos) {
        if (pending.substr(0, end).find(s->needle) != std::string::npos) {
          std::lock_guard lock(s->mutex);
          if (!s->seen) s->seen = std::chrono::system_clock::now();
          s->seen_cv.notify_all();
        }
        pending.erase(0, end + 1);
      }
      std::this_thread::sleep_for(1ms);
    }
  });
}

LineWatch::~LineWatch() {
  state_->stop = true;
  state_->thread.join();
}

std::optional<SystemTime> LineWatch::wait(std::chrono::milliseconds limit) {
  std::unique_lock lock(state_->mutex);
  state_->seen_cv.wait_for(lock, limit, [&] { return state_->seen.has_value(); });
  return state_->seen;
}

}  // namespace quorl::test
