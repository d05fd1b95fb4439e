/*
 * Checks the logger's parts. format_record builds one line per record with a padded level name,
 * optional colour and indented continuation lines. Filter::parse turns a directive string into
 * per-target levels. outside cuts long text from outside sources. DualWriter is installed as the
 * sink behind the QLOG macros and writes each record whole to two descriptors.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <sstream>
#include <thread>

#include "core/log.hpp"
#include "test_support.hpp"

namespace quorl {
namespace {

using log::Level;

std::chrono::system_clock::time_point at_2026_12_14_031054() {
  // A fixed instant, so every formatted record carries the same timestamp.
  return std::chrono::system_clock::from_time_t(1797217854);  // 2026-12-14T03:10:54Z
}

TEST(LogFormat, RecordsAsTable) {
  struct Case {
    Level level;
    std::string target;
    std::string message;
    bool colour;
    std::string expected;
  };
  // Level names are padded to five characters ("INFO " then the separating space). Each later line
  // of a message is indented by four spaces, so a trailing line break leaves one indented empty
  // line.
  const std::vector<Case> cases = {
      {Level::Info, "quorl", "Quorl Desktop starting", false,
       "[2026-12-14T03:10:54Z INFO  quorl] Quorl Desktop starting\n"},
      {Level::Warn, "quorl::hotkey::wayland", "x", false,
       "[2026-12-14T03:10:54Z WARN  quorl::hotkey::wayland] x\n"},
      {Level::Error, "quorl::audio::capture", "boom", false,
       "[2026-12-14T03:10:54Z ERROR quorl::audio::capture] boom\n"},
      {Level::Debug, "quorl", "d", false, "[2026-12-14T03:10:54Z DEBUG quorl] d\n"},
      {Level::Trace, "quorl", "t", false, "[2026-12-14T03:10:54Z TRACE quorl] t\n"},
      {Level::Info, "quorl", "first\nsecond\nthird", false,
       "[2026-12-14T03:10:54Z INFO  quorl] first\n    second\n    third\n"},
      {Level::Info, "quorl", "", false, "[2026-12-14T03:10:54Z INFO  quorl] \n"},
      {Level::Info, "quorl", "ends with break\n", false,
       "[2026-12-14T03:10:54Z INFO  quorl] ends with break\n    \n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(log::format_record(at_2026_12_14_031054(), c.level, c.target, c.message, c.colour),
              c.expected)
        << c.message;
  }
}

TEST(LogFormat, ColourWrapsLevelAndKeepsPadding) {
  const auto record =
      log::format_record(at_2026_12_14_031054(), Level::Warn, "quorl", "careful", true);
  // The colour codes wrap the padded name, so the padding sits inside the colour.
  EXPECT_NE(record.find("\x1b[33mWARN \x1b[0m"), std::string::npos) << record;
  EXPECT_NE(record.find("2026-12-14T03:10:54Z"), std::string::npos);
  // 9 is the length of " careful\n".
  EXPECT_EQ(record.substr(record.size() - 9), " careful\n");
}

TEST(LogFilter, DirectivesAsTable) {
  struct Case {
    std::string spec;
    Level level;
    std::string target;
    bool enabled;
  };
  // An empty spec means info. A target directive matches the target itself or anything under it
  // followed by "::", so gatewayx does not match gateway. The most specific target wins. A bare
  // target turns on every level for it and leaves the rest off. Level words ignore case and
  // surrounding spaces, and a malformed directive is skipped.
  const std::vector<Case> cases = {
      {"", Level::Info, "quorl", true},
      {"", Level::Debug, "quorl", false},
      {"info", Level::Info, "quorl::gateway::client", true},
      {"warn", Level::Info, "quorl", false},
      {"warn", Level::Warn, "quorl", true},
      {"WARN", Level::Error, "quorl", true},
      {"off", Level::Error, "quorl", false},
      {"trace", Level::Trace, "quorl::hotkey", true},
      {"quorl::gateway=debug,info", Level::Debug, "quorl::gateway::client", true},
      {"quorl::gateway=debug,info", Level::Debug, "quorl::gateway", true},
      {"quorl::gateway=debug,info", Level::Debug, "quorl::gatewayx", false},
      {"quorl::gateway=debug,info", Level::Debug, "quorl", false},
      {"quorl::gateway=debug,info", Level::Info, "quorl::hotkey", true},
      {"quorl=warn,quorl::hotkey=trace", Level::Trace, "quorl::hotkey::evdev_listener", true},
      {"quorl=warn,quorl::hotkey=trace", Level::Info, "quorl::audio::capture", false},
      {"quorl::audio", Level::Trace, "quorl::audio::capture", true},
      {"quorl::audio", Level::Error, "quorl", false},  // target only: all else off
      {"quorl::hotkey=off,info", Level::Error, "quorl::hotkey", false},
      {"bogus=level,debug", Level::Debug, "quorl", true},  // malformed directive skipped
      {" quorl = debug ", Level::Debug, "quorl::x", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(log::Filter::parse(c.spec).enabled(c.level, c.target), c.enabled)
        << "spec '" << c.spec << "' level " << log::level_name(c.level) << " target " << c.target;
  }
}

TEST(LogFilter, ColourStyleWords) {
  EXPECT_EQ(log::parse_colour_style(std::nullopt), log::ColourStyle::Auto);
  EXPECT_EQ(log::parse_colour_style("always"), log::ColourStyle::Always);
  EXPECT_EQ(log::parse_colour_style("NEVER"), log::ColourStyle::Never);
  // An unknown word falls back to Auto, as does an unset value.
  EXPECT_EQ(log::parse_colour_style("sometimes"), log::ColourStyle::Auto);
}

TEST(LogFormat, OutsideTextIsCutWithItsLength) {
  EXPECT_EQ(log::outside("get_weather"), "get_weather");
  EXPECT_EQ(log::outside(std::string(300, 'x')), std::string(300, 'x'));
  // Past the limit the text is cut to 300 bytes and the full length is appended: 3 * 1024 * 1024 =
  // 3145728.
  EXPECT_EQ(log::outside(std::string(3 * 1024 * 1024, 'x')),
            std::string(300, 'x') + "... (3145728 bytes)");
  // Never half a character: "é" is two bytes and would straddle the cut.
  EXPECT_EQ(log::outside("ab\xc3\xa9"
                         "cd",
                         3),
            "ab... (6 bytes)");
}

TEST(LogSink, DualWriterWritesBothOutputsWhole) {
  test::TempDir dir;
  const auto err_path = dir / "stderr";
  const auto file_path = dir / "file";
  const int err_fd = ::open(err_path.c_str(), O_WRONLY | O_CREAT, 0600);
  const int file_fd = ::open(file_path.c_str(), O_WRONLY | O_CREAT, 0600);
  {
    log::Options options;
    options.filter = log::Filter::parse("info");
    // The writer gets both descriptors, and each formatted record goes to both.
    options.sink = std::make_unique<log::DualWriter>(err_fd, file_fd);
    log::install(std::move(options));
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([t] {
        for (int i = 0; i < 200; ++i) QLOG_INFO("quorl", "thread {} record {}\nsecond line", t, i);
      });
    }
    for (auto& th : threads) th.join();
    QLOG_DEBUG("quorl", "filtered out");
    // Installing default options takes the writer out of use before err_fd is closed and the files
    // are read.
    log::install(log::Options{});
  }
  ::close(err_fd);
  const auto err = test::read_file(err_path);
  const auto file = test::read_file(file_path);
  // Both outputs must hold identical bytes.
  EXPECT_EQ(err, file);
  // Records never interleave: every record line is followed by its own
  // continuation line.
  std::istringstream in(file);
  std::string line;
  int records = 0;
  while (std::getline(in, line)) {
    // Each record is a line starting with "[" followed directly by its own continuation line,
    // which would fail if two threads' records interleaved.
    ASSERT_EQ(line.rfind("[", 0), 0u) << line;
    std::string next;
    ASSERT_TRUE(std::getline(in, next));
    EXPECT_EQ(next, "    second line");
    ++records;
  }
  // 4 threads times 200 records.
  EXPECT_EQ(records, 800);
  // The debug record is dropped by the info filter.
  EXPECT_EQ(file.find("filtered out"), std::string::npos);
}

}  // namespace
}  // namespace quorl
