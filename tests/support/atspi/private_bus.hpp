#pragma once
// A dbus-daemon of our own for one test: no service files (nothing is ever
// auto-started behind the test's back), every name may be owned, and it goes
// away with the object.
#include <sys/types.h>

#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "test_support.hpp"

typedef struct _GDBusConnection GDBusConnection;
typedef struct _GDBusInterfaceVTable GDBusInterfaceVTable;
typedef struct _GMainContext GMainContext;
typedef struct _GMainLoop GMainLoop;

namespace quorl::test {

class PrivateBus {
 public:
  // Starts the daemon; throws when it cannot be started.
  PrivateBus();
  ~PrivateBus();
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;

  const std::string& address() const { return address_; }

 private:
  TempDir dir_;
  std::string address_;
  pid_t pid_ = -1;
};

// A connection of its own to the bus at this address; throws on failure.
GDBusConnection* connect_to_bus(const std::string& address);
// Takes the well-known name at once (replacing, not queueing); throws on
// failure.
void own_bus_name(GDBusConnection* connection, const char* name);

// A main context run by a thread of its own, for fakes on a test's bus.
class LoopThread {
 public:
  LoopThread();
  ~LoopThread();  // stops first
  LoopThread(const LoopThread&) = delete;
  LoopThread& operator=(const LoopThread&) = delete;

  // Runs `set_up` with the context as the thread's default, so that what it
  // registers is dispatched there, then starts the thread; rethrows what
  // `set_up` throws, with no thread started.
  void start(const std::function<void()>& set_up);
  // Ends the loop and joins the thread; nothing runs on the context after.
  void stop();

 private:
  GMainContext* context_;
  GMainLoop* loop_;
  std::thread thread_;
};

// One object with one interface (its introspection XML), served under a
// well-known name on the bus at `address` until destroyed, from a thread
// with a main context of its own: the test need not run a loop. The vtable's
// handlers run on that thread with `data`. Throws when it cannot be set up.
class ServedObject {
 public:
  ServedObject(const std::string& address, const char* xml, const char* path, const char* name,
               const GDBusInterfaceVTable* vtable, void* data);
  ~ServedObject();
  ServedObject(const ServedObject&) = delete;
  ServedObject& operator=(const ServedObject&) = delete;

  GDBusConnection* connection() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace quorl::test
