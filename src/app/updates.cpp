/*
 * Builds the updater's JSON for the pages, answers the page operations and runs the background
 * check. The constructor gives the updater a progress callback that reads the sink operations()
 * sets, each under the Progress mutex. The background check lives in a shared Schedule: start
 * creates its timer once, arm re-arms it at fixed times, each round posts run_check to the network
 * pool, and publish stores a state and emits it only when it changed. The timer callback holds the
 * Schedule weakly, and the destructor cancels the timer, which ends the rounds.
 */
#include "app/updates.hpp"

#include <exception>
#include <set>
#include <string>
#include <utility>

#include <asio/post.hpp>

#include "core/log.hpp"
#include "runtime/runtime.hpp"

namespace quorl::app {
namespace {

constexpr const char* kTarget = "quorl::updater";
constexpr const char* kProgressEvent = "updater-progress";
constexpr const char* kStateEvent = "updater-state";

json::Ordered update_json(const updater::Update& update) {
  // Absent texts become JSON null, so every payload has all four keys.
  const auto or_null = [](const std::optional<std::string>& v) {
    return v ? json::Ordered(*v) : json::Ordered();
  };
  json::Ordered j = json::Ordered::object();
  j["version"] = update.version;
  j["currentVersion"] = update.current_version;
  j["notes"] = or_null(update.notes);
  j["pubDate"] = or_null(update.pub_date);
  return j;
}

json::Ordered progress_json(const updater::Progress& p) {
  json::Ordered payload = json::Ordered::object();
  payload["version"] = p.version;
  json::Ordered data;
  // Started carries contentLength (null when unknown), Progress the chunk length (0 when unknown);
  // Finished leaves data a default, empty value.
  switch (p.kind) {
    case updater::Progress::Kind::Started:
      payload["event"] = "Started";
      data = json::Ordered::object();
      data["contentLength"] = p.length ? json::Ordered(*p.length) : json::Ordered();
      break;
    case updater::Progress::Kind::Progress:
      payload["event"] = "Progress";
      data = json::Ordered::object();
      data["chunkLength"] = p.length.value_or(0);
      break;
    case updater::Progress::Kind::Finished:
      payload["event"] = "Finished";
      break;
  }
  payload["data"] = std::move(data);
  return payload;
}

json::Ordered state_json(const char* status, const updater::Update* update = nullptr,
                         const std::string* error = nullptr) {
  json::Ordered j = json::Ordered::object();
  // A placeholder: publish replaces it with the stored generation before comparing.
  j["generation"] = 0;
  j["status"] = status;
  j["update"] = update != nullptr ? update_json(*update) : json::Ordered();
  j["error"] = error != nullptr ? json::Ordered(*error) : json::Ordered();
  return j;
}

// The version an operation is for; check and last take none.
Result<std::string> version_arg(json::Ordered& args) {
  // Args that are not an object, and a missing or non-text version, give the same error.
  if (auto record = json::ArgsRecord::object(args)) {
    if (auto value = record->text("version")) return value;
  }
  return fail("`version` must be a text");
}

}  // namespace

updater::Settings update_settings(const shell::AppContext& context) {
  updater::Settings settings;
  settings.endpoints = updater::endpoints_in_effect(context.update_source.endpoints);
  settings.public_key = context.update_source.public_key;
  settings.current_version = context.version;
  return settings;
}

Updates::Updates(updater::Settings settings, UpdateTimings timings)
    : updater_(
          std::make_shared<updater::Updater>(std::move(settings),
                                             [progress = progress_](const updater::Progress& p) {
                                               std::shared_ptr<EventSink> events;
                                               {
                                                 // The sink is copied under the lock and used outside
                                                 // it, so a slow emit never blocks operations()
                                                 // setting a new one.
                                                 std::lock_guard lock(progress->mutex);
                                                 events = progress->events;
                                               }
                                               if (events)
                                                 events->emit(kProgressEvent, progress_json(p));
                                             })),
      timings_(timings) {
  schedule_->state = state_json("unchecked");
}

Updates::~Updates() {
  // The pending wait then runs with an error and stops re-arming; a check already on the pool runs
  // to its end.
  std::lock_guard lock(schedule_->mutex);
  if (schedule_->timer) schedule_->timer->cancel();
}

void Updates::follow(std::shared_ptr<EventSink> events) {
  start(schedule_, updater_, timings_, std::move(events));
}

void Updates::start(const std::shared_ptr<Schedule>& schedule,
                    const std::shared_ptr<updater::Updater>& updater, UpdateTimings timings,
                    std::shared_ptr<EventSink> events) {
  {
    std::lock_guard lock(schedule->mutex);
    schedule->events = std::move(events);
    // The sink is replaced on every call, but the timer is made only once: later calls just
    // redirect the outcomes.
    if (schedule->timer) return;
    schedule->timer.emplace(runtime::Runtime::global().executor());
  }
  arm(schedule, updater, std::chrono::steady_clock::now() + timings.first, timings.every);
}

bool Updates::waiting_for_restart() const {
  return updater_->installed_version().has_value();
}

json::Ordered Updates::last() const {
  std::lock_guard lock(schedule_->mutex);
  return schedule_->state;
}

// Each round starts `every` after the one before, however long a check and
// its download took; a round that finds the last check still running lets
// it be.
void Updates::arm(const std::shared_ptr<Schedule>& schedule,
                  const std::shared_ptr<updater::Updater>& updater,
                  std::chrono::steady_clock::time_point at, std::chrono::milliseconds every) {
  std::lock_guard armed(schedule->mutex);
  schedule->timer->expires_at(at);
  schedule->timer->async_wait(
      [weak = std::weak_ptr<Schedule>(schedule), updater, at, every](const std::error_code& ec) {
        // An error, as after the destructor's cancel, ends the chain without re-arming.
        if (ec) return;
        const auto s = weak.lock();
        if (!s) return;
        bool start = false;
        {
          std::lock_guard lock(s->mutex);
          // A tick that finds a round still running skips this one but still re-arms below, so two
          // checks never overlap.
          start = !s->checking;
          s->checking = true;
        }
        if (start) {
          asio::post(runtime::Runtime::global().network_pool(), [s, updater] {
            try {
              run_check(*s, *updater);
            } catch (const std::exception& e) {
              QLOG_ERROR(kTarget, "The update check panicked: {}", e.what());
            }
            // Also reached after a check that threw a std::exception, so later rounds can start
            // again.
            std::lock_guard lock(s->mutex);
            s->checking = false;
          });
        }
        // Re-armed from the planned time, not now: with first 0 and every 4 h, rounds fall at 0, 4
        // h, 8 h even when a check took minutes; a time already past fires at once.
        arm(s, updater, at + every, every);
      });
}

void Updates::run_check(Schedule& schedule, updater::Updater& updater) {
  auto found = updater.check();
  if (!found) return publish(schedule, state_json("failed", nullptr, &found.error()));
  if (!*found) return publish(schedule, state_json("none"));
  const updater::Update& update = **found;
  // Found again after its installation: it still waits for the restart, and
  // the pages are not told of a second installation.
  if (updater.installed_version() == update.version) {
    return publish(schedule, state_json("ready", &update));
  }
  QLOG_INFO(kTarget, "Update available: v{}", update.version);
  // Published before the blocking install, so the pages see "installing" while it runs.
  publish(schedule, state_json("installing", &update));
  const Status installed = updater.download_and_install(update.version);
  if (!installed) {
    QLOG_WARN(kTarget, "Update installation failed: {}", installed.error());
    return publish(schedule, state_json("available", &update, &installed.error()));
  }
  publish(schedule, state_json("ready", &update));
}

void Updates::publish(Schedule& schedule, json::Ordered state) {
  std::shared_ptr<EventSink> events;
  {
    std::lock_guard lock(schedule.mutex);
    // Borrowing the stored generation makes the comparison one of status, update and error only:
    // "none" twice emits nothing and keeps its number.
    state["generation"] = schedule.state["generation"];
    if (state == schedule.state) return;
    // Each real change counts up: "unchecked" is 0, the first change 1.
    state["generation"] = ++schedule.generation;
    schedule.state = state;
    events = schedule.events;
  }
  if (events) events->emit(kStateEvent, state);
}

shell::OperationHandler Updates::operations() {
  return [schedule = schedule_, timings = timings_, u = updater_, progress = progress_](
             shell::Shell& app, const std::string& op, json::Ordered& args,
             shell::Responder responder) {
    static const std::set<std::string> known = {"updater.check", "updater.download",
                                                "updater.install", "updater.download_and_install",
                                                "updater.last"};
    if (!known.contains(op)) {
      responder.reject(fmt::format("Shell operation {} is not supported", op));
      return;
    }
    if (op == "updater.last") {
      // Starts the schedule on the first call; every call points later outcomes at the asking
      // shell.
      start(schedule, u, timings, app.event_sink());
      std::lock_guard lock(schedule->mutex);
      responder.resolve(schedule->state);
      return;
    }
    std::string version;
    // Only check takes no version; a missing one is rejected before anything is posted.
    if (op != "updater.check") {
      auto v = version_arg(args);
      if (!v) {
        responder.reject(v.error());
        return;
      }
      version = std::move(*v);
    }
    {
      std::lock_guard lock(progress->mutex);
      // Progress goes to the shell of the latest operation, even for a download another shell
      // started.
      progress->events = app.event_sink();
    }
    // Downloads block: the network pool runs them, and the responder answers
    // the page from there.
    asio::post(runtime::Runtime::global().network_pool(),
               [u, op, version = std::move(version), r = std::move(responder)]() mutable {
                 try {
                   if (op == "updater.check") {
                     auto found = u->check();
                     if (!found) return r.reject(found.error());
                     return r.resolve(*found ? update_json(**found) : json::Ordered());
                   }
                   // Whatever op is not download or install here can only be download_and_install,
                   // the last one left in known.
                   const Status done = op == "updater.download"  ? u->download(version)
                                       : op == "updater.install" ? u->install(version)
                                                                 : u->download_and_install(version);
                   if (!done) return r.reject(done.error());
                   r.resolve(json::Ordered());
                 } catch (const std::exception& e) {
                   QLOG_ERROR(kTarget, "Shell operation {} panicked: {}", op, e.what());
                   // The page gets a generic message; the details stay in the log.
                   r.reject("Internal error");
                 }
               });
  };
}

}  // namespace quorl::app
