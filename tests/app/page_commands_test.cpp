// The pages' calls against the command table, read from the pages' own
// sources (ui/ and src/shell/js/): every command a page calls is in the
// table and granted to the window that shows the page, no grant is left
// that no page calls, every key a page sends is one its command reads, and
// every key the command needs is sent.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "app/context.hpp"
#include "app/dispatcher.hpp"
#include "test_support.hpp"

namespace {

using namespace quorl;
using Names = std::set<std::string>;

// One call of a command in a page's source: the command, and the keys of
// its payload when the page writes it as an object literal (none for a
// call without a payload), or nothing when the payload is made elsewhere.
struct PageCall {
  std::string where;  // file:line
  std::string name;
  std::optional<Names> keys;
};

std::size_t skip_space(const std::string& text, std::size_t at) {
  while (at < text.size() && std::isspace(static_cast<unsigned char>(text[at])) != 0) ++at;
  return at;
}

// The end of the string literal that starts at `at` (its closing quote).
std::size_t string_end(const std::string& text, std::size_t at) {
  const char quote = text[at];
  for (++at; at < text.size() && text[at] != quote; ++at) {
    if (text[at] == '\\') ++at;
  }
  return at;
}

// Where the bracket opened at `at` closes (strings skipped); npos when it
// does not.
std::size_t block_end(const std::string& text, std::size_t at) {
  int depth = 0;
  for (std::size_t i = at; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\'' || c == '"' || c == '`') {
      i = string_end(text, i);
    } else if (c == '{' || c == '(' || c == '[') {
      ++depth;
    } else if ((c == '}' || c == ')' || c == ']') && --depth == 0) {
      return i;
    }
  }
  return std::string::npos;
}

// The top-level entries of the object literal whose '{' is at `at`, as
// their texts; nothing when it is not closed.
std::optional<std::vector<std::string>> object_entries(const std::string& text, std::size_t at) {
  const std::size_t end = block_end(text, at);
  if (end == std::string::npos) return std::nullopt;
  std::vector<std::string> entries(1);
  for (std::size_t i = at + 1; i < end; ++i) {
    const char c = text[i];
    if (c == '\'' || c == '"' || c == '`') {
      const std::size_t close = string_end(text, i);
      entries.back().append(text, i, close - i + 1);
      i = close;
    } else if (c == '{' || c == '(' || c == '[') {
      const std::size_t close = block_end(text, i);
      entries.back().append(text, i, close - i + 1);
      i = close;
    } else if (c == ',') {
      entries.emplace_back();
    } else {
      entries.back() += c;
    }
  }
  return entries;
}

