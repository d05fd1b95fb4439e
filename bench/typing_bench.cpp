// Typing and pasting into real applications: how soon a text is in the
// window, and whether it arrived exact. Run inside the desktop harness:
//
//   tests/support/desktop/run-in-desktop --atspi --openbox --
//       build/bench/quorl_bench_typing [--runs N] [--lengths 2000,10000]
//       [--targets entry,terminal,chromium] [--ways quorl,xdotool,paste]
//       [--short 8,16,32,64,128,256]
//
// (one command line). For every target, every text length and every way it
// puts a text of words in several scripts (accents, Cyrillic, Greek, CJK,
// symbols, ASCII punctuation that needs Shift; more distinct characters
// outside the keymap than it has spare keycodes) into
//   entry     a GtkEntry of the GTK test window (its text);
//   terminal  a VTE terminal of the same window (what it sent its child);
//   chromium  a <textarea> in Debian's Chromium (the page posts its value to
//             a local HTTP server);
// the ways being
//   quorl     the program's own injection (typed or pasted as it chooses);
//   xdotool   xdotool type --delay 0;
//   paste     xclip puts the text on the clipboard, xdotool presses the
//             paste chord (Ctrl+Shift+V in the terminal).
// and reads back what the target received. A run is exact only when the
// whole text arrived unchanged; "to last" is the time from the start of the
// injection to the moment the whole text was there, "done gap" how long
// before that moment Quorl's call returned (negative: it returned after).
//
// --short also measures the lengths given with Quorl forced to type and
// forced to paste (its text then has few characters outside the keymap):
// where pasting starts to win.
//
// Also: --print-text prints the 2000-character text; --type TEXT puts TEXT
// into whatever has the focus; QUORL_BENCH_VERBOSE=1 shows every value the
// Chromium page posts.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "client.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "core/proc.hpp"
#include "core/text.hpp"
#include "fake_http/fake_http.hpp"
#include "inject/injector.hpp"
#include "inject/x11_desk.hpp"
#include "test_support.hpp"
#include "x11_support.hpp"
#include "x11_windows.hpp"

extern char** environ;

