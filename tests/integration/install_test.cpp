// The installed program: `cmake --install --strip` into a prefix whose path
// holds the characters a desktop entry must quote, the files it puts there,
// the desktop entry and the AppStream metainfo as the desktop's own tools
// read them, and the program started from that entry with gtk-launch, as a
// desktop's menu starts it, and ended by the entry's Quit action.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gio/gdesktopappinfo.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <memory>
#include <set>
#include <string>

#include "app/autostart.hpp"
#include "core/json.hpp"
#include "core/proc.hpp"
#include "program.hpp"
#include "shell_pump.hpp"
#include "test_support.hpp"
#include "x11_windows.hpp"

namespace quorl::test {
namespace {

using namespace std::chrono_literals;

// The main window, whose title follows its page.
const WindowKey kDashboard = WindowKey::labelled("main");

std::string identifier() {
  const auto config = json::parse_strict(read_file(source_dir() / "config/quorl.json"));
  return config ? config->value("identifier", std::string()) : std::string();
}

std::string version() {
  const auto config = json::parse_strict(read_file(source_dir() / "config/quorl.json"));
  return config ? config->value("version", std::string()) : std::string();
}

proc::Outcome run(const std::vector<std::string>& argv,
                  std::vector<std::pair<std::string, std::string>> env = {}) {
  proc::Options options;
  options.capture_stdout = true;
  options.capture_stderr = true;
  options.timeout = 120s;
  options.env = std::move(env);
  auto outcome = proc::run(argv, options);
  return outcome ? *outcome : proc::Outcome{};
}

// The value of a key of the entry's [Desktop Entry] group, as written.
std::optional<std::string> entry_value(const std::string& entry, const std::string& key) {
  const auto at = entry.find("\n" + key + "=");
  if (at == std::string::npos) return std::nullopt;
  const auto from = at + key.size() + 2;
  return entry.substr(from, entry.find('\n', from) - from);
}

// A PNG's width and height, from its header.
std::pair<std::uint32_t, std::uint32_t> png_size(const std::filesystem::path& file) {
  const std::string bytes = read_file(file);
  if (bytes.size() < 24 || bytes.compare(1, 3, "PNG") != 0) return {0, 0};
  const auto word = [&](std::size_t at) {
    std::uint32_t v = 0;
    for (std::size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(bytes[at + i]);
    return v;
  };
  return {word(16), word(20)};
}

class InstalledProgram : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    become_subreaper();
    root_ = std::make_unique<TempDir>();
    // Quotes, a dollar, a back quote and a space: each must survive the
    // Exec line's quoting. (CMake reads a backslash in a prefix as a folder
    // separator, and GLib finds no program whose path holds a "%".)
    prefix_ = root_->path() / "it's \"odd\" $HOME `x`" / "prefix";
    install_ =
        run({"cmake", "--install", binary_dir().string(), "--prefix", prefix_.string(), "--strip"});
  }
  static void TearDownTestSuite() { root_.reset(); }

  void SetUp() override {
    ASSERT_TRUE(install_.success()) << install_.out << install_.err;
    ASSERT_FALSE(identifier().empty());
  }

  static std::filesystem::path entry_file() {
    return prefix_ / "share/applications" / (identifier() + ".desktop");
  }

