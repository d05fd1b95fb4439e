#include "private_bus.hpp"

#include <gio/gio.h>
#include <signal.h>
#include <sys/wait.h>

#include <stdexcept>
#include <string>
#include <thread>

#include "core/proc.hpp"

namespace quorl::test {

PrivateBus::PrivateBus() {
  const auto config = dir_ / "bus.conf";
  write_file(config,
             "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
             " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
             "<busconfig>\n"
             "  <type>session</type>\n"
             "  <listen>unix:dir=" +
                 dir_.path().string() +
                 "</listen>\n"
                 "  <auth>EXTERNAL</auth>\n"
                 "  <policy context=\"default\">\n"
                 "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
                 "    <allow eavesdrop=\"true\"/>\n"
                 "    <allow own=\"*\"/>\n"
                 "  </policy>\n"
                 "</busconfig>\n");
  proc::Options options;
  options.capture_stdout = true;
  options.timeout = std::chrono::seconds(20);
  // Found where Debian puts it, so that a test's narrowed PATH still works.
  const std::string daemon =
      std::filesystem::exists("/usr/bin/dbus-daemon") ? "/usr/bin/dbus-daemon" : "dbus-daemon";
  auto started = proc::run({daemon, "--config-file=" + config.string(), "--fork", "--nopidfile",
                            "--print-address=1", "--print-pid=1"},
                           options);
  if (!started || !started->success()) throw std::runtime_error("dbus-daemon did not start");
  const auto& out = started->out;
  const auto line_end = out.find('\n');
  if (line_end == std::string::npos) throw std::runtime_error("dbus-daemon printed no address");
  address_ = out.substr(0, line_end);
  pid_ = static_cast<pid_t>(std::stol(out.substr(line_end + 1)));
}

PrivateBus::~PrivateBus() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  // The daemon removes its socket as it ends, and a removal of the folder
  // that lists the socket and then finds it gone stops there, leaving the
  // folder behind; so the folder goes only once the daemon has. It forked
  // away: it is reaped here only where this process is its subreaper.
  wait_until([&] { return ::waitpid(pid_, nullptr, WNOHANG) == pid_ || !process_alive(pid_); });
}

GDBusConnection* connect_to_bus(const std::string& address) {
  GError* error = nullptr;
  GDBusConnection* c = g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  if (c == nullptr) {
    std::string message = error->message;
    g_error_free(error);
    throw std::runtime_error("cannot connect to the test bus: " + message);
  }
  return c;
}

void own_bus_name(GDBusConnection* c, const char* name) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(
      c, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
      g_variant_new("(su)", name, 4u), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
      &error);
  if (reply == nullptr) {
    std::string message = error->message;
    g_error_free(error);
    throw std::runtime_error(std::string("RequestName ") + name + " failed: " + message);
  }
  g_variant_unref(reply);
}

LoopThread::LoopThread()
    : context_(g_main_context_new()), loop_(g_main_loop_new(context_, FALSE)) {}

LoopThread::~LoopThread() {
  stop();
  g_main_loop_unref(loop_);
  g_main_context_unref(context_);
}

void LoopThread::start(const std::function<void()>& set_up) {
  g_main_context_push_thread_default(context_);
  try {
    set_up();
  } catch (...) {
    g_main_context_pop_thread_default(context_);
    throw;
  }
  g_main_context_pop_thread_default(context_);
  thread_ = std::thread([this] {
    g_main_context_push_thread_default(context_);
    g_main_loop_run(loop_);
    g_main_context_pop_thread_default(context_);
  });
}

void LoopThread::stop() {
  if (!thread_.joinable()) return;
  // The loop quits from inside itself: a quit made from here before the
  // thread's loop has begun to run would be forgotten when it begins, and
  // the join would wait for ever.
  GSource* quit = g_idle_source_new();
  g_source_set_callback(
      quit,
      [](gpointer loop) -> gboolean {
        g_main_loop_quit(static_cast<GMainLoop*>(loop));
        return G_SOURCE_REMOVE;
      },
      loop_, nullptr);
  g_source_attach(quit, context_);
  g_source_unref(quit);
  thread_.join();
}

struct ServedObject::Impl {
  LoopThread loop;  // first: it outlives the connection dispatched to it
  GDBusNodeInfo* info = nullptr;
  GDBusConnection* connection = nullptr;
  guint registration = 0;

  ~Impl() {
    loop.stop();
    if (connection != nullptr) {
      if (registration != 0) g_dbus_connection_unregister_object(connection, registration);
      g_dbus_connection_close_sync(connection, nullptr, nullptr);
      g_object_unref(connection);
    }
    if (info != nullptr) g_dbus_node_info_unref(info);
  }
};

ServedObject::ServedObject(const std::string& address, const char* xml, const char* path,
                           const char* name, const GDBusInterfaceVTable* vtable, void* data)
    : impl_(std::make_unique<Impl>()) {
  impl_->info = g_dbus_node_info_new_for_xml(xml, nullptr);
  if (impl_->info == nullptr) throw std::runtime_error("bad introspection XML");
  impl_->loop.start([&] {
    impl_->connection = connect_to_bus(address);
    impl_->registration = g_dbus_connection_register_object(
        impl_->connection, path, impl_->info->interfaces[0], vtable, data, nullptr, nullptr);
    own_bus_name(impl_->connection, name);
  });
}

ServedObject::~ServedObject() = default;

GDBusConnection* ServedObject::connection() const {
  return impl_->connection;
}

}  // namespace quorl::test