namespace {

using namespace quorl;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

[[noreturn]] void give_up(const std::string& what) {
  std::fprintf(stderr, "bench: %s\n", what.c_str());
  std::exit(1);
}

using test::wait_until;

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Words a dictation may hold: several scripts, accents, symbols, and ASCII
// punctuation that needs Shift. No line breaks: the entry is one line.
const char* const kWords[] = {
    "Grüße",  "aus",    "Köln",   "café",  "naïve",      "façade", "Straße",  "über",   "déjà",
    "vu",     "señor",  "año",    "–",     "—",          "€5",     "£3",      "½",      "20°C",
    "«très»", "„so“",   "世界",   "你好",  "Привет",     "мир",    "Ελλάδα",  "çok",    "güzel",
    "łódź",   "Hello,", "World!", "it's",  "\"quoted\"", "-x",     "(a+b)*c", "50%",    "#1",
    "@home",  "~/path", "x_y",    "{ok}",  "[1]",        "a|b",    "<tag>",   "`code`", "q&a",
    "$5",     "1;2:3",  "Why?",   "the",   "quick",      "brown",  "fox",     "jumps",  "over",
    "lazy",   "dog.",   "Quorl",  "types",
};

// Exactly `length` characters of words, chosen by a fixed sequence so every
// run and every machine types the same text.
std::string make_text(std::size_t length) {
  std::u32string out;
  std::uint32_t state = 12345;
  const std::size_t count = sizeof(kWords) / sizeof(kWords[0]);
  while (out.size() < length) {
    state = state * 1103515245u + 12345u;
    auto word = text::decode_utf8(kWords[(state >> 16) % count]);
    if (!out.empty()) out += U' ';
    out += *word;
  }
  out.resize(length);
  // A trailing blank is hard to see in a report; end on a letter.
  if (out.back() == U' ') out.back() = U'.';
  return text::encode_utf8(out);
}

std::size_t distinct_non_ascii(const std::string& s) {
  auto points = text::decode_utf8(s);
  std::u32string seen;
  for (char32_t c : *points) {
    if (c >= 0x80 && seen.find(c) == std::u32string::npos) seen += c;
  }
  return seen.size();
}

// Something that shows typed text and can be emptied.
struct Target {
  std::string name;
  std::function<void()> prepare;          // empty it and give it the focus
  std::function<std::string()> received;  // what it holds since prepare()
};

// Waits until the target shows the whole text, or until what it shows
// stops changing for `quiet` (lost or extra characters). The moment it was
// complete, or none.
std::optional<Clock::time_point> wait_complete(const Target& target, const std::string& expected,
                                               std::string* last, Clock::duration quiet = 10s) {
  auto changed = Clock::now();
  std::string seen;
  while (true) {
    std::string now = target.received();
    if (now == expected) {
      *last = now;
      return Clock::now();
    }
    if (now != seen) {
      seen = std::move(now);
      changed = Clock::now();
    } else if (Clock::now() - changed > quiet) {
      *last = seen;
      return std::nullopt;
    }
    std::this_thread::sleep_for(2ms);
  }
}

// Where two texts first differ, for the report.
std::string first_difference(const std::string& want, const std::string& got) {
  auto a = *text::decode_utf8(want);
  auto b = text::decode_utf8(got).value_or(U"");
  std::size_t i = 0;
  while (i < a.size() && i < b.size() && a[i] == b[i]) ++i;
  auto around = [&](const std::u32string& s) {
    const std::size_t from = i > 8 ? i - 8 : 0;
    return text::encode_utf8(s.substr(from, 24));
  };
  std::ostringstream o;
  o << "at character " << i << " of " << a.size() << " (got " << b.size() << "): want \""
    << around(a) << "\" got \"" << around(b) << "\"";
  return o.str();
}

// Debian's Chromium showing one <textarea> that posts its value here.
class ChromiumTextArea {
 public:
  ChromiumTextArea() {
    auto& server = http_.server();
    server.Get("/", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(kPage, "text/html; charset=utf-8");
    });
    server.Post("/value", [this](const httplib::Request& req, httplib::Response& res) {
      auto body = json::parse_strict(req.body);
      if (body) {
        std::lock_guard lock(mutex_);
        const auto seq = (*body)["seq"].get<long long>();
        if (std::getenv("QUORL_BENCH_VERBOSE") != nullptr) {
          std::fprintf(stderr, "post %lld: %zu bytes, focused %d\n", seq,
                       (*body)["value"].get<std::string>().size(),
                       static_cast<int>((*body)["focused"].get<bool>()));
        }
        if (seq > seq_) {
          seq_ = seq;
          value_ = (*body)["value"].get<std::string>();
          ready_ = ready_ || (*body)["focused"].get<bool>();
        }
      }
      res.set_content("", "text/plain");
    });
    const std::string profile = (profile_ / "profile").string();
    const std::string app = "--app=" + http_.url() + "/";
    std::vector<std::string> args = {"/usr/bin/chromium",
                                     "--user-data-dir=" + profile,
                                     "--no-first-run",
                                     "--no-default-browser-check",
                                     "--disable-gpu",
                                     "--ozone-platform=x11",
                                     "--password-store=basic",
                                     "--disable-background-networking",
                                     "--disable-component-update",
                                     "--disable-sync",
                                     "--disable-dev-shm-usage",
                                     app};
    if (::geteuid() == 0) args.insert(args.begin() + 1, "--no-sandbox");
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Kept after the run, for a failure's post-mortem.
    const std::string log =
        (std::filesystem::temp_directory_path() / "quorl-bench-chromium.log").string();
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // Its own process group, so that ending it ends its helpers too.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    if (posix_spawn(&pid_, argv[0], &actions, &attr, argv.data(), environ) != 0) {
      give_up("cannot start /usr/bin/chromium");
    }
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    // The window manager may not focus a window that comes up while no
    // user is at work: it is asked to, as a pager would.
    const auto until = Clock::now() + 60s;
    auto asked = Clock::now();
    while (!ready()) {
      if (Clock::now() > until) give_up("Chromium's page never had the focus; see " + log);
      if (Clock::now() - asked > 1s) {
        asked = Clock::now();
        std::system(
            "xdotool search --name '^Quorl typing bench' windowactivate windowfocus >/dev/null "
            "2>&1");
      }
      std::this_thread::sleep_for(20ms);
    }
  }
  ~ChromiumTextArea() {
    ::kill(-pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }

  bool ready() {
    std::lock_guard lock(mutex_);
    return ready_;
  }
  std::string value() {
    std::lock_guard lock(mutex_);
    return value_;
  }

 private:
  static constexpr const char* kPage = R"(<!doctype html>
<meta charset="utf-8"><title>Quorl typing bench</title>
<textarea id="t" style="width:95vw;height:90vh"></textarea>
<script>
const t = document.getElementById('t');
let seq = 0, queued = false;
function post() {
  queued = false;
  const focused = document.hasFocus() && document.activeElement === t;
  fetch('/value', {method: 'POST', headers: {'Content-Type': 'text/plain'},
                   body: JSON.stringify({seq: ++seq, value: t.value, focused})});
}
// Posting at most every 10 ms keeps the page's own work small while keys
// arrive; the last value is always posted.
t.addEventListener('input', () => { if (!queued) { queued = true; setTimeout(post, 10); } });
function untilFocused() {
  t.focus();
  post();
  if (!(document.hasFocus() && document.activeElement === t)) setTimeout(untilFocused, 100);
}
untilFocused();
</script>)";

  test::TempDir profile_;
  test::FakeHttpServer http_;
  pid_t pid_ = -1;
  std::mutex mutex_;
  long long seq_ = 0;
  std::string value_;
  bool ready_ = false;
};

