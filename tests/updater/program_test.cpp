// Updates in the real program: a copy of the program (built with the tests'
// own update key) in a folder of its own, a local HTTPS update source with
// the tests' certificate authority, and the program's own page asking for
// the check, the installation and the relaunch through `appShell`, driven
// over WebKit's remote inspector.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "core/paths.hpp"
#include "core/proc.hpp"
#include "inspector.hpp"
#include "program.hpp"
#include "quorl/build_config.hpp"
#include "release_server.hpp"
#include "signing.hpp"
#include "test_support.hpp"
#include "updater/manifest.hpp"

namespace quorl::test {
namespace {

using namespace std::chrono_literals;

SigningKey release_key() {
  const std::filesystem::path dir = QUORL_TEST_RELEASE_KEY_DIR;
  return {dir / "release.pub", dir / "release.key"};
}

std::string exe_of(pid_t pid) {
  std::error_code ec;
  return std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec).string();
}

ino_t inode_of(const std::filesystem::path& file) {
  struct stat st {};
  return ::stat(file.c_str(), &st) == 0 ? st.st_ino : 0;
}

constexpr const char* kStartLine = "Quorl Desktop starting";
// The test program's gateway client, of its own version.
const std::string kLibrary = paths::gateway_library_name(build::kVersion);

// The page checks for an update and installs what it finds, following the
// progress; the version and the kinds of progress event, or null when there
// is no update.
constexpr const char* kCheckAndInstall = R"(appShell.updater.check().then(async (u) => {
  if (!u) return null;
  const events = [];
  await u.downloadAndInstall((e) => events.push(e.event));
  return {version: u.version, events: [...new Set(events)]};
}))";

class UpdateInTheProgram : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { become_subreaper(); }

  void SetUp() override {
    if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "needs the desktop harness";
    std::filesystem::create_directories(install_);
    std::filesystem::copy_file(QUORL_TEST_PROGRAM, program_);
    std::filesystem::permissions(program_, std::filesystem::perms(0755));
    // Its gateway client beside it, where a program kept in one folder
    // finds it.
    std::filesystem::copy_file(QUORL_TEST_GATEWAY_LIBRARY, install_ / kLibrary);
    const Release& release = the_release();
    original_ = release.original;
    new_program_ = release.program;
    package_ = release.package;
    write_file(dir_ / "quorl.gz", package_);
    signature_ = base64(sign(release_key(), dir_ / "quorl.gz", updater::release_comment("1.11.0")));
    write_file(dir_ / "gateway.gz", gzip("the gateway client of 1.11.0"));
    server_.set_gateway(
        "gateway.gz", read_file(dir_ / "gateway.gz"), [this](const std::string& version) {
          return base64(
              sign(release_key(), dir_ / "gateway.gz", updater::gateway_comment(version)));
        });
    url_ = server_.add_package("quorl.gz", package_);
    server_.set_manifest(server_.manifest("1.11.0", url_, signature_));
  }

  void TearDown() override {
    page_.reset();
    if (program_run_) {
      EXPECT_EQ(program_run_->stop(), 0) << program_run_->stderr_text();
      program_run_.reset();
      EXPECT_TRUE(Program::wait_for_orphans());
    }
    std::error_code ec;
    std::filesystem::permissions(install_, std::filesystem::perms(0755), ec);
  }

  void start(std::vector<std::string> wrapper = {}) {
    port_ = free_local_port();
    Program::Options options;
    options.gateway_url = "http://127.0.0.1:9";
    options.data_home = dir_ / "data";
    options.binary = program_;
    options.wrapper = std::move(wrapper);
    options.env = {{"QUORL_UPDATE_URL", server_.url()},
                   {"SSL_CERT_FILE", server_.ca_file()},
                   {"WEBKIT_INSPECTOR_HTTP_SERVER", "127.0.0.1:" + std::to_string(port_)}};
    program_run_ = std::make_unique<Program>(options);
    ASSERT_TRUE(program_run_->wait_for_log(kStartLine)) << program_run_->stderr_text();
    connect();
  }

  void connect() {
    auto page = PageInspector::connect(port_, "welcome.html");
    ASSERT_TRUE(page) << page.error() << "\n" << program_run_->stderr_text();
    page_ = std::move(*page);
  }

  Result<json::Json> in_page(const std::string& expression) { return page_->evaluate(expression); }

  // The main window leaves the welcome page for the dashboard's section,
  // followed by the same inspector.
  void open_dashboard(const std::string& route) {
    const std::string page = "app.html#" + route;
    ASSERT_TRUE(page_->run_until_listed("location.replace('" + page + "')", port_, page))
        << program_run_->stderr_text();
  }

  // Waits in the page until the condition holds; false when it does not.
  bool in_page_until(const std::string& condition) {
    const auto held = in_page("new Promise((done) => { const look = () => (" + condition +
                              ") ? done(true) : setTimeout(look, 20); look(); })");
    return held && *held == true;
  }

  std::string text_of(const std::string& id) {
    const auto text = in_page("document.getElementById('" + id + "').textContent");
    return text && text->is_string() ? text->get<std::string>() : "(no text)";
  }

  struct Release {
    std::string original;
    std::string program;
    std::string package;
  };
  // Made once for all the tests: the program with its debug information is
  // about 100 MB, and packing it for each test took most of their time on a
  // busy machine.
  static const Release& the_release() {
    static const Release release = [] {
      Release r;
      r.original = read_file(QUORL_TEST_PROGRAM);
      // Bytes after the end of an ELF file change nothing in how it runs,
      // and make the new program tell itself apart from the old one.
      r.program = r.original + "\nquorl test release 1.11.0\n";
      r.package = gzip(r.program);
      return r;
    }();
    return release;
  }

  // The program's folder holds the old program alone.
  void expect_untouched(const std::string& why) {
    EXPECT_EQ(read_file(program_), original_) << why;
    EXPECT_EQ(names_in(install_), (std::vector<std::string>{"quorl", kLibrary})) << why;
  }

  TempDir dir_;
  ReleaseServer server_;
  std::filesystem::path install_ = dir_ / "Quorl";
  std::filesystem::path program_ = install_ / "quorl";
  std::string original_;
  std::string new_program_;
  std::string package_;
  std::string signature_;
  std::string url_;
  int port_ = 0;
  std::unique_ptr<Program> program_run_;
  std::unique_ptr<PageInspector> page_;
};

