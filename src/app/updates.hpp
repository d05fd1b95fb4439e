#pragma once
// The updater's page operations, which the program adds to the shell's own:
// "updater.check", "updater.download", "updater.install" and
// "updater.download_and_install", called by the shell's page script
// (appShell.updater). Each runs on the network pool and answers the page
// from there; while a download runs, its steps reach the pages as the
// events "updater-progress" {version, event: "Started"|"Progress"|
// "Finished", data}.
//
// The background check is the program's, not a page's: a hidden dashboard
// is let go to save memory, and the check must go on without it. It starts
// when the dashboard first asks for its outcome ("updater.last", the main
// window's alone), runs again every four hours whether or not a page is
// there, and installs what it finds. Its outcome is kept here and reaches
// the pages as the event "updater-state" each time it changes:
// {generation, status, update, error}, the status being "unchecked",
// "none", "failed" (the check's error), "installing", "available" (found,
// its installation failed: the error) or "ready" (installed, waiting for a
// restart).
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <asio/steady_timer.hpp>

#include "core/events.hpp"
#include "shell/context.hpp"
#include "shell/shell.hpp"
#include "updater/updater.hpp"

namespace quorl::app {

// The updater's settings for this program: the context's update source (or
// QUORL_UPDATE_URL), its public key and the program's version.
updater::Settings update_settings(const shell::AppContext& context);

// When the background check runs: the first one this long after the
// dashboard first asks, then one every `every`.
struct UpdateTimings {
  std::chrono::milliseconds first{0};
  std::chrono::milliseconds every{std::chrono::hours(4)};
};

class Updates {
 public:
  explicit Updates(updater::Settings settings, UpdateTimings timings = {});
  ~Updates();
  Updates(const Updates&) = delete;
  Updates& operator=(const Updates&) = delete;

  // The handler of the shell's "updater" operations; the shell it is called
  // from gets the progress events.
  shell::OperationHandler operations();
  // An update installed by this process waits for the restart the
  // dashboard offers.
  bool waiting_for_restart() const;

  // Starts the background check unless it runs already; its outcomes go to
  // `events` from then on.
  void follow(std::shared_ptr<EventSink> events);
  // The outcome of the last background check, as the event carries it.
  json::Ordered last() const;

 private:
  struct Schedule {
    std::mutex mutex;
    std::shared_ptr<EventSink> events;
    std::optional<asio::steady_timer> timer;
    bool checking = false;
    std::uint64_t generation = 0;
    json::Ordered state;
  };
  static void start(const std::shared_ptr<Schedule>& schedule,
                    const std::shared_ptr<updater::Updater>& updater, UpdateTimings timings,
                    std::shared_ptr<EventSink> events);
  static void arm(const std::shared_ptr<Schedule>& schedule,
                  const std::shared_ptr<updater::Updater>& updater,
                  std::chrono::steady_clock::time_point at, std::chrono::milliseconds every);
  static void run_check(Schedule& schedule, updater::Updater& updater);
  static void publish(Schedule& schedule, json::Ordered state);

  // Where the progress goes: the shell the last operation came from.
  struct Progress {
    std::mutex mutex;
    std::shared_ptr<EventSink> events;
  };
  std::shared_ptr<Progress> progress_ = std::make_shared<Progress>();
  std::shared_ptr<updater::Updater> updater_;
  UpdateTimings timings_;
  std::shared_ptr<Schedule> schedule_ = std::make_shared<Schedule>();
};

}  // namespace quorl::app