struct Options {
  int runs = 3;
  std::vector<std::size_t> lengths = {2000, 10000};
  std::vector<std::size_t> shorts;
  std::vector<std::string> targets = {"entry", "terminal", "chromium"};
  std::vector<std::string> ways = {"quorl", "xdotool", "paste"};
};

std::vector<std::string> split(const std::string& list) {
  std::vector<std::string> out;
  std::stringstream in(list);
  for (std::string item; std::getline(in, item, ',');) {
    if (!item.empty()) out.push_back(item);
  }
  return out;
}

std::vector<std::size_t> numbers(const std::string& list) {
  std::vector<std::size_t> out;
  for (const auto& item : split(list)) out.push_back(std::strtoull(item.c_str(), nullptr, 10));
  return out;
}

// Words without characters outside the keymap, for the short texts that
// compare typing with pasting alone.
std::string plain_text(std::size_t length) {
  std::string out;
  const char* words[] = {"Meet", "me", "at", "noon,", "then", "we", "go", "over", "the", "plan."};
  for (std::size_t i = 0; out.size() < length; ++i) {
    if (!out.empty()) out += ' ';
    out += words[(i * 7) % 10];
  }
  out.resize(length);
  if (out.back() == ' ') out.back() = '.';
  return out;
}

void run_program(const std::vector<std::string>& argv, std::optional<std::string> input = {}) {
  proc::Options options;
  options.stdin_data = std::move(input);
  options.timeout = std::chrono::minutes(10);
  auto ran = proc::run(argv, options);
  if (!ran || !ran->success()) give_up("failed: " + argv.front());
}

struct Row {
  std::string target;
  std::string way;
  std::size_t length = 0;
  int exact = 0;
  int runs = 0;
  double to_last_ms = 0;   // median over the exact runs
  double done_gap_ms = 0;  // median, Quorl's ways only
  bool has_gap = false;
};

// One way of putting the text into the focused target; the moment it
// returned.
using Way = std::function<void(const std::string& text, bool terminal)>;

Row measure(const Target& target, const std::string& name, const Way& way, const std::string& text,
            int runs, bool gap) {
  Row row{target.name, name, text::decode_utf8(text)->size(), 0, runs, 0, 0, gap};
  std::vector<double> to_last, gaps;
  for (int run = 0; run < runs; ++run) {
    target.prepare();
    const auto start = Clock::now();
    way(text, target.name == "terminal");
    const auto returned = Clock::now();
    std::string last;
    auto complete = wait_complete(target, text, &last);
    if (complete) {
      ++row.exact;
      to_last.push_back(std::chrono::duration<double, std::milli>(*complete - start).count());
      gaps.push_back(std::chrono::duration<double, std::milli>(*complete - returned).count());
    } else {
      std::printf("  %s, %s, %zu: run %d lost the text %s\n", target.name.c_str(), name.c_str(),
                  row.length, run + 1, first_difference(text, last).c_str());
    }
  }
  row.to_last_ms = median(to_last);
  row.done_gap_ms = median(gaps);
  return row;
}

