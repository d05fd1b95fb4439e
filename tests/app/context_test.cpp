// The built-in application context: identity, windows, grants, page
// scripts, web files and icon, and what a configuration that does not read
// does to start-up.
#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <regex>
#include <set>

#include "app/context.hpp"
#include "app/dispatcher.hpp"
#include "app/startup.hpp"
#include "core/json.hpp"
#include "core/paths.hpp"
#include "script_hash.hpp"
#include "test_support.hpp"

namespace {

using namespace quorl;

// Searches the context's windows by exact label and throws when none matches, so a missing window
// fails the calling test with its label in the message. Without the throw, the function would have
// no reference to return.
const shell::WindowSpec& window(const app::AppContext& c, const std::string& label) {
  for (const auto& w : c.windows) {
    if (w.label == label) return w;
  }
  throw std::runtime_error("no window " + label);
}

// The identifier is checked both as text and against paths::kAppIdentifier, so the context and the
// path code cannot name different identifiers.
TEST(AppContext, CarriesTheApplicationsIdentityAndPackage) {
  const auto c = app::build_app_context();
  EXPECT_EQ(c.product_name, "Quorl");
  EXPECT_EQ(c.version, "1.10.0");
  EXPECT_EQ(c.identifier, "com.quorl.mac");
  EXPECT_EQ(c.identifier, paths::kAppIdentifier);
  EXPECT_TRUE(c.global_shell_object);
  // Every page's policy: its own origin for everything, no frames, and
  // (this build names no analytics address) no other origin to connect to.
  EXPECT_EQ(c.content_security_policy,
            "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self'; "
            "connect-src 'self'; font-src 'self'; media-src 'self'; frame-src 'none'; "
            "object-src 'none'; base-uri 'none'; form-action 'none'");
  // The icons are compared as a vector, so their order matters as well as which files are listed.
  EXPECT_EQ(c.packaging_icons, (std::vector<std::string>{"icons/32x32.png", "icons/128x128.png",
                                                         "icons/128x128@2x.png", "icons/icon.icns",
                                                         "icons/icon.ico"}));
  EXPECT_EQ(c.package.name, "Quorl");
  EXPECT_EQ(c.package.package_name, "quorl");
  EXPECT_EQ(c.package.authors, "Quorl Team");
  EXPECT_EQ(c.package.description, "Quorl Desktop Voice Typing");
  EXPECT_EQ((std::vector<int>{c.package.major, c.package.minor, c.package.patch}),
            (std::vector<int>{1, 10, 0}));
  EXPECT_EQ(c.default_icon.width, 32);
  EXPECT_EQ(c.default_icon.height, 32);
  // The size is 4096 because 32 × 32 pixels at four bytes each (red, green, blue, alpha) is 32 ×
  // 32 × 4 = 4096 bytes.
  EXPECT_EQ(c.default_icon.rgba.size(), 4096u);
}

TEST(AppContext, DefinesTheDashboardAndTheBubble) {
  const auto c = app::build_app_context();
  // This check asserts rather than expects because the next line indexes windows[0]. It also pins
  // the dashboard as the first window defined.
  ASSERT_EQ(c.windows.size(), 2u);
  EXPECT_EQ(c.windows[0].label, "main");
  const auto& main = window(c, "main");
  EXPECT_EQ(main.page, "welcome.html");
  EXPECT_EQ(main.title, "Quorl");
  EXPECT_EQ(main.size, (shell::Size{960, 680}));
  EXPECT_EQ(main.min_size, (shell::Size{800, 500}));
  EXPECT_FALSE(main.max_size.has_value());
  EXPECT_TRUE(main.center);
  // The flags are joined with && into one expectation, so a failure here does not say which flag
  // was wrong.
  EXPECT_TRUE(main.visible && main.focus && main.focusable && main.resizable && main.decorations);
  EXPECT_FALSE(main.transparent || main.always_on_top || main.skip_taskbar);

  const auto& bubble = window(c, "bubble");
  EXPECT_EQ(bubble.page, "index.html");
  EXPECT_EQ(bubble.title, "Quorl");
  EXPECT_EQ(bubble.size, (shell::Size{360, 64}));
  EXPECT_EQ(bubble.position, (shell::Point{780, 32}));
  EXPECT_FALSE(bubble.min_size.has_value());
  EXPECT_FALSE(bubble.visible || bubble.focusable || bubble.resizable || bubble.decorations ||
               bubble.shadow);
  EXPECT_TRUE(bubble.transparent && bubble.always_on_top && bubble.skip_taskbar &&
              bubble.create_at_start);
}

TEST(AppContext, GrantsThePagesTheirShellOperationsOnly) {
  const auto c = app::build_app_context();
  // The grants name three windows, one more than the two windows the context defines. A page in
  // response-popup is therefore granted operations even though it is not among c.windows.
  EXPECT_EQ(c.grants.windows, (std::set<std::string>{"main", "bubble", "response-popup"}));
  EXPECT_EQ(c.grants.operations.size(), 95u);
  std::map<std::string, int> groups;
  // Each operation is grouped by its text before the first '.': "window.start_dragging" counts
  // under "window". A name without a dot gives npos, and substr then keeps the whole name. The
  // group counts below add up to 7+4+5+22+8+1+1+11+5+4+27 = 95, matching the total above.
  for (const auto& op : c.grants.operations) ++groups[op.substr(0, op.find('.'))];
  EXPECT_EQ(groups, (std::map<std::string, int>{{"app", 7},
                                                {"event", 4},
                                                {"image", 5},
                                                {"menu", 22},
                                                {"path", 8},
                                                {"process", 1},
                                                {"resources", 1},
                                                {"tray", 11},
                                                {"updater", 5},
                                                {"webview", 4},
                                                {"window", 27}}));
  for (const char* allowed : {"window.start_dragging", "window.toggle_maximize", "app.version",
                              "updater.check", "process.relaunch", "event.emit"}) {
    // These are checked on the bubble, the window with the fewest commands, so they show that
    // operation grants are not narrowed per window the way commands are.
    EXPECT_TRUE(c.grants.allows("bubble", allowed)) << allowed;
  }
  for (const char* refused : {"window.set_size", "window.set_title", "window.hide", "window.close",
                              "window.show", "process.exit", "store.load", "store.get"}) {
    // The "store" prefix is not among the granted groups at all, so both store operations are
    // refused along with the unlisted window operations.
    EXPECT_FALSE(c.grants.allows("main", refused)) << refused;
  }
  EXPECT_FALSE(c.grants.allows("other", "app.version"));
  // Labels match exactly: "main-2" gains nothing from beginning with "main".
  EXPECT_FALSE(c.grants.allows("main-2", "app.version"));
  // Asking for the background update check's outcome starts that check:
  // the dashboard's window alone may.
  EXPECT_TRUE(c.grants.allows("main", "updater.last"));
  for (const char* window : {"bubble", "response-popup", "other"}) {
    EXPECT_FALSE(c.grants.allows(window, "updater.last")) << window;
  }
}

// Each window's pages reach the commands they call and no others: the
// bubble and the response window, which show what the gateway sends, reach
// neither the account's token nor a session, and the bubble opens no address.
TEST(AppContext, GrantsEachWindowTheCommandsItsPagesCall) {
  const auto c = app::build_app_context();
  std::set<std::string> labels;
  // Comparing the command labels with grants.windows as sets requires every granted window to have
  // a command list and rules out a list for any window outside the grants.
  for (const auto& [label, names] : c.grants.commands) labels.insert(label);
  EXPECT_EQ(labels, c.grants.windows);
  std::set<std::string> table;
  // Every command a window is granted must exist in the dispatcher's table; a misspelt grant would
  // otherwise silently allow nothing.
  for (const auto& command : app::command_table()) table.insert(std::string(command.name));
  for (const auto& [label, names] : c.grants.commands) {
    for (const auto& name : names) EXPECT_TRUE(table.contains(name)) << label << ": " << name;
  }
  EXPECT_EQ(c.grants.commands.at("bubble"),
            (std::set<std::string>{"microphone_settings_available", "open_microphone_settings"}));
  EXPECT_EQ(c.grants.commands.at("response-popup"),
            (std::set<std::string>{"close_response_popup", "get_agent_outcome", "get_final_text",
                                   "get_untyped_reason", "open_url", "response_popup_inject",
                                   "stop_speaking"}));
  struct Case {
    const char* window;
    const char* command;
    bool allowed;
  };
  // Each row gives a window, a command and whether allows_command must permit it; the streamed
  // output prints the failing row.
  for (const Case& k : std::initializer_list<Case>{
           {"main", "auth_get_token", true},
           {"main", "agent_api_call", true},
           {"main", "open_url", true},
           {"bubble", "auth_get_token", false},
           {"bubble", "start_session", false},
           {"bubble", "open_url", false},
           {"bubble", "agent_api_call", false},
           {"response-popup", "auth_get_token", false},
           {"response-popup", "creator_stream", false},
           {"response-popup", "open_url", true},
           // Nothing the pages never call, from any window.
           {"main", "start_session", false},
           {"main", "inject_text", false},
           {"main", "test_focus_detection", false},
           {"stranger", "open_url", false},
       }) {
    EXPECT_EQ(c.grants.allows_command(k.window, k.command), k.allowed)
        << k.window << " " << k.command;
  }
}

TEST(AppContext, RefusesCommandGrantsThatNameNoWindowOrRepeat) {
  const std::string config(app::builtin_config());
  // Two edits to the built-in text are each expected to make the build throw. The first renames
  // the bubble's command list to a label that is not a window. The second puts "stop_speaking"
  // before the response window's existing list, which already holds it, so the name appears twice.
  for (const auto& [from, to] : std::initializer_list<std::pair<std::string, std::string>>{
           {R"("bubble": [)", R"("elsewhere": [)"},
           {R"("response-popup": [)", R"("response-popup": ["stop_speaking", )"},
       }) {
    std::string changed = config;
    const auto at = changed.find(from);
    // If the built-in text no longer contains the searched-for fragment, the test stops here with
    // that fragment rather than passing without testing anything.
    ASSERT_NE(at, std::string::npos) << from;
    changed.replace(at, from.size(), to);
    EXPECT_THROW(app::build_app_context_from(changed), std::exception) << to;
  }
}

TEST(AppContext, ThePagesPolicyReachesTheAnalyticsOriginOnlyWhenTheBuildNamesOne) {
  const std::string policy = "default-src 'self'; connect-src 'self'; frame-src 'none'";
  // An empty origin leaves the policy unchanged. A non-empty origin is appended to the connect-src
  // directive only. A policy without a connect-src directive throws instead of gaining one.
  EXPECT_EQ(app::policy_reaching(policy, ""), policy);
  EXPECT_EQ(app::policy_reaching(policy, "https://eu.ingest.example"),
            "default-src 'self'; connect-src 'self' https://eu.ingest.example; frame-src 'none'");
  EXPECT_THROW(app::policy_reaching("default-src 'self'", "https://eu.ingest.example"),
               std::exception);
}

TEST(AppContext, InjectsTheShellScriptsAndServesTheBuiltInPages) {
  const auto c = app::build_app_context();
  std::vector<std::string> names;
  for (const auto& s : c.page_scripts) names.push_back(s.name);
  // The scripts are compared as a vector, so they must come in this order: api, then process, then
  // updater.
  EXPECT_EQ(names, (std::vector<std::string>{"api", "process", "updater"}));
  for (const char* page : {"/welcome.html", "/index.html", "/response.html"}) {
    const auto served = c.assets.serve(page);
    ASSERT_TRUE(served) << page;
    EXPECT_EQ(served->key, page);
    // Only the first 64 bytes are lower-cased and searched, so the doctype must open the page, and
    // it matches in any letter case.
    std::string lower = served->bytes.substr(0, 64);
    for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    EXPECT_NE(lower.find("<!doctype html>"), std::string::npos) << page;
  }
  // Serving "/" resolves to the index page, and a path without its leading slash is served under
  // the slash-prefixed key.
  EXPECT_EQ(c.assets.serve("/")->key, "/index.html");
  EXPECT_EQ(c.assets.serve("response.html")->key, "/response.html");
  std::size_t stored = 0;
  std::size_t plain = 0;
  // stored adds up each entry's size in the table, while plain adds up the size of the bytes get
  // returns for the same key. The check below requires the stored total to be under half the plain
  // total.
  for (const auto& e : c.assets.entries()) {
    stored += e.size;
    plain += c.assets.get(e.key)->size();
  }
  EXPECT_LT(stored * 2, plain) << "compressed to less than half";
}

// The files the build ships: every file of ui/ but its vendor manifest,
// and the vendored npm files the manifest names, under their asset paths,
// each with its package's licence files beside it.
std::set<std::string> shipped_files() {
  // Walks ui/ recursively and keys each regular file by "/" plus its path relative to ui/.
  // generic_string keeps the separators as '/' on every platform.
  const auto ui = test::source_dir() / "ui";
  std::set<std::string> keys;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(ui)) {
    if (!entry.is_regular_file()) continue;
    const std::string rel = std::filesystem::relative(entry.path(), ui).generic_string();
    if (rel != "vendor.json") keys.insert("/" + rel);
  }
  // The manifest maps each asset path to a source path under the source directory. A manifest that
  // fails to parse, or is not an object, is reported and contributes no keys.
  const auto manifest = json::parse_strict(test::read_file(ui / "vendor.json"));
  EXPECT_TRUE(manifest && manifest->is_object());
  if (manifest) {
    for (const auto& [asset, source] : manifest->items()) {
      const std::string path = source.get<std::string>();
      EXPECT_TRUE(std::filesystem::exists(test::source_dir() / path))
          << source << " is missing: run scripts/setup";
      keys.insert("/" + asset);
      std::smatch package;
      // The regex captures the package directory: "node_modules/pkg/dist/a.js" yields
      // "node_modules/pkg", and a scoped "node_modules/@s/pkg/a.js" yields "node_modules/@s/pkg".
      // Any path outside node_modules is a failure.
      if (!std::regex_search(path, package, std::regex("^node_modules/(@[^/]+/)?[^/]+"))) {
        ADD_FAILURE() << path << " is not in an npm package";
        continue;
      }
      std::size_t licences = 0;
      for (const auto& file :
           std::filesystem::directory_iterator(test::source_dir() / package.str())) {
        const std::string name = file.path().filename().string();
        if (name.starts_with("LICENSE") || name.starts_with("LICENCE") ||
            name.starts_with("COPYING")) {
          // Each licence file is keyed after its asset: with asset "vendor/a.js" and a file named
          // LICENSE, the key is "/vendor/a.js.LICENSE".
          keys.insert("/" + asset + "." + name);
          ++licences;
        }
      }
      EXPECT_GT(licences, 0u) << path;
    }
  }
  return keys;
}

