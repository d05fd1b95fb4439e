/*
 * Starts a browser on a local page whose script posts the text area's state to this object's own
 * HTTP server, and drives that area with synthetic X key events. The POST handler keeps the newest
 * post, by sequence number, in fields guarded by the mutex. Every other method reads those fields
 * through locked getters and polls them with wait_until until the page reports the wanted state.
 * The constructor serves the page, spawns the browser in a process group of its own with its
 * output in a log, and returns only after a post has reported the area focused. The destructor
 * ends that group and reaps the browser.
 */
#include "chromium_area/chromium_area.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <thread>
#include <vector>

#include "core/json.hpp"
#include "core/proc.hpp"
#include "x11_support.hpp"

// The child's environment is built from this process's own, with the browser's extra variables
// appended.
extern char** environ;

namespace quorl::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The script posts a running seq, the area's value, whether it holds the focus, the Date.now()
// milliseconds of the last input, the focused element's id and the caret. untilFocused asks for
// the focus again every 100 ms until the page reports it. The server puts the window title in
// place of TITLE.
constexpr const char* kPage = R"(<!doctype html>
<meta charset="utf-8"><title>TITLE</title>
<textarea id="t" style="width:95vw;height:60vh"></textarea>
<textarea id="drop" style="width:95vw;height:20vh"></textarea>
<script>
const t = document.getElementById('t');
// Keeps nothing typed or pasted into it.
document.getElementById('drop').addEventListener('beforeinput', e => e.preventDefault());
let seq = 0, queued = false, changed = 0;
function post() {
  queued = false;
  const focused = document.hasFocus() && document.activeElement === t;
  fetch('/value', {method: 'POST', headers: {'Content-Type': 'text/plain'},
                   body: JSON.stringify({seq: ++seq, value: t.value, focused, changed,
                                         active: document.activeElement.id,
                                         caret: t.selectionStart})});
}
// Posting at most every 10 ms keeps the page's own work small while keys
// arrive; the last value is always posted, with the time it came.
function soon() { if (!queued) { queued = true; setTimeout(post, 10); } }
t.addEventListener('input', () => { changed = Date.now(); soon(); });
document.addEventListener('selectionchange', soon);
document.addEventListener('focusin', soon);
window.addEventListener('focus', soon);
window.addEventListener('blur', soon);
function untilFocused() {
  t.focus();
  post();
  if (!(document.hasFocus() && document.activeElement === t)) setTimeout(untilFocused, 100);
}
untilFocused();
</script>)";

// Firefox's first start without its welcome pages, updates, reports or
// studies, so that it shows the page alone and keeps it focused.
constexpr const char* kFirefoxPrefs = R"(user_pref("browser.shell.checkDefaultBrowser", false);
user_pref("browser.startup.homepage_override.mstone", "ignore");
user_pref("startup.homepage_welcome_url", "");
user_pref("startup.homepage_welcome_url.additional", "");
user_pref("browser.aboutwelcome.enabled", false);
user_pref("browser.tabs.warnOnClose", false);
user_pref("browser.sessionstore.resume_from_crash", false);
user_pref("datareporting.policy.dataSubmissionEnabled", false);
user_pref("datareporting.healthreport.uploadEnabled", false);
user_pref("toolkit.telemetry.reportingpolicy.firstRun", false);
user_pref("app.update.auto", false);
user_pref("app.normandy.enabled", false);
user_pref("extensions.update.enabled", false);
user_pref("browser.safebrowsing.malware.enabled", false);
user_pref("browser.safebrowsing.phishing.enabled", false);
user_pref("network.captive-portal-service.enabled", false);
user_pref("network.connectivity-service.enabled", false);
user_pref("browser.newtabpage.enabled", false);
user_pref("media.hardware-video-decoding.enabled", false);
)";

// Keycodes of Xvfb's keymap.
constexpr std::uint8_t kX = 53, kA = 38, kControl = 37, kBackSpace = 22, kTab = 23, kShift = 50,
                       kLeft = 113;

}  // namespace