Way quorl_with(inject::x11::Desk& desk) {
  return [&desk](const std::string& text, bool terminal) {
    auto chord = [terminal] {
      return terminal ? inject::x11::Chord::Terminal : inject::x11::Chord::Plain;
    };
    auto done = desk.inject(text, chord, Clock::now());
    if (!done) give_up("Quorl's injection failed: " + done.error());
  };
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    const std::string value = argv[i + 1];
    if (flag == "--runs") options.runs = std::atoi(value.c_str());
    if (flag == "--lengths") options.lengths = numbers(value);
    if (flag == "--short") options.shorts = numbers(value);
    if (flag == "--targets") options.targets = split(value);
    if (flag == "--ways") options.ways = split(value);
  }
  if (argc == 2 && std::string(argv[1]) == "--print-text") {
    std::fputs(make_text(2000).c_str(), stdout);
    return 0;
  }
  if (std::getenv("DISPLAY") == nullptr) {
    give_up("run inside tests/support/desktop/run-in-desktop --atspi --openbox");
  }
  // Puts one text into whatever has the focus (for trying a window by hand).
  if (argc == 3 && std::string(argv[1]) == "--type") {
    auto typed = inject::injector::linux_impl::type_text(argv[2], std::nullopt);
    if (!typed) give_up(typed.error().render());
    return 0;
  }
  ::signal(SIGPIPE, SIG_IGN);
  // QUORL_LOG=debug shows what the injection does.
  log::install(log::options_from_environment(-1));
  for (const std::size_t length : options.lengths) {
    const std::string text = make_text(length);
    std::printf("text: %zu characters, %zu bytes, %zu distinct outside ASCII\n", length,
                text.size(), distinct_non_ascii(text));
  }
  std::fflush(stdout);

  inject::x11::Desk quorl;
  inject::x11::DeskTimings typing_only;
  typing_only.paste_from = std::numeric_limits<std::size_t>::max();
  inject::x11::Desk typist(typing_only);
  inject::x11::DeskTimings pasting_only;
  pasting_only.paste_from = 0;
  inject::x11::Desk paster(pasting_only);

  std::vector<std::pair<std::string, Way>> ways;
  for (const auto& name : options.ways) {
    if (name == "quorl") ways.emplace_back(name, quorl_with(quorl));
    if (name == "xdotool") {
      ways.emplace_back(name, [](const std::string& text, bool) {
        run_program({"xdotool", "type", "--delay", "0", "--", text});
      });
    }
    if (name == "paste") {
      ways.emplace_back(name, [](const std::string& text, bool terminal) {
        run_program({"xclip", "-selection", "clipboard"}, text);
        run_program({"xdotool", "key", "--clearmodifiers", terminal ? "ctrl+shift+v" : "ctrl+v"});
      });
    }
  }

  std::vector<Row> rows;
  auto report = [&](const Row& row) {
    std::printf("%-9s %-8s %6zu chars  exact %d/%d  to last %8.0f ms", row.target.c_str(),
                row.way.c_str(), row.length, row.exact, row.runs, row.to_last_ms);
    if (row.has_gap) std::printf("  done gap %6.0f ms", row.done_gap_ms);
    std::printf("\n");
    std::fflush(stdout);
    rows.push_back(row);
  };
  auto measure_all = [&](const Target& target) {
    for (const std::size_t length : options.lengths) {
      const std::string text = make_text(length);
      for (const auto& [name, way] : ways) {
        report(measure(target, name, way, text, options.runs, name == "quorl"));
      }
    }
    for (const std::size_t length : options.shorts) {
      const std::string text = plain_text(length);
      report(measure(target, "typed", quorl_with(typist), text, options.runs, true));
      report(measure(target, "pasted", quorl_with(paster), text, options.runs, true));
    }
  };

  const bool gtk = std::count(options.targets.begin(), options.targets.end(), "entry") +
                       std::count(options.targets.begin(), options.targets.end(), "terminal") >
                   0;
  if (gtk) {
    auto app = test::GtkTestApp::start();
    std::size_t terminal_base = 0;
    auto focus = [&](const char* widget) {
      app->focus(widget);
      if (!wait_until([] { return test::active_window_title() == "Quorl test app"; }, 10s)) {
        give_up("the GTK window did not become active");
      }
    };
    const Target entry{"entry",
                       [&] {
                         app->set_entry_text("");
                         focus("entry");
                       },
                       [&] { return app->entry_text(); }};
    const Target terminal{"terminal",
                          [&] {
                            focus("terminal");
                            terminal_base = app->terminal_input().size();
                          },
                          [&] { return app->terminal_input().substr(terminal_base); }};
    for (const auto& target : {entry, terminal}) {
      if (std::count(options.targets.begin(), options.targets.end(), target.name) == 0) continue;
      measure_all(target);
    }
  }

  if (std::count(options.targets.begin(), options.targets.end(), "chromium") > 0) {
    ChromiumTextArea chromium;
    hotkey::testing::XTestKeys keys;
    const Target area{"chromium",
                      [&] {
                        // A key, so that the area is known to take keys,
                        // then Ctrl+A, BackSpace (by keycode): it empties.
                        // A page that has just come up may not take the
                        // first key yet: it is tapped again until one lands.
                        const auto until = Clock::now() + 60s;
                        do {
                          if (Clock::now() > until) give_up("Chromium's text area took no key");
                          keys.tap(53);
                        } while (!wait_until([&] { return !chromium.value().empty(); }, 2s));
                        keys.press(37);
                        keys.tap(38);
                        keys.release(37);
                        keys.tap(22);
                        if (!wait_until([&] { return chromium.value().empty(); }, 10s)) {
                          give_up("Chromium's text area did not empty");
                        }
                      },
                      [&] { return chromium.value(); }};
    measure_all(area);
  }
  return 0;
}
