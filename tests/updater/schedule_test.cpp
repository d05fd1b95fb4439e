// The program's background update check with no page at all: once the
// dashboard has asked for its outcome it runs round after round against a
// local HTTPS update source, installs what it finds, and tells the pages
// each outcome that differs from the last, and only those.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "app/updates.hpp"
#include "release_server.hpp"
#include "signing.hpp"
#include "test_support.hpp"
#include "updater/manifest.hpp"

namespace quorl::test {
namespace {

using namespace std::chrono_literals;

class BackgroundCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    key_ = make_key(dir_.path(), "release");
    write_file(program_, "old program");
    ::chmod(program_.c_str(), 0755);
    // The running program's gateway client, which an installation keeps.
    write_file(dir_ / "quorl-gateway-1.10.0.so", "old library");
    write_file(dir_ / "quorl.gz", gzip("new program"));
    write_file(dir_ / "gateway.gz", gzip("new library"));
    server_.set_gateway(
        "gateway.gz", read_file(dir_ / "gateway.gz"), [this](const std::string& version) {
          return base64(sign(key_, dir_ / "gateway.gz", updater::gateway_comment(version)));
        });
    signature_ = base64(sign(key_, dir_ / "quorl.gz", updater::release_comment("1.11.0")));
    url_ = server_.add_package("quorl.gz", read_file(dir_ / "quorl.gz"));
    cut_url_ = server_.add_package("cut.gz", read_file(dir_ / "quorl.gz"), true);
  }

  std::shared_ptr<app::Updates> make(app::UpdateTimings timings) {
    updater::Settings s;
    s.endpoints = {server_.url() + "/latest.json"};
    s.public_key = key_.public_base64();
    s.current_version = "1.10.0";
    s.program = program_;
    return std::make_shared<app::Updates>(std::move(s), timings);
  }

  // The states told so far.
  std::vector<json::Ordered> states() const {
    std::vector<json::Ordered> out;
    for (const auto& [name, payload] : events_->events()) {
      if (name == "updater-state") out.push_back(payload);
    }
    return out;
  }

  // Waits for a state told after the first `after` ones with this status.
  bool told(const std::string& status, std::size_t after) const {
    return wait_until([&] {
      const auto all = states();
      for (std::size_t i = after; i < all.size(); ++i) {
        if (all[i]["status"] == status) return true;
      }
      return false;
    });
  }

  TempDir dir_;
  ReleaseServer server_;
  ScopedEnv roots_{"SSL_CERT_FILE", server_.ca_file()};
  SigningKey key_;
  std::filesystem::path program_ = dir_ / "quorl";
  std::string signature_;
  std::string url_;
  std::string cut_url_;
  std::shared_ptr<EventRecorder> events_ = std::make_shared<EventRecorder>();
};

TEST_F(BackgroundCheck, RunsRoundAfterRoundWithoutAPageAndTellsEachNewOutcome) {
  server_.set_manifest("not a manifest");
  const auto updates = make({.first = 0ms, .every = 150ms});
  EXPECT_EQ(updates->last()["status"], "unchecked");
  updates->follow(events_);

  // Each step's manifest is read by a later round: nothing but the schedule
  // asks for it.
  const struct {
    std::string manifest;
    std::string status;
    const char* error;
  } steps[] = {
      {"not a manifest", "failed", "The update manifest is not valid: "},
      {server_.manifest("1.10.0", url_, signature_), "none", nullptr},
      {server_.manifest("1.11.0", cut_url_, signature_), "available",
       "The update 1.11.0 could not be downloaded: "},
      {server_.manifest("1.11.0", url_, signature_), "ready", nullptr},
  };
  for (const auto& step : steps) {
    const std::size_t before = states().size();
    server_.set_manifest(step.manifest);
    ASSERT_TRUE(told(step.status, before)) << step.status << ": " << states().back().dump();
    const json::Ordered state = states().back();
    EXPECT_EQ(state["status"], step.status);
    if (step.error != nullptr) {
      ASSERT_TRUE(state["error"].is_string()) << state.dump();
      EXPECT_EQ(state["error"].get<std::string>().rfind(step.error, 0), 0u) << state.dump();
    } else {
      EXPECT_TRUE(state["error"].is_null()) << state.dump();
    }
    if (step.status == "none" || step.status == "failed") {
      EXPECT_TRUE(state["update"].is_null()) << state.dump();
    } else {
      EXPECT_EQ(state["update"]["version"], "1.11.0") << state.dump();
    }
  }
  EXPECT_EQ(read_file(program_), "new program");

  // Later rounds find the installed release again: nothing is fetched and
  // nothing new is told, but the rounds go on.
  const auto told_before = states();
  const int manifests = server_.manifest_requests();
  ASSERT_TRUE(wait_until([&] { return server_.manifest_requests() >= manifests + 3; }));
  EXPECT_EQ(states(), told_before);
  EXPECT_EQ(server_.package_requests(), 2);

  // Each state told has a generation of its own, growing; the last one told
  // is what a page that opens now is given.
  for (std::size_t i = 1; i < told_before.size(); ++i) {
    EXPECT_GT(told_before[i]["generation"], told_before[i - 1]["generation"]);
    EXPECT_NE(told_before[i]["status"], told_before[i - 1]["status"]);
  }
  EXPECT_EQ(updates->last(), told_before.back());
  // A second page following does not start a second schedule.
  updates->follow(events_);
  const int now = server_.manifest_requests();
  ASSERT_TRUE(wait_until([&] { return server_.manifest_requests() >= now + 2; }));
  EXPECT_TRUE(updates->waiting_for_restart());
}

TEST_F(BackgroundCheck, NothingIsCheckedBeforeTheDashboardAsks) {
  server_.set_manifest(server_.manifest("1.10.0", url_, signature_));
  // A schedule made and never followed checks nothing, while a followed one
  // beside it has gone through rounds of its own.
  const auto idle = make({.first = 0ms, .every = 50ms});
  const auto followed = make({.first = 0ms, .every = 50ms});
  followed->follow(events_);
  ASSERT_TRUE(wait_until([&] { return server_.manifest_requests() >= 3; }));
  EXPECT_EQ(idle->last()["status"], "unchecked");
  EXPECT_EQ(followed->last()["status"], "none");
}

}  // namespace
}  // namespace quorl::test
