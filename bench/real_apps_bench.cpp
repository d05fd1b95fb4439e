// Dictation into real applications with the real program against the fake
// gateway: per application, whether Quorl typed or pasted the answer (and
// with which chord), the time from the gateway's completion to the last
// character in the window, and from that character to "done"; beside it
// `xdotool type` of the same text into the same window (from its start to
// the last character, or how much of the text arrived). Run in the harness
// (bench/real_apps.sh does):
//
//   tests/support/desktop/run-in-desktop --atspi --openbox --pulse --
//       build/bench/quorl_bench_real_apps [--runs N] [--apps entry,terminal,...]
//
// The applications are those of tests/integration/real_apps.hpp, all open at
// once; the texts those of the tests (41 ASCII characters, 300 in several
// scripts). Every dictation is checked as the tests check it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "real_apps_fixture.hpp"

namespace quorl::test {
namespace {

int g_runs = 3;
std::vector<std::string> g_apps = real_app_names();

long long median(std::vector<long long> v) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

struct Row {
  std::vector<long long> to_text, to_done;
  std::string way;
  bool failed = false;
  std::vector<long long> xdotool;  // -1: not exact
  std::string xdotool_holds;
};

class RealAppsBench : public RealAppsFixture {
 protected:
  // xdotool's own typing, at its default pace, from its start to the whole
  // text; -1 when the window never held the text exactly.
  long long xdotool_type(RealApp& target, const std::string& text, std::string& holds) {
    try {
      target.focus_and_empty();
    } catch (const std::exception& e) {
      ADD_FAILURE() << e.what();
      holds = e.what();
      return -1;
    }
    target.expect(text);
    const auto start = std::chrono::system_clock::now();
    proc::Options options;
    options.timeout = 120s;
    (void)proc::run({"xdotool", "type", "--", text}, options);
    if (!wait_until([&] { return target.whole_at().has_value(); }, 5s)) {
      holds = fmt::format("{} of {} characters", code_points(target.text()), code_points(text));
      return -1;
    }
    return std::chrono::duration_cast<std::chrono::milliseconds>(*target.whole_at() - start)
        .count();
  }
};

TEST_F(RealAppsBench, Figures) {
  ASSERT_NO_FATAL_FAILURE(start_apps(g_apps));
  const std::vector<std::pair<std::string, std::string>> texts = {{"41 ASCII", kShort},
                                                                  {"300 mixed", long_text()}};
  std::map<std::string, Row> rows;
  for (int run = 0; run < g_runs; ++run) {
    for (const auto& target : apps_) {
      for (const auto& [label, text] : texts) {
        Row& row = rows[target->name() + "\t" + label];
        // A failed dictation is reported and its row marked; the others go on.
        Dictated figures;
        dictate(*target, text, &figures);
        if (figures.way.empty()) {
          row.failed = true;
        } else {
          row.to_text.push_back(figures.gateway_to_text.count());
          row.to_done.push_back(figures.text_to_done.count());
          row.way = figures.way;
        }
        row.xdotool.push_back(xdotool_type(*target, text, row.xdotool_holds));
      }
    }
  }
  std::printf(
      "\n| application | text | Quorl: way | gateway's completion to the last character | last "
      "character to \"done\" | xdotool type: start to the last character |\n"
      "|---|---|---|---|---|---|\n");
  for (const auto& target : apps_) {
    for (const auto& [label, text] : texts) {
      const Row& row = rows[target->name() + "\t" + label];
      const long long exact = std::count_if(row.xdotool.begin(), row.xdotool.end(),
                                            [](long long ms) { return ms >= 0; });
      std::vector<long long> exact_times;
      for (const long long ms : row.xdotool) {
        if (ms >= 0) exact_times.push_back(ms);
      }
      const std::string xdotool = exact == static_cast<long long>(row.xdotool.size())
                                      ? fmt::format("{} ms", median(exact_times))
                                      : fmt::format("{} of {} runs exact (last wrong: {})", exact,
                                                    row.xdotool.size(), row.xdotool_holds);
      if (row.failed) {
        std::printf("| %s | %s | failed in %zu of %d runs (see above) | | | %s |\n",
                    target->name().c_str(), label.c_str(), g_runs - row.to_text.size(), g_runs,
                    xdotool.c_str());
        continue;
      }
      std::printf("| %s | %s | %s | %lld ms | %lld ms | %s |\n", target->name().c_str(),
                  label.c_str(), row.way.c_str(), median(row.to_text), median(row.to_done),
                  xdotool.c_str());
    }
  }
  std::printf("\nmedians of %d runs\n", g_runs);
}

std::vector<std::string> split(const std::string& list) {
  std::vector<std::string> out;
  std::istringstream in(list);
  std::string item;
  while (std::getline(in, item, ',')) out.push_back(item);
  return out;
}

}  // namespace
}  // namespace quorl::test

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--runs") == 0) quorl::test::g_runs = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--apps") == 0) quorl::test::g_apps = quorl::test::split(argv[i + 1]);
  }
  return RUN_ALL_TESTS();
}