TEST_F(UpdateInTheProgram, ReleasesThatMustNotBeInstalledLeaveTheProgramAsItWas) {
  start();
  for (const char* version : {"1.10.0", "1.9.12"}) {
    server_.set_manifest(server_.manifest(version, url_, signature_));
    auto none = in_page(kCheckAndInstall);
    ASSERT_TRUE(none) << none.error();
    EXPECT_TRUE(none->is_null()) << version << ": " << none->dump();
  }
  EXPECT_EQ(server_.package_requests(), 0);

  write_file(dir_ / "other.gz", gzip("another program"));
  const SigningKey other_key = make_key(dir_.path(), "other");
  const struct {
    const char* name;
    std::string url;
    std::string signature;
    const char* error;
  } cases[] = {
      {"a bad signature", server_.add_package("other.gz", read_file(dir_ / "other.gz")), signature_,
       "The update 1.11.0 did not verify: its signature does not match"},
      {"another key", url_, base64(sign(other_key, dir_ / "quorl.gz")),
       "The update 1.11.0 did not verify: it was signed with another key (key id "},
      {"a truncated download", server_.add_package("cut.gz", package_, true), signature_,
       "The update 1.11.0 could not be downloaded: "},
  };
  for (const auto& c : cases) {
    server_.set_manifest(server_.manifest("1.11.0", c.url, c.signature));
    auto refused = in_page(kCheckAndInstall);
    ASSERT_FALSE(refused) << c.name << ": " << refused->dump();
    EXPECT_EQ(refused.error().rfind(c.error, 0), 0u) << c.name << ": " << refused.error();
    expect_untouched(c.name);
  }
  EXPECT_TRUE(
      program_run_->wait_for_log("Update failed: The update 1.11.0 could not be downloaded"));
}

TEST_F(UpdateInTheProgram, AProgramInAFolderItMayNotWriteIsLeftAsItWas) {
  std::vector<std::string> wrapper;
  std::string reason;
  if (::geteuid() == 0) {
    // Permissions do not stop root: the folder is made read-only in a mount
    // namespace of the program's own.
    wrapper = {"unshare",
               "--mount",
               "--propagation",
               "private",
               "--",
               "sh",
               "-c",
               "mount --bind -o ro \"$0\" \"$0\" && exec \"$1\"",
               install_.string()};
    reason = "Read-only file system";
  } else {
    std::filesystem::permissions(install_, std::filesystem::perms(0555));
    reason = "Permission denied";
  }
  start(wrapper);
  const std::string error = "The program's folder " + install_.string() +
                            " cannot be written: " + reason +
                            "; a Quorl installed by the system's package manager is updated by it";
  auto refused = in_page(kCheckAndInstall);
  ASSERT_FALSE(refused) << refused->dump();
  EXPECT_EQ(refused.error(), error);

  // Your Quorl's "Check for Updates" says so.
  open_dashboard("settings");
  // The section has come and its hook has run (it shows the version): the
  // button answers.
  ASSERT_TRUE(in_page_until("document.getElementById('app-version')?.textContent === '1.10.0'"));
  ASSERT_TRUE(in_page("document.getElementById('check-update-btn').click()"));
  EXPECT_TRUE(
      in_page_until("document.getElementById('update-status').textContent"
                    ".startsWith('Update failed: ')"));
  EXPECT_EQ(text_of("update-status"), "Update failed: " + error);
  EXPECT_EQ(server_.package_requests(), 0);
  expect_untouched("read-only");
}

