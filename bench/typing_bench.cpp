// Typing and pasting into real applications: how soon a text is in the
// window, and whether it arrived exact. Run inside the desktop harness:
//
//   tests/support/desktop/run-in-desktop --atspi --openbox --
//       build/bench/quorl_bench_typing [--runs N] [--lengths 2000,10000]
//       [--targets entry,terminal,chromium] [--ways quorl,desk,xdotool,paste]
//       [--short 8,16,32,64,128,256] [--chromium-accessibility on|off]
//       [--focus-delay MS]
//
// (one command line). For every target, every text length and every way it
// puts a text of words in several scripts (accents, Cyrillic, Greek, CJK,
// symbols, ASCII punctuation that needs Shift; more distinct characters
// outside the keymap than it has spare keycodes) into
//   entry     a GtkEntry of the GTK test window (its text);
//   terminal  a VTE terminal of the same window (what it sent its child);
//   chromium  a <textarea> in Debian's Chromium (the page posts its value to
//             a local HTTP server, with the time of the input event that
//             made it whole); its page is on the accessibility bus unless
//             --chromium-accessibility off;
// the ways being
//   quorl     the program's own injection (typed or pasted as it chooses),
//             which ends once the focused element shows the text where its
//             text can be read;
//   desk      the same without that read-back: it ends with the window's
//             answer (what it cost);
//   xdotool   xdotool type --delay 0;
//   paste     xclip puts the text on the clipboard, xdotool presses the
//             paste chord (Ctrl+Shift+V in the terminal).
// and reads back what the target received. A run is exact only when the
// whole text arrived unchanged; "to last" is the time from the start of the
// injection to the moment the whole text was there, "returned" when the
// call returned, "done gap" how long before that moment Quorl's call
// returned (negative: it returned after, as it should). --focus-delay lets
// the first key wait that long after the call, as a session's does for the
// focus to come back from the bubble; the times then count from the first
// key.
//
// --short also measures the lengths given with Quorl forced to type and
// forced to paste (its text then has few characters outside the keymap):
// where pasting starts to win.
//
// Also: --print-text prints the 2000-character text; --type TEXT puts TEXT
// into whatever has the focus; QUORL_BENCH_VERBOSE=1 shows every value the
// Chromium page posts.

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "chromium_area/chromium_area.hpp"
#include "client.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "core/proc.hpp"
#include "core/text.hpp"
#include "inject/injector.hpp"
#include "inject/x11_desk.hpp"
#include "test_support.hpp"
#include "x11_windows.hpp"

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
  // Empty it and give it the focus; the text about to be put in.
  std::function<void(const std::string&)> prepare;
  std::function<std::string()> received;  // what it holds since prepare()
  // Where the target tells it itself: when it held the text whole.
  std::function<std::optional<Clock::time_point>()> completed_at;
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
      if (target.completed_at) {
        if (auto at = target.completed_at()) return at;
      }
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

struct Options {
  int runs = 3;
  std::vector<std::size_t> lengths = {2000, 10000};
  std::vector<std::size_t> shorts;
  std::vector<std::string> targets = {"entry", "terminal", "chromium"};
  std::vector<std::string> ways = {"quorl", "desk", "xdotool", "paste"};
  bool chromium_accessible = true;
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
  double returned_ms = 0;  // median, the call's own time
  double done_gap_ms = 0;  // median, Quorl's ways only
  bool has_gap = false;
};

// One way of putting the text into the focused target; the moment it
// returned.
// (Its first key no earlier than `start_at`.)
using Way = std::function<void(const std::string& text, bool terminal, Clock::time_point start_at)>;

// The focus delay: how long after the call its first key may go, as a
// session waits for the focus to come back from the bubble; what needs no
// key is done meanwhile. Times count from then.
Clock::duration focus_delay{};

Row measure(const Target& target, const std::string& name, const Way& way, const std::string& text,
            int runs, bool gap) {
  Row row{target.name, name, text::decode_utf8(text)->size(), 0, runs, 0, 0, 0, gap};
  std::vector<double> to_last, returned_after, gaps;
  for (int run = 0; run < runs; ++run) {
    target.prepare(text);
    const auto start = Clock::now() + focus_delay;
    way(text, target.name == "terminal", start);
    const auto returned = Clock::now();
    std::string last;
    auto complete = wait_complete(target, text, &last);
    if (complete) {
      ++row.exact;
      to_last.push_back(std::chrono::duration<double, std::milli>(*complete - start).count());
      returned_after.push_back(std::chrono::duration<double, std::milli>(returned - start).count());
      gaps.push_back(std::chrono::duration<double, std::milli>(*complete - returned).count());
    } else {
      std::printf("  %s, %s, %zu: run %d lost the text %s\n", target.name.c_str(), name.c_str(),
                  row.length, run + 1, first_difference(text, last).c_str());
    }
  }
  row.to_last_ms = median(to_last);
  row.returned_ms = median(returned_after);
  row.done_gap_ms = median(gaps);
  return row;
}

