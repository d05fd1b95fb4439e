// The program's gateway link (app/gateway_link.hpp). The gRPC client is a
// private library of the program's own version (quorl-gateway-<version>.so
// in <libdir>/quorl, or beside the program in a build folder), opened when
// a session first needs it or a little after the first window, so that
// gRPC, protobuf and the libraries they link are not loaded before then.
#include <dlfcn.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <utility>

#include "app/gateway_link.hpp"
#include "core/log.hpp"
#include "core/paths.hpp"
#include "quorl/build_config.hpp"
#include "runtime/runtime.hpp"

namespace quorl::app {
namespace {

constexpr const char* kTarget = "quorl";
constexpr const char* kEntry = "quorl_gateway_link_new";
constexpr const char* kVersionEntry = "quorl_gateway_version";
using Entry = GatewayLink* (*)(const asio::any_io_executor*) noexcept;
using VersionEntry = const char* (*)() noexcept;

std::string dl_error() {
  const char* why = ::dlerror();
  return why != nullptr ? why : "unknown error";
}

Result<std::unique_ptr<GatewayLink>> open_module(const asio::any_io_executor& executor) {
  auto program = paths::running_program();
  if (!program) return fail(program.error());
  const std::filesystem::path library = paths::gateway_library(*program, build::kVersion);
  std::error_code ec;
  if (!std::filesystem::exists(library, ec)) {
    return fail("{} is missing: install Quorl again", library.string());
  }
  // Its symbols stay its own; what it takes from the program (the logger,
  // the runtime) it finds in the program's exported symbols. Its functions
  // are bound when first called: each lookup walks every library the
  // program has loaded (WebKit's and GTK's too), and binding all of gRPC's
  // and protobuf's at once took the open from about 35 ms to 65, most of it
  // for functions a session never calls. The build checks that the program
  // defines what the library asks of it.
  void* handle = ::dlopen(library.c_str(), RTLD_LAZY | RTLD_LOCAL);
  if (handle == nullptr) return fail("{}", dl_error());
  // The library stays open for the rest of the process: gRPC's threads may
  // still run its code while the program ends.
  const auto version = reinterpret_cast<VersionEntry>(::dlsym(handle, kVersionEntry));
  if (version == nullptr) return fail("{} is not Quorl's gateway client", library.string());
  if (std::strcmp(version(), build::kVersion) != 0) {
    return fail("{} is the gateway client of Quorl {}, not of this Quorl {}: install Quorl again",
                library.string(), version(), build::kVersion);
  }
  const auto entry = reinterpret_cast<Entry>(::dlsym(handle, kEntry));
  if (entry == nullptr) return fail("{} has no {}", library.string(), kEntry);
  std::unique_ptr<GatewayLink> link(entry(&executor));
  if (!link) return fail("its link could not be made");
  return link;
}

// What the program's link and its ports share: the module's own link,
// opened once.
struct Module {
  asio::any_io_executor executor;
  std::mutex mutex;
  std::unique_ptr<GatewayLink> link;
  std::string error;
  bool released = false;

  // Blocking: opens the module the first time.
  Result<GatewayLink*> get() {
    std::lock_guard lock(mutex);
    if (link) return link.get();
    if (released) return fail("the program is ending");
    if (!error.empty()) return fail(error);
    const auto started = std::chrono::steady_clock::now();
    auto opened = open_module(executor);
    if (!opened) {
      error = fmt::format("The gateway client cannot be opened: {}", opened.error());
      QLOG_ERROR(kTarget, "{}", error);
      return fail(error);
    }
    link = std::move(*opened);
    QLOG_INFO(kTarget, "Gateway client loaded in {} ms",
              std::chrono::duration_cast<std::chrono::milliseconds>(
                  std::chrono::steady_clock::now() - started)
                  .count());
    return link.get();
  }
};

class LazyPort final : public session::Gateway {
 public:
  LazyPort(std::shared_ptr<Module> module, EventSink& events)
      : module_(std::move(module)), events_(events) {}

  asio::awaitable<Result<std::unique_ptr<session::GatewayStream>>> connect(
      std::string base_url, std::optional<std::string> token, bool agent_session) override {
    std::shared_ptr<session::Gateway> port = loaded_port();
    if (!port) {
      auto link = co_await runtime::run_blocking([module = module_] { return module->get(); });
      if (!link) co_return fail(link.error());
      std::lock_guard lock(mutex_);
      if (!port_) port_ = (*link)->port(events_);
      port = port_;
    }
    co_return co_await port->connect(std::move(base_url), std::move(token), agent_session);
  }

  std::pair<double, double> cached_location() noexcept override {
    const auto port = loaded_port();
    return port ? port->cached_location() : std::pair<double, double>{0, 0};
  }

 private:
  std::shared_ptr<session::Gateway> loaded_port() {
    std::lock_guard lock(mutex_);
    return port_;
  }

  std::shared_ptr<Module> module_;
  EventSink& events_;
  std::mutex mutex_;
  std::shared_ptr<session::Gateway> port_;
};

class LoadedGateway final : public GatewayLink {
 public:
  explicit LoadedGateway(asio::any_io_executor executor) : module_(std::make_shared<Module>()) {
    module_->executor = std::move(executor);
  }

  std::shared_ptr<session::Gateway> port(EventSink& events) override {
    return std::make_shared<LazyPort>(module_, events);
  }

  void prepare() override {
    asio::post(runtime::Runtime::global().blocking_pool(),
               [module = module_] { (void)module->get(); });
  }

  void release() override {
    std::lock_guard lock(module_->mutex);
    module_->released = true;
    if (module_->link) module_->link->release();
  }

 private:
  std::shared_ptr<Module> module_;
};

}  // namespace

std::unique_ptr<GatewayLink> loaded_gateway_link(asio::any_io_executor executor) {
  return std::make_unique<LoadedGateway>(std::move(executor));
}

}  // namespace quorl::app
