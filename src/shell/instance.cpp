#include "shell/instance.hpp"

#include <fcntl.h>
#include <gio/gio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "core/c_ptr.hpp"
#include "core/gerror.hpp"

namespace quorl::shell {
namespace {

enum class LockState { Taken, Held, Unavailable };

struct LockAttempt {
  LockState state = LockState::Unavailable;
  UniqueFd fd;
  std::string holder;  // Held: the owner's process id, when it wrote one
  std::string why;     // Unavailable: the reason
};

// Whether a folder is the user's alone: a real folder (not a link), owned
// by this user, that no one else may enter or change. Empty when it is.
std::string untrusted_because(const std::filesystem::path& dir) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return std::strerror(errno);
  if (!S_ISDIR(st.st_mode)) return "it is not a folder";
  if (st.st_uid != ::geteuid()) return "another user owns it";
  if ((st.st_mode & 077) != 0) return "other users may use it (its mode is not 0700)";
  return {};
}

std::filesystem::path lock_file(const std::filesystem::path& dir, const std::string& app_id) {
  return dir / (app_id + ".lock");
}

// An advisory lock on the file, which the kernel drops with the process, so
// a crashed instance leaves no stale lock behind. The descriptor is not
// inherited by the programs the instance starts, nor kept over a relaunch.
LockAttempt take_lock(const std::filesystem::path& file) {
  LockAttempt attempt;
  // Never through a link, and only a file of our own: anything else at the
  // name could be shared with, or held by, someone else.
  UniqueFd fd(::open(file.c_str(),
                     O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK, 0600));
  if (!fd) {
    attempt.why = errno == ELOOP ? "it is a symbolic link" : std::strerror(errno);
    return attempt;
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
    attempt.why = "it is not a regular file of this user's";
    return attempt;
  }
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK) {
      attempt.why = std::strerror(errno);
      return attempt;
    }
    attempt.state = LockState::Held;
    char buffer[32] = {};
    const ssize_t n = ::pread(fd.get(), buffer, sizeof buffer - 1, 0);
    for (ssize_t i = 0; i < n && buffer[i] >= '0' && buffer[i] <= '9'; ++i) {
      attempt.holder += buffer[i];
    }
    return attempt;
  }
  const std::string pid = std::to_string(::getpid()) + "\n";
  if (::ftruncate(fd.get(), 0) == 0) {
    [[maybe_unused]] const ssize_t written = ::pwrite(fd.get(), pid.data(), pid.size(), 0);
  }
  attempt.state = LockState::Taken;
  attempt.fd = std::move(fd);
  return attempt;
}

// " (process 1234)", when the lock's owner wrote its id.
std::string process_of(const std::string& holder) {
  return holder.empty() ? std::string() : " (process " + holder + ")";
}

// GApplication's object path for an identifier.
std::string object_path(const std::string& app_id) {
  std::string path = "/";
  for (const char c : app_id) path += c == '.' ? '/' : c == '-' ? '_' : c;
  return path;
}

}  // namespace

struct Instance::State {
  GApplication* app = nullptr;
  Role role = Role::Unclaimed;
  std::string error;
  UniqueFd lock;
  ~State() {
    if (app != nullptr) g_object_unref(app);
  }
};

Instance::Instance() : state_(std::make_unique<State>()) {}
Instance::Instance(Instance&&) noexcept = default;
Instance& Instance::operator=(Instance&&) noexcept = default;
Instance::~Instance() = default;

Result<std::filesystem::path> private_runtime_dir() {
  const std::filesystem::path runtime = g_get_user_runtime_dir();
  const std::string why = untrusted_because(runtime);
  if (why.empty()) return runtime;
  // A folder of our own beside the user's cache, made private if new.
  const std::filesystem::path cache = g_get_user_cache_dir();
  const std::filesystem::path own = cache / "quorl-runtime";
  g_mkdir_with_parents(cache.c_str(), 0700);
  if (::mkdir(own.c_str(), 0700) != 0 && errno != EEXIST) {
    return fail("the runtime folder {} cannot be used ({}), nor can {} be made: {}",
                runtime.string(), why, own.string(), std::strerror(errno));
  }
  if (const std::string own_why = untrusted_because(own); !own_why.empty()) {
    return fail("the runtime folder {} cannot be used ({}), nor can {} ({})", runtime.string(), why,
                own.string(), own_why);
  }
  return own;
}

Instance Instance::claim(const std::string& app_id) {
  auto dir = private_runtime_dir();
  if (!dir) {
    Instance instance;
    instance.state_->role = Role::Blocked;
    instance.state_->error =
        "Quorl cannot keep a second launch from starting beside it: " + dir.error();
    return instance;
  }
  return claim(app_id, *dir);
}