  static inline std::unique_ptr<TempDir> root_;
  static inline std::filesystem::path prefix_;
  static inline proc::Outcome install_;
};

TEST_F(InstalledProgram, PutsTheProgramItsDesktopEntryAndItsIconsAndNothingElse) {
  std::set<std::string> files;
  for (const auto& e : std::filesystem::recursive_directory_iterator(prefix_)) {
    if (!e.is_directory()) files.insert(std::filesystem::relative(e.path(), prefix_).string());
  }
  const std::string id = identifier();
  EXPECT_EQ(files, (std::set<std::string>{"bin/quorl", "share/applications/" + id + ".desktop",
                                          "share/metainfo/" + id + ".metainfo.xml",
                                          "share/icons/hicolor/32x32/apps/" + id + ".png",
                                          "share/icons/hicolor/48x48/apps/" + id + ".png",
                                          "share/icons/hicolor/128x128/apps/" + id + ".png",
                                          "share/icons/hicolor/256x256/apps/" + id + ".png",
                                          "share/icons/hicolor/scalable/apps/" + id + ".svg",
                                          "share/man/man1/quorl.1", "share/quorl/installed-files",
                                          "lib/quorl/quorl-gateway-" + version() + ".so"}));
  EXPECT_EQ(::access((prefix_ / "bin/quorl").c_str(), X_OK), 0);
  // Stripped: no debugging information in the installed program.
  const auto sections = run({"readelf", "-S", "-W", (prefix_ / "bin/quorl").string()});
  EXPECT_TRUE(sections.success()) << sections.err;
  EXPECT_EQ(sections.out.find(".debug_info"), std::string::npos);
  const auto library = run(
      {"readelf", "-S", "-W", (prefix_ / "lib/quorl" / ("quorl-gateway-" + version() + ".so"))});
  EXPECT_TRUE(library.success()) << library.err;
  EXPECT_EQ(library.out.find(".debug_info"), std::string::npos);
  for (const std::uint32_t size : {32u, 48u, 128u, 256u}) {
    const auto name = std::to_string(size) + "x" + std::to_string(size);
    EXPECT_EQ(png_size(prefix_ / "share/icons/hicolor" / name / "apps" / (id + ".png")),
              std::pair(size, size))
        << name;
  }
  // The scalable icon is an SVG image that GdkPixbuf (as desktops do) draws
  // at any size.
  g_autoptr(GError) error = nullptr;
  g_autoptr(GdkPixbuf) drawn = gdk_pixbuf_new_from_file_at_size(
      (prefix_ / "share/icons/hicolor/scalable/apps" / (id + ".svg")).c_str(), 64, 64, &error);
  ASSERT_NE(drawn, nullptr) << error->message;
  EXPECT_EQ(gdk_pixbuf_get_width(drawn), 64);
}

// The metainfo, with the desktop entry it names, as software centres and
// packagers' tools read them.
TEST_F(InstalledProgram, TheMetainfoIsValidAndNamesTheEntryAndThisVersion) {
  const auto validated = run({"appstreamcli", "validate-tree", "--no-net", prefix_.string()});
  EXPECT_TRUE(validated.success()) << validated.out << validated.err;
  const std::string metainfo =
      read_file(prefix_ / "share/metainfo" / (identifier() + ".metainfo.xml"));
  EXPECT_NE(metainfo.find("<id>" + identifier() + "</id>"), std::string::npos);
  EXPECT_NE(metainfo.find("<launchable type=\"desktop-id\">" + identifier() + ".desktop<"),
            std::string::npos);
  const auto config = json::parse_strict(read_file(source_dir() / "config/quorl.json"));
  ASSERT_TRUE(config);
  EXPECT_NE(metainfo.find("<release version=\"" + config->value("version", std::string()) + "\""),
            std::string::npos);
}

TEST_F(InstalledProgram, TheDesktopEntryIsValidAndIsTheOneStartOnLoginWrites) {
  const auto validated = run({"desktop-file-validate", entry_file().string()});
  EXPECT_TRUE(validated.success()) << validated.out << validated.err;
  EXPECT_EQ(validated.out + validated.err, "");

  const std::string entry = read_file(entry_file());
  const auto config = json::parse_strict(read_file(source_dir() / "config/quorl.json"));
  ASSERT_TRUE(config);
  EXPECT_EQ(entry_value(entry, "Name"), config->value("product_name", std::string()));
  EXPECT_EQ(entry_value(entry, "Comment"), (*config)["package"].value("description", ""));
  EXPECT_EQ(entry_value(entry, "Icon"), identifier());
  EXPECT_EQ(entry_value(entry, "StartupWMClass"), identifier());
  EXPECT_TRUE(entry_value(entry, "Categories"));
  // KWin lists its windows to the program whose entry's Exec names it and
  // asks for the list.
  EXPECT_EQ(entry_value(entry, "X-KDE-Wayland-Interfaces"), "org_kde_plasma_window_management");

  // The same text, its Exec line quoted alike for this odd path.
  const auto autostart = app::autostart::desktop_entry(prefix_ / "bin/quorl");
  ASSERT_TRUE(autostart) << autostart.error();
  EXPECT_EQ(entry, *autostart);
}

TEST_F(InstalledProgram, StartsFromItsDesktopEntryWithWindowsOfItsWmClass) {
  if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "needs the desktop harness";
  TempDir home;
  const std::string share = (prefix_ / "share").string();
  // gtk-launch finds the entry where a desktop finds it, and hands the
  // program its own environment.
  auto launcher = std::make_unique<Program>(
      Program::Options{"http://127.0.0.1:1/",
                       home.path() / "data",
                       {{"XDG_DATA_DIRS", share + ":/usr/local/share:/usr/share"},
                        {"QUORL_IDENTITY_URL", "http://127.0.0.1:1/"},
                        {"QUORL_TOKEN_URL", "http://127.0.0.1:1/"}},
                       identifier(),
                       {"gtk-launch"}});
  ASSERT_TRUE(launcher->wait_for_log("Quorl Desktop starting")) << launcher->stderr_text();

  // gtk-launch has ended once the program it started is this process's.
  const auto installed = prefix_ / "bin/quorl";
  int program = -1;
  ASSERT_TRUE(wait_until([&] {
    for (const int pid : child_pids(::getpid())) {
      std::error_code ec;
      const auto exe = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
      if (!ec && exe == installed) program = pid;
    }
    return program > 0;
  })) << launcher->log();
  EXPECT_TRUE(wait_until([] { return window_viewable(kDashboard); })) << launcher->log();
  // The installed program finds its gateway client in the installed layout
  // and opens it a little after its first window.
  EXPECT_TRUE(launcher->wait_for_log("Gateway client loaded")) << launcher->log();
  EXPECT_EQ(launcher->stop(), 0) << "gtk-launch";

  EXPECT_EQ(window_class(kDashboard), std::pair(identifier(), identifier()));

  // The entry's Quit action, as a desktop's menu (or dock) offers it where
  // no tray shows the icon: another launch that ends this one.
  g_autoptr(GDesktopAppInfo) entry = g_desktop_app_info_new_from_filename(entry_file().c_str());
  ASSERT_NE(entry, nullptr);
  const gchar* const* actions = g_desktop_app_info_list_actions(entry);
  ASSERT_TRUE(actions != nullptr && actions[0] != nullptr && std::string(actions[0]) == "quit");
  EXPECT_EQ(std::string(g_desktop_app_info_get_action_name(entry, "quit")), "Quit Quorl");
  g_desktop_app_info_launch_action(entry, "quit", nullptr);
  int status = -1;
  EXPECT_TRUE(wait_until([&] { return ::waitpid(program, &status, WNOHANG) == program; }));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_TRUE(Program::wait_for_orphans());
}

}  // namespace
}  // namespace quorl::test
