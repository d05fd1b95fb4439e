#include <gtest/gtest.h>

#include <functional>

#include "app/prereq.hpp"
#include "quorl/build_config.hpp"
#include "test_support.hpp"

namespace quorl::app {
namespace {

using namespace std::chrono_literals;
using Fakes = test::FakePrograms;

struct Case {
  std::string name;
  std::function<void(Fakes&)> programs;
  std::function<void(PrereqStatus&)> expect;  // changes from the all-good report
  std::vector<std::string> warnings;
  std::vector<std::string> not_run;  // programs that must not have run
};

void all_present(Fakes& f) {
  f.add_simple("wl-copy", "");
  f.add_simple("wl-paste", "");
  f.add_simple("ydotool", "ydotool 0.1.8\n");
  f.add_simple("pgrep", "", 0);
  f.add_simple("groups", "root input audio\n");
  f.add_simple("gnome-extensions",
               "ubuntu-appindicators@ubuntu.com\n  Name: AppIndicator\n  State: ENABLED\n");
}

PrereqStatus all_good() {
  PrereqStatus s;
  s.platform = "linux-wayland";
  s.wayland = true;
  s.wl_clipboard = true;
  s.ydotool = true;
  s.ydotool_version = "0.1.8";
  s.ydotool_daemon_ok = true;
  s.input_group = true;
  s.appindicator = true;
  s.gateway_url = "https://gateway.test/";
  return s;
}

const std::vector<std::string> kTrayWarnings = {
    "GNOME AppIndicator extension not enabled. Tray icon will be invisible.",
    "  Fix: gnome-extensions enable ubuntu-appindicators@ubuntu.com",
    "  (or: gnome-extensions enable appindicatorsupport@rgcjonas.gmail.com)"};

std::vector<Case> cases() {
  return {
      {"everything present", all_present, [](PrereqStatus&) {}, {}, {"pgrep"}},
      {"wl-paste missing",
       [](Fakes& f) {
         all_present(f);
         std::filesystem::remove(f.dir() / "wl-paste");
       },
       [](PrereqStatus& s) { s.wl_clipboard = false; },
       {"wl-clipboard not found. Text injection will be limited.",
        "  Install: sudo apt install wl-clipboard"},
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
       },
       {"ydotool not found. Text injection will fall back to xdotool, which reaches XWayland "
        "windows only.",
        "  Install: sudo apt install ydotool"},
       {"pgrep"}},
      {"ydotool 1.x without its daemon",
       [](Fakes& f) {
         all_present(f);
         f.add_simple("ydotool", "ydotool version 1.0.2\n");
         f.add_simple("pgrep", "", 1);
       },
       [](PrereqStatus& s) {
         s.ydotool_version = "1.0.2";
         s.ydotool_daemon_ok = false;
       },
       {"ydotoold daemon is not running. ydotool commands will fail.",
        "  Start: systemctl --user enable --now ydotoold.service"},
       {}},
      {"ydotool 1.x with its daemon",
       [](Fakes& f) {
         all_present(f);
         f.add_simple("ydotool", "1.0.2");
       },
       [](PrereqStatus& s) { s.ydotool_version = "1.0.2"; },
       {},
       {}},
      {"no digit-led word",
       [](Fakes& f) {
         all_present(f);
         f.add_simple("ydotool", "Usage: ydotool cmd args\n");
       },
       [](PrereqStatus& s) { s.ydotool_version = "unknown"; },
       {},
       {"pgrep"}},
      {"unreadable major number",
       [](Fakes& f) {
         all_present(f);
         f.add_simple("ydotool", "1a.2\n");
       },
       [](PrereqStatus& s) { s.ydotool_version = "unknown"; },
       {},
       {"pgrep"}},
      {"major number beyond 32 bits",
       [](Fakes& f) {
         all_present(f);
         f.add_simple("ydotool", "4294967296.1\n");
       },
       [](PrereqStatus& s) { s.ydotool_version = "unknown"; },
       {},
       {"pgrep"}},
      {"version on standard error when standard output is not UTF-8",
       [](Fakes& f) {
         all_present(f);
         f.add("ydotool", "printf '\\377'; printf 'ydotool 0.2.0' >&2");
       },
       [](PrereqStatus& s) { s.ydotool_version = "0.2.0"; },
       {},
       {}},
      {"only a word containing input",
       [](Fakes& f) {
         all_present(f);
         f.add_simple("groups", "root inputs\n");
       },
       [](PrereqStatus& s) { s.input_group = false; },
       {"User is not in 'input' group. Push-to-talk hotkey and ydotool may not work.",
        "  Fix: sudo usermod -aG input $USER  (then log out and back in)"},
       {}},
      {"groups never exits",
       [](Fakes& f) {
         all_present(f);
         f.add("groups", "while :; do :; done");
       },
       [](PrereqStatus& s) { s.input_group = false; },
       {"User is not in 'input' group. Push-to-talk hotkey and ydotool may not work.",
        "  Fix: sudo usermod -aG input $USER  (then log out and back in)"},
       {}},
      {"no gnome-extensions",
       [](Fakes& f) {
         all_present(f);
         std::filesystem::remove(f.dir() / "gnome-extensions");
       },
       [](PrereqStatus& s) { s.appindicator = false; },
       kTrayWarnings,
       {}},
      {"inactive extension is off",
       [](Fakes& f) {
         all_present(f);
         f.add_simple("gnome-extensions", "x\n  Enabled: No\n  State: INACTIVE\n");
       },
       [](PrereqStatus& s) { s.appindicator = false; },
       kTrayWarnings,
       {}},
      {"second extension active",
       [](Fakes& f) {
         all_present(f);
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
    SCOPED_TRACE(c.name);
    Fakes fakes;
    fakes.add_which();
    c.programs(fakes);
    fakes.isolate({});
    test::LogCapture logs("info");
    const PrereqStatus got = build_prereq_report(500ms);
    PrereqStatus want = all_good();
    c.expect(want);
    EXPECT_EQ(got, want) << debug_form(got);

    std::vector<std::string> warnings;
    for (const auto& line : logs.lines()) {
      if (line.find(" WARN ") != std::string::npos)
        warnings.push_back(line.substr(line.find("] ") + 2));
    }
    EXPECT_EQ(warnings, c.warnings);
    EXPECT_TRUE(logs.contains("Checking Wayland prerequisites..."));
    EXPECT_TRUE(logs.contains("Prerequisite status: " + debug_form(got)));
    for (const auto& program : c.not_run) EXPECT_TRUE(fakes.calls(program).empty()) << program;
  }
}

TEST(Prereq, ProgramsGetExactlyTheirArguments) {
  test::ScopedEnv session("XDG_SESSION_TYPE", "wayland");
  Fakes fakes;
  fakes.add_which();
  all_present(fakes);
  fakes.add_simple("ydotool", "1.0.0");
  fakes.add_simple("gnome-extensions", "  State: INACTIVE\n");
  fakes.isolate({});
  build_prereq_report(500ms);
  EXPECT_EQ(fakes.calls("ydotool"), std::vector<std::string>{"--version"});
  EXPECT_EQ(fakes.calls("pgrep"), std::vector<std::string>{"ydotoold"});
  EXPECT_EQ(fakes.calls("groups"), std::vector<std::string>{""});
  EXPECT_EQ(fakes.calls("gnome-extensions"),
            (std::vector<std::string>{"info\nubuntu-appindicators@ubuntu.com",
                                      "info\nappindicatorsupport@rgcjonas.gmail.com"}));
}

TEST(Prereq, X11ReportIsFixedAndRunsNothing) {
  test::ScopedEnv session("XDG_SESSION_TYPE", "x11");
  test::ScopedEnv gateway("QUORL_GATEWAY_URL", std::nullopt);
  Fakes fakes;
  fakes.add_which();
  all_present(fakes);
  fakes.isolate({});
  test::LogCapture logs("trace");
  const PrereqStatus s = build_prereq_report();
  EXPECT_TRUE(logs.lines().empty());
  for (const char* p : {"which", "ydotool", "groups", "gnome-extensions"}) {
    EXPECT_TRUE(fakes.calls(p).empty()) << p;
  }
  EXPECT_EQ(json::dump(to_json(s)),
            R"({"platform":"linux-x11","wayland":false,"wl_clipboard":true,"ydotool":true,)"
            R"j("ydotool_version":"n/a (X11)","ydotool_daemon_ok":true,"input_group":true,)j"
            R"("appindicator":true,"gateway_url":")" +
                std::string(build::kDefaultGatewayUrl) + R"("})");
}

TEST(Prereq, EmittedOnceStoredAndServedUnchanged) {
  test::ScopedEnv session("XDG_SESSION_TYPE", "x11");
  PrereqReport report;
  EXPECT_EQ(report.get(), std::nullopt);
  test::EventRecorder events;
  check_prerequisites(events, report);
  const auto recorded = events.events();
  ASSERT_EQ(recorded.size(), 1u);
  EXPECT_EQ(recorded[0].first, "prereq-status");
  EXPECT_EQ(recorded[0].second.size(), 9u);
  const auto stored = report.get();
  ASSERT_TRUE(stored);
  EXPECT_EQ(to_json(*stored), recorded[0].second);
  EXPECT_EQ(report.get(), stored);
}

TEST(Prereq, DebugForm) {
  PrereqStatus s = all_good();
  EXPECT_EQ(debug_form(s),
            "PrereqStatus { platform: \"linux-wayland\", wayland: true, wl_clipboard: true, "
            "ydotool: true, ydotool_version: \"0.1.8\", ydotool_daemon_ok: true, input_group: "
            "true, appindicator: true, gateway_url: \"https://gateway.test/\", "
            "macos_accessibility: None, macos_microphone: None }");
}

}  // namespace
}  // namespace quorl::app
