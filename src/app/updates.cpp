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

json::Ordered update_json(const updater::Update& update) {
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

// The version an operation is for; check takes none.
Result<std::string> version_arg(json::Ordered& args) {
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

Updates::Updates(updater::Settings settings)
    : updater_(std::make_shared<updater::Updater>(
          std::move(settings), [progress = progress_](const updater::Progress& p) {
            std::shared_ptr<EventSink> events;
            {
              std::lock_guard lock(progress->mutex);
              events = progress->events;
            }
            if (events) events->emit(kProgressEvent, progress_json(p));
          })) {}

bool Updates::waiting_for_restart() const {
  return updater_->installed_version().has_value();
}

shell::OperationHandler Updates::operations() {
  return [u = updater_, progress = progress_](shell::Shell& app, const std::string& op,
                                              json::Ordered& args, shell::Responder responder) {
    static const std::set<std::string> known = {"updater.check", "updater.download",
                                                "updater.install", "updater.download_and_install"};
    if (!known.contains(op)) {
      responder.reject(fmt::format("Shell operation {} is not supported", op));
      return;
    }
    std::string version;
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
                   const Status done = op == "updater.download"  ? u->download(version)
                                       : op == "updater.install" ? u->install(version)
                                                                 : u->download_and_install(version);
                   if (!done) return r.reject(done.error());
                   r.resolve(json::Ordered());
                 } catch (const std::exception& e) {
                   QLOG_ERROR(kTarget, "Shell operation {} panicked: {}", op, e.what());
                   r.reject("Internal error");
                 }
               });
  };
}

}  // namespace quorl::app