// The keys of an object literal (`{ id, title: t, 'content': c }`);
// nothing when an entry is not a plain key (a spread, a computed key).
std::optional<Names> object_keys(const std::string& text, std::size_t at) {
  const auto entries = object_entries(text, at);
  if (!entries) return std::nullopt;
  static const std::regex key(R"re(^\s*(?:([A-Za-z_$][\w$]*)|'([^']*)'|"([^"]*)")\s*(?::|$))re");
  Names keys;
  for (const auto& entry : *entries) {
    if (entry.find_first_not_of(" \t\r\n") == std::string::npos) continue;  // a trailing comma
    std::smatch m;
    if (!std::regex_search(entry, m, key)) return std::nullopt;
    keys.insert(m[1].matched ? m[1].str() : m[2].matched ? m[2].str() : m[3].str());
  }
  return keys;
}

// What follows a call's command name: `)` is no payload, `, {…}` a literal.
std::optional<Names> payload_keys(const std::string& text, std::size_t after_name) {
  std::size_t at = skip_space(text, after_name);
  if (at < text.size() && text[at] == ')') return Names{};
  if (at >= text.size() || text[at] != ',') return std::nullopt;
  at = skip_space(text, at + 1);
  if (at < text.size() && text[at] == ')') return Names{};
  if (at >= text.size() || text[at] != '{') return std::nullopt;
  return object_keys(text, at);
}

std::string line_of(const std::string& file, const std::string& text, std::size_t at) {
  return file + ":" + std::to_string(1 + std::count(text.begin(), text.begin() + at, '\n'));
}

// The functions of a page that call commands: the shell module's invoke and
// sendAndForget under the names the page imports them as, and the page's
// own functions that hand their first parameter on to one of those.
Names command_functions(const std::string& text) {
  Names callers = {"invoke", "sendAndForget"};
  static const std::regex alias(R"(\b(?:invoke|sendAndForget)\s+as\s+([A-Za-z_$][\w$]*))");
  for (std::sregex_iterator it(text.begin(), text.end(), alias), end; it != end; ++it) {
    callers.insert((*it)[1]);
  }
  static const std::regex wrapper(R"(function\s+([A-Za-z_$][\w$]*)\s*\(\s*([A-Za-z_$][\w$]*))");
  for (bool grew = true; grew;) {
    grew = false;
    for (std::sregex_iterator it(text.begin(), text.end(), wrapper), end; it != end; ++it) {
      const std::string name = (*it)[1];
      const std::string param = (*it)[2];
      if (callers.contains(name)) continue;
      const auto open = text.find('{', static_cast<std::size_t>(it->position(0)));
      const auto close = open == std::string::npos ? open : block_end(text, open);
      if (close == std::string::npos) continue;
      const std::string body = text.substr(open, close - open);
      for (const auto& caller : callers) {
        if (std::regex_search(body, std::regex("\\b" + caller + "\\(\\s*" + param + "\\b"))) {
          callers.insert(name);
          grew = true;
          break;
        }
      }
    }
  }
  return callers;
}

struct PageSources {
  std::vector<PageCall> calls;
  // The command tables of the list sections (`commands: { page: 'name' }`):
  // their names by role, which the list editor calls as d.commands.<role>.
  std::map<std::string, Names> roles;
};

PageSources read_pages() {
  PageSources found;
  std::vector<std::filesystem::path> files;
  for (const char* dir : {"ui", "src/shell/js"}) {
    for (const auto& e : std::filesystem::recursive_directory_iterator(test::source_dir() / dir)) {
      if (e.is_regular_file() && e.path().extension() == ".js") files.push_back(e.path());
    }
  }
  std::sort(files.begin(), files.end());
  static const std::regex table(R"(\bcommands\s*:\s*\{([^{}]*)\})");
  static const std::regex role(R"(([A-Za-z_$][\w$]*)\s*:\s*'([a-z_]+)')");
  const auto source = [&](const std::filesystem::path& path) {
    return std::pair(test::read_file(path),
                     std::filesystem::relative(path, test::source_dir()).string());
  };
  // The tables first: a section's table may come after the editor that
  // calls its names.
  for (const auto& path : files) {
    const auto [text, file] = source(path);
    for (std::sregex_iterator it(text.begin(), text.end(), table), end; it != end; ++it) {
      const std::string body = (*it)[1];
      for (std::sregex_iterator r(body.begin(), body.end(), role); r != end; ++r) {
        found.roles[(*r)[1]].insert((*r)[2]);
        found.calls.push_back({line_of(file, text, it->position(0)), (*r)[2], std::nullopt});
      }
    }
  }
  for (const auto& path : files) {
    const auto [text, file] = source(path);
    std::string callers;
    for (const auto& caller : command_functions(text)) {
      callers += (callers.empty() ? "" : "|") + caller;
    }
    const std::regex named("\\b(?:" + callers +
                           R"re()\(\s*(?:'([^']*)'|"([^"]*)"|\w+\.commands\.(\w+)))re");
    for (std::sregex_iterator it(text.begin(), text.end(), named), end; it != end; ++it) {
      const auto at = static_cast<std::size_t>(it->position(0));
      const auto keys = payload_keys(text, at + static_cast<std::size_t>(it->length(0)));
      const std::string where = line_of(file, text, at);
      if ((*it)[3].matched) {
        for (const auto& name : found.roles[(*it)[3]]) found.calls.push_back({where, name, keys});
      } else {
        found.calls.push_back({where, (*it)[1].matched ? (*it)[1] : (*it)[2], keys});
      }
    }
  }
  return found;
}

const PageSources& pages() {
  static const PageSources read = read_pages();
  return read;
}

Names table_names() {
  Names names;
  for (const auto& c : app::command_table()) names.insert(std::string(c.name));
  return names;
}

// The files of ui/ that one window runs: from its first page, the scripts
// each page loads, the modules each script imports (the router's sections
// too, named as paths), and the pages a script sends the window on to.
Names window_files(const std::string& first_page) {
  const auto ui = test::source_dir() / "ui";
  static const std::regex script(R"re(<script[^>]*\bsrc="([^"]+)")re");
  static const std::regex module(
      R"re((?:\bfrom\s*|\bimport\s*\(\s*)?['"](\.\.?/[^'"]+\.js)['"])re");
  static const std::regex page(R"re(['"]([\w-]+\.html)(?:[?#][^'"]*)?['"])re");
  Names seen;
  std::vector<std::filesystem::path> waiting = {ui / first_page};
  while (!waiting.empty()) {
    const auto path = waiting.back().lexically_normal();
    waiting.pop_back();
    const std::string name = std::filesystem::relative(path, test::source_dir()).string();
    if (!std::filesystem::is_regular_file(path) || !seen.insert(name).second) continue;
    const std::string text = test::read_file(path);
    const auto each = [&](const std::regex& re, const std::filesystem::path& base) {
      for (std::sregex_iterator it(text.begin(), text.end(), re), end; it != end; ++it) {
        waiting.push_back(base / (*it)[1].str());
      }
    };
    if (path.extension() == ".html") {
      each(script, ui);
    } else {
      each(module, path.parent_path());
      each(page, ui);  // a page's address is the document's, at the top of ui/
    }
  }
  return seen;
}

// Each window is granted the commands its pages call: every grant is
// called by a page the window shows, and every command that a page's own
// module calls (outside the shared ones, of which a window may use a part)
// is granted to its window.
TEST(PageCommands, EachWindowIsGrantedTheCommandsItsPagesCall) {
  const auto context = app::build_app_context();
  std::map<std::string, std::string> first_pages;
  for (const auto& window : context.windows) first_pages[window.label] = window.page;
  // The response window is made by the session when it answers, on its
  // page with the answer's mode.
  first_pages["response-popup"] = "response.html";
  ASSERT_EQ(first_pages.size(), context.grants.commands.size());
  for (const auto& [window, first_page] : first_pages) {
    SCOPED_TRACE(window);
    const Names files = window_files(first_page);
    EXPECT_TRUE(files.contains("ui/" + first_page));
    ASSERT_TRUE(context.grants.commands.contains(window));
    const auto& granted = context.grants.commands.at(window);
    Names called;
    for (const auto& call : pages().calls) {
      const std::string file = call.where.substr(0, call.where.rfind(':'));
      if (!files.contains(file)) continue;
      called.insert(call.name);
      if (!file.starts_with("ui/shared/")) {
        EXPECT_TRUE(granted.contains(call.name)) << call.where << " calls " << call.name;
      }
    }
    for (const auto& name : granted) {
      EXPECT_TRUE(called.contains(name))
          << name << " is granted, and no page of the window calls it";
    }
  }
}

// A page that calls a command the table does not have (a misspelt name)
// fails here rather than with "Command … not found" in front of a user.
TEST(PageCommands, EveryCommandAPageCallsIsInTheTable) {
  const Names table = table_names();
  for (const auto& call : pages().calls) {
    EXPECT_TRUE(table.contains(call.name)) << call.where << " calls " << call.name;
  }
}

// The grants of config/quorl.json are the commands the pages call: none a
// page calls is left out, and none is granted that no page calls.
TEST(PageCommands, TheGrantsAreTheCommandsThePagesCall) {
  Names called;
  for (const auto& call : pages().calls) called.insert(call.name);
  Names granted;
  for (const auto& [window, names] : app::build_app_context().grants.commands) {
    granted.insert(names.begin(), names.end());
  }
  EXPECT_EQ(called, granted);
  // The table's commands that no page calls today: the session's own
  // starts and stops (the hotkeys start sessions natively), the whole-list
  // loads the paged ones replaced, and the answers other platforms' pages
  // ask for. A command added for a page belongs in that page's calls.
  Names uncalled;
  for (const auto& name : table_names()) {
    if (!called.contains(name)) uncalled.insert(name);
  }
  EXPECT_EQ(uncalled, (Names{"check_imessage_local", "inject_text", "is_hotkey_active",
                             "load_dictionary", "load_snippets", "open_accessibility_settings",
                             "open_screen_recording_settings", "recheck_prereq_status",
                             "start_agent_session", "start_session", "start_wand_session",
                             "stop_session", "test_focus_detection", "whatsapp_start_qr"}));
}

// The keys a page sends are those its command reads: none that the command
// would ignore, and every one it needs (the optional ones may be left out).
TEST(PageCommands, ThePagesPayloadKeysAreTheCommandsKeys) {
  std::size_t checked = 0;
  for (const auto& call : pages().calls) {
    const auto* command = app::find_command(call.name);
    if (command == nullptr || !call.keys) continue;
    ++checked;
    Names read;
    Names needed;
    for (const auto& spec : command->args) {
      read.insert(std::string(spec.name));
      if (spec.kind == app::Kind::Text || spec.kind == app::Kind::Flag) {
        needed.insert(std::string(spec.name));
      }
    }
    for (const auto& key : *call.keys) {
      EXPECT_TRUE(read.contains(key)) << call.where << ": " << call.name << " reads no " << key;
    }
    for (const auto& key : needed) {
      EXPECT_TRUE(call.keys->contains(key))
          << call.where << ": " << call.name << " needs " << key << ", which the page omits";
    }
  }
  EXPECT_GT(checked, 30u);
}

}  // namespace
