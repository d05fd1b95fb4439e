/*
 * Tests the startup prerequisite check and the report it leaves behind. The table test gives each
 * case its own set of fake programs, a temporary uinput file, ydotoold socket and tray answer,
 * runs build_prereq_report under a Wayland session, and compares the result with an all-good
 * status changed by that case. It also compares the WARN lines logged, in order. Further tests
 * check the exact arguments each program receives and that an X11 session gets a fixed report
 * without running anything. The last tests cover how PrereqReport stores and publishes the status,
 * and how it merges the hotkey mode and advice that the key listeners may report before or after
 * it exists.
 */
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <functional>

#include "app/prereq.hpp"
#include "core/settings.hpp"
#include "quorl/build_config.hpp"
#include "test_support.hpp"

namespace quorl::app {
namespace {

using namespace std::chrono_literals;
using Fakes = test::FakePrograms;

// One row of the table test, built by positional aggregate initialisation, so rows that stop early
// keep the defaults of the last three flags: tray present, uinput writable, no daemon socket.
struct Case {
  std::string name;
  std::function<void(Fakes&)> programs;
  std::function<void(PrereqStatus&)> expect;  // changes from the all-good report
  std::vector<std::string> warnings;
  std::vector<std::string> not_run;  // programs that must not have run
  bool tray = true;                  // the desktop shows tray icons
  bool uinput_writable = true;       // ydotool 0.x may write to /dev/uinput
  bool daemon = false;               // ydotoold's socket is there
};

// Installs a fake for every program the Wayland check may run, with output that leads to the
// all_good() report: ydotool 0.1.8, a pgrep status of 0, a groups list that holds the word input,
// and an extension shown as ENABLED.
void all_present(Fakes& f) {
  f.add_simple("wl-copy", "");
  f.add_simple("wl-paste", "");
  f.add_simple("ydotool", "ydotool 0.1.8\n");
  f.add_simple("pgrep", "", 0);
  f.add_simple("groups", "root input audio\n");
  f.add_simple("gnome-extensions",
               "ubuntu-appindicators@ubuntu.com\n  Name: AppIndicator\n  State: ENABLED\n");
}

// The status expected when all_present runs with default probes under a Wayland session whose
// gateway variable is set; each case edits only the fields that differ from it, so adding a status
// field means setting it here.
PrereqStatus all_good() {
  PrereqStatus s;
  s.platform = "linux-wayland";
  s.wayland = true;
  s.wl_clipboard = true;
  s.ydotool = true;
  s.ydotool_version = "0.1.8";
  s.ydotool_daemon_ok = true;
  s.typing = "paste";
  // No compositor answers the unit tests.
  s.window_list = "none";
  // Passes because the groups fake lists input as a whole word.
  s.input_group = true;
  s.appindicator = true;
  s.gateway_url = "https://gateway.test/";
  s.tray = true;
  // No key listener has reported yet, so the check leaves its own placeholder.
  s.hotkeys = "pending";
  return s;
}

// Logged whenever the tray probe answers false: after any other warnings in the Wayland cases, and
// as the only messages in the X11 test.
const std::vector<std::string> kNoTrayWarnings = {
    "No system tray on this desktop: Quorl's tray icon will not show.",
    "  To quit Quorl: \"Quit Quorl\" in its entry of the applications menu, or quorl --quit"};

// The probes with a uinput device that exists (a file the test may write)
// or none, ydotoold's socket or none, and the tray's answer.
struct Probes {
  // Holds the fake uinput file and the socket path, and must outlive the build_prereq_report call
  // that reads them.
  test::TempDir dir;
  PrereqProbes probes;
  int socket = -1;
  // The uinput path is always set, but the file exists only when writable is asked for, so the
  // unwritable case is a missing file. The socket path is always listed, and a socket file is
  // bound there only when daemon is true.
  Probes(bool uinput_writable, bool tray, bool daemon = false) {
    probes.uinput = dir / "uinput";
    if (uinput_writable) test::write_file(probes.uinput, "");
    probes.ydotool_sockets = {dir / "ydotool_socket"};
    if (daemon) {
      socket = ::socket(AF_UNIX, SOCK_STREAM, 0);
      sockaddr_un address{};
      address.sun_family = AF_UNIX;
      // The size minus one leaves the last byte of the zero-initialised address untouched, so the
      // path stays terminated.
      std::strncpy(address.sun_path, probes.ydotool_sockets[0].c_str(),
                   sizeof(address.sun_path) - 1);
      // bind creates the socket file that the probe looks for; throwing here keeps a case from
      // running with the daemon flag set but no socket.
      if (::bind(socket, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        throw std::runtime_error("bind");
      }
    }
    // tray is captured by value, so the probe stays valid after the constructor returns.
    probes.tray = [tray] { return tray; };
  }
  ~Probes() {
    if (socket >= 0) ::close(socket);
  }
  // A copy would close the same descriptor a second time in its destructor.
  Probes(const Probes&) = delete;
  Probes& operator=(const Probes&) = delete;
};

// Each advice text is expected twice in a row: in typing_advice and as the last warning line.
constexpr const char* kPasteAdvice =
    "Install wl-clipboard (sudo apt install wl-clipboard) to paste long texts at once.";
constexpr const char* kNoYdotool = "ydotool is not installed (sudo apt install ydotool)";
constexpr const char* kNoDaemon =
    "ydotool 1.0.2 needs its daemon, which is not running (systemctl --user enable --now "
    "ydotoold.service, or run ydotoold)";
// UINPUT stands where the report writes the real temporary path; the table test swaps the path for
// that word before comparing.
constexpr const char* kNoUinput =
    "ydotool 0.1.8 cannot write to UINPUT and its daemon is not running (a udev rule such as "
    "KERNEL==\"uinput\", GROUP=\"input\", MODE=\"0660\", membership of the input group, then "
    "log out and back in)";

// What a desktop whose typing reaches only XWayland windows is told.
std::string only_xwayland(const std::string& problem) {
  // For example, only_xwayland(kNoYdotool) gives "Text reaches only XWayland windows: ydotool is
  // not installed (sudo apt install ydotool). This compositor offers ...".
  return "Text reaches only XWayland windows: " + problem +
         ". This compositor offers no virtual keyboard, so wtype cannot type here.";
}

// Logged only together with a missing tray: with a tray and no gnome-extensions there are no
// warnings at all.
const std::vector<std::string> kTrayWarnings = {
    "GNOME AppIndicator extension not enabled. Tray icon will be invisible.",
    "  Fix: gnome-extensions enable ubuntu-appindicators@ubuntu.com",
    "  (or: gnome-extensions enable appindicatorsupport@rgcjonas.gmail.com)"};

// Takes its argument by value, so the shared constant is copied and never changed. The extension
// lines come first, then the two no-tray lines.
std::vector<std::string> with_no_tray(std::vector<std::string> warnings) {
  warnings.insert(warnings.end(), kNoTrayWarnings.begin(), kNoTrayWarnings.end());
  return warnings;
}

std::vector<Case> cases() {
  return {
      {"everything present", all_present, [](PrereqStatus&) {}, {}, {"pgrep"}},
      {"wl-paste missing",
       [](Fakes& f) {
         all_present(f);
         // Deleting the fake's file makes the program absent from the set that isolate() later
         // exposes.
         std::filesystem::remove(f.dir() / "wl-paste");
       },
       [](PrereqStatus& s) {
         s.wl_clipboard = false;
         s.typing = "ydotool";
         s.typing_advice = kPasteAdvice;
       },
       {"wl-clipboard not found. Text injection will be limited.",
        "  Install: sudo apt install wl-clipboard", kPasteAdvice},
       {}},
      {"ydotool missing",
       [](Fakes& f) {
         all_present(f);
         std::filesystem::remove(f.dir() / "ydotool");
       },
       [](PrereqStatus& s) {
         s.ydotool = false;
         s.ydotool_version = "not found";
         s.ydotool_daemon_ok = false;
         s.typing = "xwayland-only";
         s.typing_advice = only_xwayland(kNoYdotool);
       },
       {"ydotool not found. Text injection will fall back to xdotool, which reaches XWayland "
        "windows only.",
        "  Install: sudo apt install ydotool", only_xwayland(kNoYdotool)},
       {"pgrep"}},
      {"ydotool 1.x without its daemon",
       [](Fakes& f) {
         all_present(f);
         f.add_simple("ydotool", "ydotool version 1.0.2\n");
         // pgrep's status of 1, with no daemon socket in the probes, is what makes this 1.x case
         // report the daemon as missing.
         f.add_simple("pgrep", "", 1);
       },
       [](PrereqStatus& s) {
         s.ydotool_version = "1.0.2";
         s.ydotool_daemon_ok = false;
         s.typing = "xwayland-only";
         s.typing_advice = only_xwayland(kNoDaemon);
       },
       {"ydotoold daemon is not running. ydotool commands will fail.",
        "  Start: systemctl --user enable --now ydotoold.service", only_xwayland(kNoDaemon)},
       {}},
      {"ydotool 1.x with its daemon",
       [](Fakes& f) {
         all_present(f);
         // A bare "1.0.2" with no program name in front still parses: the version is read from a
         // word that begins with a digit.
         f.add_simple("ydotool", "1.0.2");
       },
       [](PrereqStatus& s) { s.ydotool_version = "1.0.2"; },
       {},
       {},
       true,
       true,
       true},
      {"no digit-led word",
       [](Fakes& f) {
         all_present(f);
         // No word begins with a digit, so the version is "unknown" and pgrep never runs.
         f.add_simple("ydotool", "Usage: ydotool cmd args\n");
       },
       [](PrereqStatus& s) { s.ydotool_version = "unknown"; },
       {},
       {"pgrep"}},
      {"unreadable major number",
       [](Fakes& f) {
         all_present(f);
         // The word begins with a digit, but its major part "1a" is not all digits, so it is
         // rejected.
         f.add_simple("ydotool", "1a.2\n");
       },
       [](PrereqStatus& s) { s.ydotool_version = "unknown"; },
       {},
       {"pgrep"}},
      {"major number beyond 32 bits",
       [](Fakes& f) {
         all_present(f);
         // 4294967296 is 2^32, one past the largest unsigned 32-bit value, so the parse fails
         // rather than wrapping to 0.
         f.add_simple("ydotool", "4294967296.1\n");
       },
       [](PrereqStatus& s) { s.ydotool_version = "unknown"; },
       {},
       {"pgrep"}},
      {"version on standard error when standard output is not UTF-8",
       [](Fakes& f) {
         all_present(f);
         // Standard output holds one byte that is not valid UTF-8, so the version must come from
         // standard error.
         f.add("ydotool", "printf '\\377'; printf 'ydotool 0.2.0' >&2");
       },
       [](PrereqStatus& s) { s.ydotool_version = "0.2.0"; },
       {},
       {}},
      {"only a word containing input",
       [](Fakes& f) {
         all_present(f);
         // "inputs" must not count as the input group; only a whole word matches.
         f.add_simple("groups", "root inputs\n");
       },
       [](PrereqStatus& s) { s.input_group = false; },
       {"User is not in 'input' group. Push-to-talk hotkey and ydotool may not work.",
        "  Fix: sudo usermod -aG input $USER  (then log out and back in)"},
       {}},
      {"groups never exits",
       [](Fakes& f) {
         all_present(f);
         // The fake never ends, so the 500 ms limit given to build_prereq_report stops it and the
         // group is treated as missing.
         f.add("groups", "while :; do :; done");
       },
       [](PrereqStatus& s) { s.input_group = false; },
       {"User is not in 'input' group. Push-to-talk hotkey and ydotool may not work.",
        "  Fix: sudo usermod -aG input $USER  (then log out and back in)"},
       {}},
      // KDE Plasma: its tray shows the icon, no extension is wanted.
      {"no gnome-extensions, and a tray",
       [](Fakes& f) {
         all_present(f);
         std::filesystem::remove(f.dir() / "gnome-extensions");
       },
       [](PrereqStatus& s) { s.appindicator = false; },
       {},
       {}},
      {"no gnome-extensions and no tray",
       [](Fakes& f) {
         all_present(f);
         std::filesystem::remove(f.dir() / "gnome-extensions");
       },
       [](PrereqStatus& s) {
         s.appindicator = false;
         s.tray = false;
       },
       with_no_tray(kTrayWarnings),
       {},
       false},
      {"inactive extension is off",
       [](Fakes& f) {
         all_present(f);
         // INACTIVE counts as not enabled, just like a missing gnome-extensions.
         f.add_simple("gnome-extensions", "x\n  Enabled: No\n  State: INACTIVE\n");
       },
       [](PrereqStatus& s) {
         s.appindicator = false;
         s.tray = false;
       },
       with_no_tray(kTrayWarnings),
       {},
       false},
      {"ydotool 0.x without write access to uinput",
       all_present,
       [](PrereqStatus& s) {
         s.ydotool_daemon_ok = false;
         s.typing = "xwayland-only";
         s.typing_advice = only_xwayland(kNoUinput);
       },
       {"ydotool 0.1.8 needs write access to UINPUT, which this user does not have. Typing "
        "under Wayland will fail.",
        "  Fix: a udev rule such as KERNEL==\"uinput\", GROUP=\"input\", MODE=\"0660\" in "
        "/etc/udev/rules.d/60-uinput.rules, membership of the input group, then log out and back "
        "in",
        only_xwayland(kNoUinput)},
       {"pgrep"},
       true,
       false},
      {"no tray on the desktop",
       all_present,
       [](PrereqStatus& s) { s.tray = false; },
       kNoTrayWarnings,
       {},
       false},
      {"second extension active",
       [](Fakes& f) {
         all_present(f);
         // The arguments arrive as "info" then the extension id, so only the second known id
         // reports ACTIVE; that alone is enough for appindicator to stay true.
         f.add("gnome-extensions",
               "case \"$2\" in appindicatorsupport*) printf '  State: ACTIVE\\n';; "
               "*) printf '  State: DISABLED\\n';; esac");
       },
       [](PrereqStatus&) {},
       {},
       {}},
  };
}

TEST(Prereq, WaylandReportAsTable) {
  test::ScopedEnv session("XDG_SESSION_TYPE", "wayland");
  test::ScopedEnv gateway("QUORL_GATEWAY_URL", "https://gateway.test/");
  for (const auto& c : cases()) {
    // Labels any failure with the case name, since all cases share one test.
    SCOPED_TRACE(c.name);
    Fakes fakes;
    fakes.add_which();
    c.programs(fakes);
    // Called after the case's setup, once the set of fakes is final.
    fakes.isolate({});
    // Capture starts before the check, so both the opening line and the status line are caught.
    test::LogCapture logs("info");
    Probes probes(c.uinput_writable, c.tray, c.daemon);
    PrereqStatus got = build_prereq_report(500ms, probes.probes);
    const std::string uinput_path = probes.probes.uinput.string();
    // Built before the path is replaced, because the log holds the real path.
    const std::string logged_status = "Prerequisite status: " + debug_form(got);
    // The temporary directory changes on every run, so its path is swapped for the fixed word used
    // in kNoUinput.
    if (const auto at = got.typing_advice.find(uinput_path); at != std::string::npos) {
      got.typing_advice.replace(at, uinput_path.size(), "UINPUT");
    }
    PrereqStatus want = all_good();
    c.expect(want);
    EXPECT_EQ(got, want) << debug_form(got);

    std::vector<std::string> warnings;
    for (const auto& line : logs.lines()) {
      if (line.find(" WARN ") == std::string::npos) continue;
      // The message starts after the first "] ", which closes the log prefix.
      std::string text = line.substr(line.find("] ") + 2);
      const std::string uinput = probes.probes.uinput.string();
      if (const auto at = text.find(uinput); at != std::string::npos) {
        text.replace(at, uinput.size(), "UINPUT");
      }
      warnings.push_back(text);
    }
    EXPECT_EQ(warnings, c.warnings);
    EXPECT_TRUE(logs.contains("Checking Wayland prerequisites..."));
    EXPECT_TRUE(logs.contains(logged_status));
    // An empty call list means the fake was never started.
    for (const auto& program : c.not_run) EXPECT_TRUE(fakes.calls(program).empty()) << program;
  }
}

// Each call's arguments are recorded joined by newlines: one --version for ydotool, none for
// groups (an empty string), and an info call for each extension id, in order, since the first is
// INACTIVE.
TEST(Prereq, ProgramsGetExactlyTheirArguments) {
  test::ScopedEnv session("XDG_SESSION_TYPE", "wayland");
  Fakes fakes;
  fakes.add_which();
  all_present(fakes);
  fakes.add_simple("ydotool", "1.0.0");
  fakes.add_simple("gnome-extensions", "  State: INACTIVE\n");
  fakes.isolate({});
  Probes probes(true, true);
  build_prereq_report(500ms, probes.probes);
  EXPECT_EQ(fakes.calls("ydotool"), std::vector<std::string>{"--version"});
  EXPECT_EQ(fakes.calls("groups"), std::vector<std::string>{""});
  EXPECT_EQ(fakes.calls("gnome-extensions"),
            (std::vector<std::string>{"info\nubuntu-appindicators@ubuntu.com",
                                      "info\nappindicatorsupport@rgcjonas.gmail.com"}));
}

// With no gateway variable, the report falls back to the built-in default URL.
TEST(Prereq, X11ReportIsFixedAndRunsNothing) {
  test::ScopedEnv session("XDG_SESSION_TYPE", "x11");
  test::ScopedEnv gateway("QUORL_GATEWAY_URL", std::nullopt);
  Fakes fakes;
  fakes.add_which();
  all_present(fakes);
  fakes.isolate({});
  for (const bool tray : {true, false}) {
    // Trace level catches every message, so an empty list proves the X11 path logs nothing when a
    // tray is present.
    test::LogCapture logs("trace");
    Probes probes(true, tray);
    const PrereqStatus s = build_prereq_report(kProgramTimeLimit, probes.probes);
    // Only a missing tray is worth a word: its menu is the usual way out.
    std::vector<std::string> messages;
    for (const auto& line : logs.lines()) messages.push_back(line.substr(line.find("] ") + 2));
    EXPECT_EQ(messages, tray ? std::vector<std::string>{} : kNoTrayWarnings);
    // Not even which runs: every X11 field is fixed.
    for (const char* p : {"which", "ydotool", "groups", "gnome-extensions"}) {
      EXPECT_TRUE(fakes.calls(p).empty()) << p;
    }
    EXPECT_EQ(json::dump(to_json(s)),
              R"({"platform":"linux-x11","wayland":false,"wl_clipboard":true,"ydotool":true,)"
              R"j("ydotool_version":"n/a (X11)","ydotool_daemon_ok":true,"wtype":false,)j"
              R"j("typing":"x11","typing_advice":"","window_list":"x11","input_group":true,)j"
              R"("appindicator":true,"gateway_url":")" +
                  std::string(build::kDefaultGatewayUrl) + R"(","tray":)" +
                  (tray ? "true" : "false") + R"(,"hotkeys":"push-to-talk"})");
  }
}

// The report stays empty until check_prerequisites runs.
TEST(Prereq, EmittedOnceStoredAndServedUnchanged) {
  test::ScopedEnv session("XDG_SESSION_TYPE", "x11");
  PrereqReport report;
  EXPECT_EQ(report.get(), std::nullopt);
  test::EventRecorder events;
  Probes probes(true, true);
  check_prerequisites(events, report, kProgramTimeLimit, probes.probes);
  const auto recorded = events.events();
  ASSERT_EQ(recorded.size(), 1u);
  EXPECT_EQ(recorded[0].first, "prereq-status");
  // The 15 members are the ones in the X11 JSON above; the macOS fields and hotkey_advice are
  // absent from the JSON.
  EXPECT_EQ(recorded[0].second.size(), 15u);
  const auto stored = report.get();
  ASSERT_TRUE(stored);
  EXPECT_EQ(to_json(*stored), recorded[0].second);
  // Repeated reads return the same stored status.
  EXPECT_EQ(report.get(), stored);
}

// The key listeners' outcome reaches the kept report and the pages; before
// a report exists there is nothing to change or send.
TEST(Prereq, TheHotkeyMethodIsNotedInTheReport) {
  test::ScopedEnv session("XDG_SESSION_TYPE", "wayland");
  PrereqReport report;
  test::EventRecorder events;
  // Before any report exists the mode is neither sent nor stored as a status.
  note_hotkey_mode(events, report, "none");
  EXPECT_TRUE(events.events().empty());
  EXPECT_EQ(report.get(), std::nullopt);

  PrereqStatus s = all_good();
  // store() sends nothing, since the single event below comes from note_hotkey_mode.
  report.store(s);
  note_hotkey_mode(events, report, "none");
  s.hotkeys = "none";
  EXPECT_EQ(report.get(), s);
  ASSERT_EQ(events.events().size(), 1u);
  EXPECT_EQ(events.events()[0].first, "prereq-status");
  EXPECT_EQ(events.events()[0].second, to_json(s));
}

// The check runs beside the key listeners, which may know their outcome
// first: the report that comes later carries it rather than its own
// "pending", and is sent once.
TEST(Prereq, WhatTheListenersSaidFirstJoinsTheLaterReport) {
  PrereqReport report;
  test::EventRecorder events;
  const json::Ordered advice = {{"reason", "not-in-group"}, {"text", "Join the input group."}};
  note_hotkey_mode(events, report, "toggle");
  note_hotkey_advice(events, report, advice);
  EXPECT_TRUE(events.events().empty());
  EXPECT_EQ(report.get(), std::nullopt);

  // Before a report exists, the pages get only the gateway URL and whatever the listeners have
  // said so far.
  EXPECT_EQ(report.for_pages(), (json::Ordered{{"gateway_url", settings::gateway_url()},
                                               {"hotkeys", "toggle"},
                                               {"hotkey_advice", advice}}));

  // publish() replaces the report's "pending" with the mode noted earlier, adds the advice, and
  // sends once.
  report.publish(events, all_good());
  PrereqStatus want = all_good();
  want.hotkeys = "toggle";
  want.hotkey_advice = advice;
  EXPECT_EQ(report.get(), want);
  ASSERT_EQ(events.events().size(), 1u);
  EXPECT_EQ(events.events()[0].second, to_json(want));
  EXPECT_EQ(report.for_pages(), to_json(want));
}

TEST(Prereq, TheListenersAdviceJoinsTheReportAndIsSentAgain) {
  PrereqReport report;
  test::EventRecorder events;
  const json::Ordered advice = {{"reason", "no-keyboard"}, {"text", "None is a keyboard."}};
  // Sends nothing, because no report exists yet.
  note_hotkey_advice(events, report, advice);
  EXPECT_TRUE(events.events().empty());

  PrereqStatus s = all_good();
  report.store(s);
  // Advice absent from a status is left out of its JSON rather than sent as null.
  EXPECT_FALSE(to_json(s).contains("hotkey_advice"));
  note_hotkey_advice(events, report, advice);
  note_hotkey_mode(events, report, "toggle");
  // After store(), every note sends the whole status again: one event for the advice, one for the
  // mode.
  ASSERT_EQ(events.events().size(), 2u);
  EXPECT_EQ(events.events()[0].second.at("hotkey_advice"), advice);
  // The method that follows keeps the reasons.
  EXPECT_EQ(events.events()[1].second.at("hotkey_advice"), advice);
  EXPECT_EQ(events.events()[1].second.at("hotkeys"), "toggle");
}

TEST(Prereq, DebugForm) {
  PrereqStatus s = all_good();
  // Unlike to_json, the debug form lists every field, wtype and the two macOS fields included,
  // with None for unset optionals.
  EXPECT_EQ(debug_form(s),
            "PrereqStatus { platform: \"linux-wayland\", wayland: true, wl_clipboard: true, "
            "ydotool: true, ydotool_version: \"0.1.8\", ydotool_daemon_ok: true, wtype: false, "
            "typing: \"paste\", typing_advice: \"\", window_list: \"none\", input_group: "
            "true, appindicator: true, gateway_url: \"https://gateway.test/\", tray: true, "
            "hotkeys: \"pending\", macos_accessibility: None, macos_microphone: None }");
}

}  // namespace
}  // namespace quorl::app