// The dashboard runs no check of its own: the program checks as it opens
// and installs what it finds, and the page shows the outcome.
TEST_F(UpdateInTheProgram, TheProgramsOwnCheckInstallsTheReleaseAndTheDashboardOffersTheRestart) {
  start();
  EXPECT_EQ(server_.manifest_requests(), 0);
  open_dashboard("home");
  ASSERT_TRUE(in_page_until("!document.getElementById('update-widget').hidden"))
      << program_run_->log();
  EXPECT_EQ(text_of("update-widget-label"), "v1.11.0 ready");
  EXPECT_EQ(read_file(program_), new_program_);
  EXPECT_EQ(server_.manifest_requests(), 1);
  EXPECT_EQ(server_.package_requests(), 1);
  EXPECT_TRUE(program_run_->wait_for_log("Update available: v1.11.0"));
  // A page that opens later is given the same outcome at once.
  auto state = in_page("appShell.__op('updater.last')");
  ASSERT_TRUE(state) << state.error();
  EXPECT_EQ((*state)["status"], "ready") << state->dump();
  EXPECT_EQ((*state)["update"]["version"], "1.11.0") << state->dump();
  EXPECT_EQ(server_.manifest_requests(), 1);
}

TEST_F(UpdateInTheProgram, TwoInstallsAtOnceThenTheRelaunchStartsTheNewProgram) {
  start();
  // The first follows the download; both settle once it is installed.
  auto both = in_page(R"(appShell.updater.check().then(async (u) => {
    const events = [];
    const [a, b] = await Promise.all([u.downloadAndInstall((e) => events.push(e)),
                                      u.downloadAndInstall()]);
    return {version: u.version, a, b, events};
  }))");
  ASSERT_TRUE(both) << both.error();
  EXPECT_EQ((*both)["version"], "1.11.0");
  EXPECT_TRUE((*both)["a"].is_null());
  EXPECT_TRUE((*both)["b"].is_null());
  EXPECT_EQ(server_.package_requests(), 1);
  // Started with the package's length, its pieces, Finished.
  const auto& events = (*both)["events"];
  ASSERT_GE(events.size(), 3u) << events.dump();
  EXPECT_EQ(events.front(), json::Json::parse(R"({"event":"Started","data":{"contentLength":)" +
                                              std::to_string(package_.size()) + "}}"));
  EXPECT_EQ(events.back(), json::Json::parse(R"({"event":"Finished"})"));
  std::uint64_t received = 0;
  for (std::size_t i = 1; i + 1 < events.size(); ++i) {
    ASSERT_EQ(events[i].value("event", ""), "Progress") << events.dump();
    received += events[i]["data"].value("chunkLength", std::uint64_t{0});
  }
  EXPECT_EQ(received, package_.size());
  EXPECT_EQ(read_file(program_), new_program_);
  EXPECT_EQ(names_in(install_),
            (std::vector<std::string>{"quorl", kLibrary, "quorl-gateway-1.11.0.so"}));
  EXPECT_EQ(read_file(install_ / "quorl-gateway-1.11.0.so"), "the gateway client of 1.11.0");
  EXPECT_TRUE(program_run_->wait_for_log("Update 1.11.0 installed as " + program_.string()));

  // The next check (the dashboard's runs every four hours) finds the same
  // release: it is installed already and waits for the restart.
  auto again = in_page(kCheckAndInstall);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ((*again)["version"], "1.11.0");
  EXPECT_EQ(server_.package_requests(), 1);
  // So does the program's background check, which starts as the dashboard
  // opens; the dashboard then offers the restart.
  open_dashboard("home");
  ASSERT_TRUE(in_page_until("!document.getElementById('update-widget').hidden"));
  EXPECT_EQ(text_of("update-widget-label"), "v1.11.0 ready");
  EXPECT_EQ(server_.package_requests(), 1);

  // The running program is the old file, which the update replaced.
  const pid_t pid = program_run_->pid();
  EXPECT_EQ(exe_of(pid), program_.string() + " (deleted)");
  const ino_t installed = inode_of(program_);
  // The widget's Restart: the page goes with the program.
  ASSERT_TRUE(page_->run_to_the_end("document.getElementById('update-restart-btn').click()"));
  page_.reset();
  // The same process now runs the new file, and has started afresh: its
  // log holds the start lines and nothing of the run before.
  ASSERT_TRUE(wait_until(
      [&] {
        const std::string log = program_run_->log();
        return exe_of(pid) == program_.string() &&
               inode_of("/proc/" + std::to_string(pid) + "/exe") == installed &&
               log.find(kStartLine) != std::string::npos &&
               log.find("Update 1.11.0") == std::string::npos;
      },
      60s))
      << exe_of(pid) << "\n"
      << program_run_->log() << program_run_->stderr_text();
  // Its page works, and it kept the application's bus name: a second
  // launch hands over to it.
  connect();
  auto version = in_page("appShell.app.getVersion()");
  ASSERT_TRUE(version) << version.error();
  EXPECT_EQ(*version, "1.10.0");
  proc::Options second;
  second.timeout = 30s;
  second.env = {{"WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS", "1"}};
  const auto handed_over = proc::run({program_.string()}, second);
  ASSERT_TRUE(handed_over) << handed_over.error();
  EXPECT_TRUE(handed_over->success()) << handed_over->exit_code;
  EXPECT_NE(program_run_->log().find(kStartLine), std::string::npos);
}

}  // namespace
}  // namespace quorl::test