Instance Instance::claim(const std::string& app_id, const std::filesystem::path& lock_dir) {
  Instance instance;
  auto& s = *instance.state_;
  s.app = g_application_new(app_id.c_str(), G_APPLICATION_DEFAULT_FLAGS);
  g_autoptr(GError) error = nullptr;
  bool registered = g_application_register(s.app, nullptr, &error);
  if (registered && g_application_get_is_remote(s.app)) {
    s.role = Role::Remote;
    return instance;
  }
  if (registered && g_application_get_dbus_connection(s.app) == nullptr) {
    // GLib registers an application it could not put on a bus as if it
    // were the only one: it is not unique then, and says nothing.
    registered = false;
    g_autoptr(GDBusConnection) bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  }
  if (!registered) {
    s.error = error != nullptr ? error->message : "no session bus";
    g_object_unref(s.app);
    // Without a session bus the program still runs, as the only instance
    // the lock file lets start.
    s.app = g_application_new(app_id.c_str(), G_APPLICATION_NON_UNIQUE);
  }
  LockAttempt lock = take_lock(lock_file(lock_dir, app_id));
  if (lock.state == LockState::Held) {
    s.role = Role::Blocked;
    s.error = "Quorl is already running" + process_of(lock.holder) +
              (registered ? ", but not on this session bus, so this launch cannot hand over to it"
                          : ", and without a session bus this launch cannot hand over to it");
    return instance;
  }
  if (lock.state == LockState::Unavailable) {
    // Running without the lock could run two of us side by side.
    s.role = Role::Blocked;
    s.error =
        "Quorl cannot take its lock file " + lock_file(lock_dir, app_id).string() + ": " + lock.why;
    return instance;
  }
  s.lock = std::move(lock.fd);
  s.role = registered ? Role::Primary : Role::Unclaimed;
  return instance;
}

Instance Instance::unclaimed(const std::string& app_id) {
  Instance instance;
  instance.state_->app = g_application_new(app_id.c_str(), G_APPLICATION_NON_UNIQUE);
  return instance;
}

Instance::Role Instance::role() const {
  return state_->role;
}
const std::string& Instance::error() const {
  return state_->error;
}

int Instance::hand_over() {
  // For a remote instance, running the application sends the activation to
  // the primary, flushes the connection and returns.
  return g_application_run(state_->app, 0, nullptr);
}

void Instance::release() {
  if (state_->role != Role::Primary) return;
  // Once its loop has ended the application has sent its own release of the
  // name, without waiting for it. A release that is answered, on the same
  // connection, comes after it: when it returns the name is free.
  g_autoptr(GDBusConnection) bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (bus == nullptr) return;
  g_autoptr(GVariant) reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ReleaseName",
      g_variant_new("(s)", g_application_get_application_id(state_->app)), G_VARIANT_TYPE("(u)"),
      G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  state_->role = Role::Unclaimed;
}

void* Instance::application() const {
  return state_->app;
}

QuitOutcome ask_running_instance_to_quit(const std::string& app_id) {
  auto dir = private_runtime_dir();
  // Without a private folder no Quorl can have taken its lock (it would
  // not have started), so only the bus can find one.
  return ask_running_instance_to_quit(app_id, dir ? *dir : std::filesystem::path());
}

QuitOutcome ask_running_instance_to_quit(const std::string& app_id,
                                         const std::filesystem::path& lock_dir) {
  g_autoptr(GError) error = nullptr;
  g_autoptr(GDBusConnection) bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus != nullptr) {
    // The running instance's own action, as its tray's quit item: asked
    // directly, so that this process never becomes the running instance.
    g_autoptr(GVariant) reply = g_dbus_connection_call_sync(
        bus, app_id.c_str(), object_path(app_id).c_str(), "org.gtk.Actions", "Activate",
        g_variant_new("(sava{sv})", kQuitAction, nullptr, nullptr), nullptr,
        G_DBUS_CALL_FLAGS_NO_AUTO_START, 10000, nullptr, &error);
    if (reply != nullptr) return {0, ""};
  }
  // Nobody answered on the bus: either nothing runs, or it runs where this
  // process cannot reach it.
  if (lock_dir.empty()) return {0, "Quorl is not running"};
  LockAttempt lock = take_lock(lock_file(lock_dir, app_id));
  if (lock.state == LockState::Held) {
    return {1, "Quorl is running" + process_of(lock.holder) +
                   (bus != nullptr ? ", but not on this session bus, so it cannot be asked to quit"
                                   : ", but without a session bus it cannot be asked to quit")};
  }
  return {0, "Quorl is not running"};
}

}  // namespace quorl::shell
