// The program's gateway link (app/gateway_link.hpp). The gRPC client is a
// module whose file the build puts inside the program's own file (between
// the two symbols below), so that a program is still one file to install
// and to update. It is opened from an anonymous memory file, or, where the
// system refuses to run code from one, from a private file that is removed
// again at once.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <glib.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <utility>

#include "app/gateway_link.hpp"
#include "core/c_ptr.hpp"
#include "core/log.hpp"
#include "runtime/runtime.hpp"
#include "shell/instance.hpp"

extern "C" {
[[gnu::visibility("hidden")]] extern const unsigned char quorl_gateway_module_start[];
[[gnu::visibility("hidden")]] extern const unsigned char quorl_gateway_module_end[];
}

// Linux 6.3 and later tell executable memory files apart; older kernels
// refuse the flag, and their memory files are executable anyway.
#ifndef MFD_EXEC
#define MFD_EXEC 0x0010U
#endif

namespace quorl::app {
namespace {

constexpr const char* kTarget = "quorl";
constexpr const char* kEntry = "quorl_gateway_link_new";
using Entry = GatewayLink* (*)(const asio::any_io_executor*) noexcept;

Status write_module(int fd) {
  const unsigned char* at = quorl_gateway_module_start;
  while (at < quorl_gateway_module_end) {
    const ssize_t n = ::write(fd, at, static_cast<std::size_t>(quorl_gateway_module_end - at));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail("{}", std::strerror(n < 0 ? errno : EIO));
    at += n;
  }
  return {};
}

Result<void*> open_at(const std::string& path) {
  // Its symbols stay its own; what it takes from the program (the logger,
  // the runtime) it finds in the program's exported symbols. Its functions
  // are bound when first called: each lookup walks every library the
  // program has loaded (WebKit's and GTK's too), and binding all of gRPC's
  // and protobuf's at once took the open from about 35 ms to 65, most of it
  // for functions a session never calls. The build checks that the program
  // defines what the module asks of it.
  void* handle = ::dlopen(path.c_str(), RTLD_LAZY | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = ::dlerror();
    return fail("{}", why != nullptr ? why : "unknown error");
  }
  return handle;
}

Result<void*> open_from_memory() {
  int fd = ::memfd_create("quorl-gateway", MFD_CLOEXEC | MFD_EXEC);
  if (fd < 0 && errno == EINVAL) fd = ::memfd_create("quorl-gateway", MFD_CLOEXEC);
  if (fd < 0) return fail("no memory file: {}", std::strerror(errno));
  const UniqueFd file(fd);
  if (auto written = write_module(fd); !written) return fail(written.error());
  return open_at("/proc/self/fd/" + std::to_string(fd));
}

Result<void*> open_from_file() {
  // Code we load must come from a folder no one else can write to.
  const auto runtime = shell::private_runtime_dir();
  if (!runtime) return fail("no private folder: {}", runtime.error());
  const std::filesystem::path& dir = *runtime;
  std::string path = (dir / "quorl-gateway-XXXXXX").string();
  const UniqueFd file(::mkostemp(path.data(), O_CLOEXEC));
  if (!file) return fail("no file in {}: {}", dir.string(), std::strerror(errno));
  auto opened = [&]() -> Result<void*> {
    if (auto written = write_module(file.get()); !written) return fail(written.error());
    return open_at(path);
  }();
  ::unlink(path.c_str());
  return opened;
}

Result<std::unique_ptr<GatewayLink>> open_module(const asio::any_io_executor& executor) {
  auto handle = open_from_memory();
  if (!handle) {
    const std::string first = handle.error();
    handle = open_from_file();
    if (!handle) return fail("{}; {}", first, handle.error());
  }
  // The module stays open for the rest of the process: gRPC's threads may
  // still run its code while the program ends.
  const auto entry = reinterpret_cast<Entry>(::dlsym(*handle, kEntry));
  if (entry == nullptr) return fail("it has no {}", kEntry);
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
