// The README's settings against the code: every variable the program reads
// from its environment and every build setting is listed, a build setting
// with its default, and nothing is listed that the code does not know.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "core/settings.hpp"
#include "test_support.hpp"

namespace quorl::test {
namespace {

// The desktop's own variables, which the program reads but does not own.
const std::set<std::string> kDesktopVariables = {
    "HOME",
    "DISPLAY",
    "WAYLAND_DISPLAY",
    "WAYLAND_SOCKET",  // a compositor's socket handed to the program it starts
    "YDOTOOL_SOCKET",  // ydotool's own: where its daemon listens
    "XDG_SESSION_TYPE",
    "XDG_CONFIG_HOME",
    "XDG_DATA_HOME",
    "XDG_RUNTIME_DIR",
    "GDK_BACKEND",
    "XDG_CURRENT_DESKTOP",
    "DBUS_SESSION_BUS_ADDRESS",
};

std::vector<std::filesystem::path> files_under(
    const std::filesystem::path& dir, const std::function<bool(const std::string&)>& take) {
  std::vector<std::filesystem::path> out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    if (e.is_regular_file() && take(e.path().filename().string())) out.push_back(e.path());
  }
  return out;
}

// Every first group of the pattern's matches in the files.
std::map<std::string, std::string> matches(const std::vector<std::filesystem::path>& files,
                                           const std::regex& pattern) {
  std::map<std::string, std::string> out;  // name -> the second group, when there is one
  for (const auto& file : files) {
    const std::string text = read_file(file);
    for (std::sregex_iterator m(text.begin(), text.end(), pattern), end; m != end; ++m) {
      out[(*m)[1].str()] = m->size() > 2 ? (*m)[2].str() : std::string();
    }
  }
  return out;
}

std::map<std::string, std::string> environment_variables() {
  const auto sources = files_under(source_dir() / "src", [](const std::string& name) {
    return name.ends_with(".cpp") || name.ends_with(".hpp");
  });
  auto found = matches(sources, std::regex(R"((?:env::get|env_or|getenv)\("([A-Z][A-Z0-9_]*)\")"));
  for (const auto& name : kDesktopVariables) found.erase(name);
  return found;
}

// Build settings with their defaults: options, cache strings and programs.
std::map<std::string, std::string> build_settings() {
  auto lists = files_under(source_dir() / "src",
                           [](const std::string& name) { return name == "CMakeLists.txt"; });
  lists.push_back(source_dir() / "CMakeLists.txt");
  auto found = matches(lists, std::regex(R"re(option\((QUORL_\w+) "[^"]*" (ON|OFF)\))re"));
  found.merge(matches(lists, std::regex(R"re(set\((QUORL_\w+) "([^"]*)" CACHE)re")));
  // A program is looked for on PATH unless it is named.
  for (auto& [name, unused] : matches(lists, std::regex(R"re(find_program\((QUORL_\w+) )re"))) {
    found[name] = "PATH";
  }
  return found;
}

// The README's table rows, by the names written in backticks in their
// first cell.
std::map<std::string, std::string> readme_rows() {
  std::map<std::string, std::string> rows;
  std::istringstream in(read_file(source_dir() / "README.md"));
  std::string line;
  const std::regex name(R"(`([A-Z][A-Z0-9_]*)`)");
  while (std::getline(in, line)) {
    if (!line.starts_with("| `")) continue;
    const std::string first = line.substr(0, line.find(" |", 2));
    for (std::sregex_iterator m(first.begin(), first.end(), name), end; m != end; ++m) {
      rows[(*m)[1].str()] = line;
    }
  }
  return rows;
}

TEST(ReadmeSettings, ListsEveryVariableAndBuildSettingTheCodeHasAndNoOther) {
  const auto variables = environment_variables();
  const auto settings = build_settings();
  const auto rows = readme_rows();
  ASSERT_TRUE(variables.contains("QUORL_GATEWAY_URL"));
  ASSERT_TRUE(settings.contains("QUORL_WERROR"));

  for (const auto& [name, unused] : variables) {
    EXPECT_TRUE(rows.contains(name)) << name << " is read from the environment";
  }
  for (const auto& [name, fallback] : settings) {
    const auto row = rows.find(name);
    if (row == rows.end()) {
      ADD_FAILURE() << name << " is a build setting";
      continue;
    }
    // The default as the row says it: the value itself, or "empty".
    const std::string said = fallback.empty() ? "empty" : "`" + fallback + "`";
    EXPECT_NE(row->second.find(said), std::string::npos) << name << " defaults to " << said;
  }

  const std::string readme = read_file(source_dir() / "README.md");
  const std::regex mentioned(R"(`(QUORL_[A-Z0-9_]+)`)");
  for (std::sregex_iterator m(readme.begin(), readme.end(), mentioned), end; m != end; ++m) {
    const std::string name = (*m)[1].str();
    EXPECT_TRUE(variables.contains(name) || settings.contains(name))
        << name << " is in the README, not in the code";
  }
}

// A ".env" file gives exactly the settings of the README's first table,
// which are the variables the program reads as its own.
TEST(ReadmeSettings, TheEnvironmentFileTakesExactlyTheProgramsSettings) {
  std::set<std::string> from_file;
  for (const auto name : settings::kFileSettings) from_file.emplace(name);
  std::set<std::string> read;
  for (const auto& [name, unused] : environment_variables()) read.insert(name);
  EXPECT_EQ(from_file, read);
  const std::string readme = read_file(source_dir() / "README.md");
  const std::string table = readme.substr(readme.find("| variable |"));
  const std::string first = table.substr(0, table.find("\n\n"));
  for (const auto& name : from_file) {
    EXPECT_NE(first.find("`" + name + "`"), std::string::npos) << name;
  }
}

}  // namespace
}  // namespace quorl::test