TEST(AppContext, TheAssetTableHoldsTheShippedFilesAndHashesEachScript) {
  const auto c = app::build_app_context();
  std::set<std::string> keys;
  std::vector<std::string> expected_hashes;
  for (const auto& e : c.assets.entries()) {
    keys.insert(std::string(e.key));
    const auto bytes = c.assets.get(e.key);
    ASSERT_TRUE(bytes) << e.key;
    // Expected hashes are computed in the order of the table's entries, for keys ending in ".js"
    // only.
    if (e.key.ends_with(".js")) expected_hashes.push_back(test::script_hash(*bytes));
  }
  EXPECT_EQ(keys, shipped_files());
  // The keys are gathered into a set, so set size equal to the entry count shows that no key
  // appears twice in the table.
  EXPECT_EQ(keys.size(), c.assets.entries().size()) << "one entry per key";
  const std::vector<std::string> hashes(c.assets.script_hashes().begin(),
                                        c.assets.script_hashes().end());
  // The comparison is between vectors, so script_hashes must list its hashes in the same order as
  // the script entries.
  EXPECT_EQ(hashes, expected_hashes);
  for (const auto& h : hashes) EXPECT_EQ(h.size(), 53u) << h;
}

// Every script, style sheet and image a built-in page names by a relative
// path is in the table: a missing one would be served the index page.
TEST(AppContext, EveryFileAPageLoadsIsBuiltIn) {
  const auto c = app::build_app_context();
  // The regex matches script, link and img tags and captures a double-quoted src or href value.
  // Values containing '#', '?' or ':' do not match, so links with a scheme, query or fragment are
  // not checked.
  const std::regex reference(R"re(<(?:script|link|img)\b[^>]*\b(?:src|href)="([^"#?:]+)")re");
  std::size_t checked = 0;
  for (const auto& e : c.assets.entries()) {
    if (!e.key.ends_with(".html")) continue;
    const std::string page = *c.assets.get(e.key);
    // dir is the page's key up to and including its last '/': "/index.html" gives "/".
    const std::string dir = std::string(e.key.substr(0, e.key.rfind('/') + 1));
    for (auto it = std::sregex_iterator(page.begin(), page.end(), reference);
         it != std::sregex_iterator(); ++it) {
      const std::string path = (*it)[1].str();
      // A path starting with '/' is used as the key as it is; any other path is appended to the
      // page's directory.
      const std::string key = path.starts_with("/") ? path : dir + path;
      EXPECT_TRUE(c.assets.get(key).has_value()) << e.key << " loads " << path;
      ++checked;
    }
  }
  // Requiring at least one checked reference ensures the regex still finds something in the pages.
  EXPECT_GT(checked, 0u);
}

TEST(AppContext, AConfigurationThatDoesNotReadFailsTheBuild) {
  const std::string good(app::builtin_config());
  // Replaces the first occurrence of from in the built-in text. If from is absent, find gives npos
  // and replace throws, which makes this whole test fail.
  auto replaced = [&](const std::string& from, const std::string& to) {
    std::string s = good;
    s.replace(s.find(from), from.size(), to);
    return s;
  };
  // The five failing texts are unclosed JSON, a repeated "version" key, a version given as a
  // number, a package version with two parts instead of three, and a window with no label.
  const std::string bad[] = {
      "{",
      replaced("\"version\": \"1.10.0\",", "\"version\": \"1.10.0\", \"version\": \"2\","),
      replaced("\"version\": \"1.10.0\"", "\"version\": 1"),
      replaced("\"1.10.0\",\n    \"authors\"", "\"1.10\",\n    \"authors\""),
      replaced("\"label\": \"main\",", ""),
  };
  for (const auto& text : bad) EXPECT_ANY_THROW(app::build_app_context_from(text));
  // The unedited text must build, so each failure above comes from its own edit.
  EXPECT_NO_THROW(app::build_app_context_from(good));
}

TEST(AppContextDeathTest, AFailedBuildEndsTheProcessWithCode101) {
  // EXPECT_EXIT runs the lambda in a child process. A build that throws on the large stack must
  // end that process with status 101 and write a message matching the text given.
  EXPECT_EXIT(app::build_on_large_stack([] { return app::build_app_context_from("{"); }),
              ::testing::ExitedWithCode(101), "creating the application context panicked");
}

}  // namespace