// The program's own road: typed or pasted, then read back where it can be.
void quorl_injects(const std::string& text, bool terminal, Clock::time_point start_at) {
  auto done = inject::injector::linux_impl::type_text_with(
      inject::injector::linux_impl::LinuxMethod::XdoType, text, terminal, {}, start_at);
  if (!done) give_up("Quorl's injection failed: " + done.error().render());
}

Way quorl_with(inject::x11::Desk& desk) {
  return [&desk](const std::string& text, bool terminal, Clock::time_point start_at) {
    auto chord = [terminal] {
      return terminal ? inject::terminals::Paste::CtrlShiftV : inject::terminals::Paste::CtrlV;
    };
    auto done = desk.inject(text, chord, start_at);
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
    if (flag == "--chromium-accessibility") options.chromium_accessible = value != "off";
    if (flag == "--focus-delay") focus_delay = std::chrono::milliseconds(std::atoi(value.c_str()));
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
  std::signal(SIGPIPE, SIG_IGN);
  // QUORL_LOG=debug shows what the injection does.
  log::install(log::options_from_environment(-1));
  for (const std::size_t length : options.lengths) {
    const std::string text = make_text(length);
    std::printf("text: %zu characters, %zu bytes, %zu distinct outside ASCII\n", length,
                text.size(), distinct_non_ascii(text));
  }
  std::fflush(stdout);

  inject::x11::DeskTimings typing_only;
  typing_only.paste_from = std::numeric_limits<std::size_t>::max();
  inject::x11::Desk typist(typing_only);
  inject::x11::DeskTimings pasting_only;
  pasting_only.paste_from = 0;
  inject::x11::Desk paster(pasting_only);

  std::vector<std::pair<std::string, Way>> ways;
  for (const auto& name : options.ways) {
    if (name == "quorl") ways.emplace_back(name, quorl_injects);
    // The program's own desk, as its road uses it: a second connection
    // lending the same keycodes right after the first lost characters.
    if (name == "desk") ways.emplace_back(name, quorl_with(inject::x11::Desk::process()));
    if (name == "xdotool") {
      ways.emplace_back(name, [](const std::string& text, bool, Clock::time_point start_at) {
        std::this_thread::sleep_until(start_at);
        run_program({"xdotool", "type", "--delay", "0", "--", text});
      });
    }
    if (name == "paste") {
      ways.emplace_back(name, [](const std::string& text, bool terminal,
                                 Clock::time_point start_at) {
        run_program({"xclip", "-selection", "clipboard"}, text);
        std::this_thread::sleep_until(start_at);
        run_program({"xdotool", "key", "--clearmodifiers", terminal ? "ctrl+shift+v" : "ctrl+v"});
      });
    }
  }

  std::vector<Row> rows;
  auto report = [&](const Row& row) {
    std::printf("%-9s %-8s %6zu chars  exact %d/%d  to last %8.0f ms  returned %8.0f ms",
                row.target.c_str(), row.way.c_str(), row.length, row.exact, row.runs,
                row.to_last_ms, row.returned_ms);
    if (row.has_gap) std::printf("  done gap %6.0f ms", row.done_gap_ms);
    std::printf("\n");
    std::fflush(stdout);
    rows.push_back(row);
  };
  auto measure_all = [&](const Target& target) {
    for (const std::size_t length : options.lengths) {
      const std::string text = make_text(length);
      for (const auto& [name, way] : ways) {
        report(measure(target, name, way, text, options.runs, name == "quorl" || name == "desk"));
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
                       [&](const std::string&) {
                         app->set_entry_text("");
                         focus("entry");
                       },
                       [&] { return app->entry_text(); },
                       {}};
    const Target terminal{"terminal",
                          [&](const std::string&) {
                            focus("terminal");
                            terminal_base = app->terminal_input().size();
                          },
                          [&] { return app->terminal_input().substr(terminal_base); },
                          {}};
    for (const auto& target : {entry, terminal}) {
      if (std::count(options.targets.begin(), options.targets.end(), target.name) == 0) continue;
      measure_all(target);
    }
  }

  if (std::count(options.targets.begin(), options.targets.end(), "chromium") > 0) try {
      test::ChromiumTextArea chromium(options.chromium_accessible);
      const Target area{"chromium",
                        [&](const std::string& text) {
                          chromium.empty();
                          chromium.expect(text);
                        },
                        [&] { return chromium.value(); },
                        [&]() -> std::optional<Clock::time_point> {
                          // The page's clock is the system clock.
                          const auto at = chromium.completed_at();
                          if (!at) return std::nullopt;
                          return Clock::now() - (std::chrono::system_clock::now() - *at);
                        }};
      measure_all(area);
    } catch (const std::exception& e) {
      give_up(e.what());
    }
  return 0;
}