// The title is also how the window is found: xdotool searches for window names that begin with it.
ChromiumTextArea::ChromiumTextArea(bool accessible, Browser browser)
    : title_(browser == Browser::Chromium ? "Quorl text area" : "Quorl Firefox area") {
  auto& server = http_.server();
  // Only the first TITLE is replaced, and 5 is its length.
  server.Get("/", [this](const httplib::Request&, httplib::Response& res) {
    std::string page = kPage;
    page.replace(page.find("TITLE"), 5, title_);
    res.set_content(page, "text/html; charset=utf-8");
  });
  server.Post("/value", [this](const httplib::Request& req, httplib::Response& res) {
    // A body that does not parse is dropped, but it still gets an empty answer.
    auto body = json::parse_strict(req.body);
    if (body) {
      std::lock_guard lock(mutex_);
      const auto seq = (*body)["seq"].get<long long>();
      if (std::getenv("QUORL_BENCH_VERBOSE") != nullptr) {
        std::fprintf(stderr, "post %lld: %zu bytes, focused %d\n", seq,
                     (*body)["value"].get<std::string>().size(),
                     static_cast<int>((*body)["focused"].get<bool>()));
      }
      // Each post is a separate fetch, so posts can arrive out of order. Only a higher seq is
      // taken: if post 6 has been kept and post 5 arrives after it, post 5 is ignored, so an older
      // value never overwrites a newer one.
      if (seq > seq_) {
        seq_ = seq;
        value_ = (*body)["value"].get<std::string>();
        focused_ = (*body)["focused"].get<bool>();
        // ready_ latches. After one post has reported the focus it stays true, even when the focus
        // is later lost. The constructor waits on this flag, while activate() waits on focused_.
        ready_ = ready_ || focused_;
        active_ = (*body)["active"].get<std::string>();
        caret_ = (*body)["caret"].get<int>();
        // Only the first matching post after expect() sets the time. The page's `changed` field is
        // milliseconds since the Unix epoch, which is also system_clock's epoch.
        if (expected_ && !completed_ && value_ == *expected_) {
          completed_ = std::chrono::system_clock::time_point(
              std::chrono::milliseconds((*body)["changed"].get<long long>()));
        }
      }
    }
    res.set_content("", "text/plain");
  });
  // The browser's profile is a subfolder of the TempDir, so it is removed together with the
  // TempDir.
  const std::string profile = (profile_ / "profile").string();
  std::vector<std::string> args;
  if (browser == Browser::Chromium) {
    args = {"/usr/bin/chromium",
            "--user-data-dir=" + profile,
            "--no-first-run",
            "--no-default-browser-check",
            "--disable-gpu",
            "--ozone-platform=x11",
            "--password-store=basic",
            "--disable-background-networking",
            "--disable-component-update",
            "--disable-sync",
            "--disable-dev-shm-usage"};
    if (accessible) args.emplace_back("--force-renderer-accessibility");
    args.push_back("--app=" + http_.url() + "/");
    // The flag goes in right after the program path, and only when running as root.
    if (::geteuid() == 0) args.insert(args.begin() + 1, "--no-sandbox");
  } else {
    // A profile of its own that asks nothing at the first start and reaches
    // no server of Mozilla's.
    std::filesystem::create_directories(profile);
    write_file(std::filesystem::path(profile) / "user.js", kFirefoxPrefs);
    args = {"/usr/bin/firefox-esr", "--no-remote", "--new-instance", "--profile", profile,
            http_.url() + "/"};
  }
  // argv points into the strings in args, so args must stay alive until posix_spawn has returned.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // Chromium speaks to the accessibility bus only where it is asked to.
  std::vector<std::string> env_entries;
  for (char** e = environ; *e != nullptr; ++e) env_entries.emplace_back(*e);
  if (accessible && browser == Browser::Chromium)
    env_entries.emplace_back("ACCESSIBILITY_ENABLED=1");
  if (browser == Browser::Firefox) {
    // Its temporary files stay in the profile's folder, which goes with it.
    std::filesystem::create_directories(profile_ / "tmp");
    env_entries.push_back("TMPDIR=" + (profile_ / "tmp").string());
    env_entries.emplace_back("MOZ_CRASHREPORTER_DISABLE=1");
    // Firefox speaks to the accessibility bus where a desktop asks for it.
    if (accessible) env_entries.emplace_back("GNOME_ACCESSIBILITY=1");
  }
  std::vector<char*> envp;
  for (auto& e : env_entries) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Kept after the run, for a failure's post-mortem.
  const std::string log =
      (std::filesystem::temp_directory_path() /
       (browser == Browser::Chromium ? "quorl-chromium-area.log" : "quorl-firefox-area.log"))
          .string();
  // The log is opened in the child and truncated at each start. Descriptor 2 is then made a copy
  // of 1, so stderr goes to the same file.
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Its own process group, so that ending it ends its helpers too.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  // A process group of 0 means the child's own pid, so -pid_ names the whole group in kill().
  posix_spawnattr_setpgroup(&attr, 0);
  // posix_spawn does not search PATH, which is why the browsers are given by absolute path. It
  // returns an error number rather than -1.
  const int spawned = posix_spawn(&pid_, argv[0], &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (spawned != 0) throw std::runtime_error("cannot start " + args.front());
  // The window manager may not focus a window that comes up while no user
  // is at work: it is asked to, as a pager would.
  const auto until = Clock::now() + 60s;
  // The loop polls ready() every 20 ms, asks xdotool at most once a second and gives up after 60
  // s.
  auto asked = Clock::now();
  while (!ready()) {
    // A constructor that throws gets no destructor call, so the browser's group is ended and
    // reaped here before the throw.
    if (Clock::now() > until) {
      ::kill(-pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
      throw std::runtime_error(title_ + " never had the focus; see " + log);
    }
    if (Clock::now() - asked > 1s) {
      asked = Clock::now();
      proc::Options options;
      options.timeout = 10s;
      (void)proc::run(
          {"xdotool", "search", "--name", "^" + title_, "windowactivate", "windowfocus"}, options);
    }
    std::this_thread::sleep_for(20ms);
  }
}

// Each round asks for the activation once and then waits 2 s for the page to report focus. The
// deadline is checked only after a failed wait, so there is always at least one try, and it can
// overrun 60 s by one round. focused_ is used instead of ready_ because ready_ never goes back to
// false.
void ChromiumTextArea::activate() {
  const auto until = Clock::now() + 60s;
  while (true) {
    proc::Options options;
    options.timeout = 10s;
    (void)proc::run({"xdotool", "search", "--name", "^" + title_, "windowactivate", "windowfocus"},
                    options);
    if (wait_until(
            [&] {
              std::lock_guard lock(mutex_);
              return focused_;
            },
            2s)) {
      return;
    }
    if (Clock::now() > until) throw std::runtime_error(title_ + " never had the focus again");
  }
}

// SIGTERM goes to the whole group, but only the group leader is waited for.
ChromiumTextArea::~ChromiumTextArea() {
  ::kill(-pid_, SIGTERM);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  // Chromium keeps its single-instance socket in a folder of its own under
  // the temporary folder, named by a link in the profile, and an ended
  // browser leaves that folder behind.
  std::error_code ec;
  const auto socket = std::filesystem::read_symlink(profile_ / "profile/SingletonSocket", ec);
  // The folder is removed only when the link's target sits in a folder with Chromium's prefix.
  // Firefox leaves no such link, and for it the read fails and nothing is removed.
  if (!ec && socket.parent_path().filename().string().starts_with("org.chromium.Chromium.")) {
    std::filesystem::remove_all(socket.parent_path(), ec);
  }
}

// When the area already holds text, the first tap of x passes the wait at once. Otherwise x is
// tapped again every 2 s until the page reports a non-empty value, and the 60 s deadline is
// checked before each tap.
void ChromiumTextArea::empty() {
  hotkey::testing::XTestKeys keys;
  // A key first, so that the area is known to take keys: a page that has
  // just come up may not take the first one yet, so it is tapped again
  // until one lands.
  const auto until = Clock::now() + 60s;
  do {
    if (Clock::now() > until) throw std::runtime_error("Chromium's text area took no key");
    keys.tap(kX);
  } while (!wait_until([&] { return !value().empty(); }, 2s));
  keys.press(kControl);
  keys.tap(kA);
  keys.release(kControl);
  keys.tap(kBackSpace);
  if (!wait_until([&] { return value().empty(); }, 10s)) {
    throw std::runtime_error("Chromium's text area did not empty");
  }
}

void ChromiumTextArea::move_caret_left(int characters) {
  hotkey::testing::XTestKeys keys;
  // The starting caret is read before any key is sent. The target is from minus characters, so
  // characters must not exceed the current caret: from 2 and characters 5 gives a target of -3,
  // which is never reached, and the wait ends in a throw.
  const int from = caret();
  for (int i = 0; i < characters; ++i) keys.tap(kLeft);
  if (!wait_until([&] { return caret() == from - characters; }, 10s)) {
    throw std::runtime_error("the caret of Chromium's text area did not move");
  }
}

void ChromiumTextArea::focus_dropping(bool dropping) {
  hotkey::testing::XTestKeys keys;
  if (!dropping) keys.press(kShift);
  keys.tap(kTab);
  if (!dropping) keys.release(kShift);
  // Tab moves from #t to #drop, the next element in the page's order, and Shift+Tab moves back.
  // The ids are the ones the page's script posts as active.
  const std::string wanted = dropping ? "drop" : "t";
  if (!wait_until([&] { return active() == wanted; }, 10s)) {
    throw std::runtime_error("the focus did not move to Chromium's text area #" + wanted);
  }
}

// These getters copy the fields under mutex_ because the POST handler writes them.
int ChromiumTextArea::caret() {
  std::lock_guard lock(mutex_);
  return caret_;
}

std::string ChromiumTextArea::active() {
  std::lock_guard lock(mutex_);
  return active_;
}

std::string ChromiumTextArea::value() {
  std::lock_guard lock(mutex_);
  return value_;
}

void ChromiumTextArea::expect(std::string text) {
  std::lock_guard lock(mutex_);
  expected_ = std::move(text);
  // Resetting the time means a match made before this call does not count. Only posts that arrive
  // after the call are compared with the new text.
  completed_.reset();
}

std::optional<std::chrono::system_clock::time_point> ChromiumTextArea::completed_at() {
  std::lock_guard lock(mutex_);
  return completed_;
}

bool ChromiumTextArea::ready() {
  std::lock_guard lock(mutex_);
  return ready_;
}

}  // namespace quorl::test
