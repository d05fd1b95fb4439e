#include "runtime/ui.hpp"

#include <glib.h>

#include <atomic>
#include <thread>

namespace quorl::ui {
namespace {

gboolean run_once(gpointer data) {
  (*static_cast<std::function<void()>*>(data))();
  return G_SOURCE_REMOVE;
}

void destroy(gpointer data) {
  delete static_cast<std::function<void()>*>(data);
}

}  // namespace

void post(std::function<void()> fn) {
  // An idle source at default priority: always queued, never run inline, and
  // dispatched in the order attached.
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(source, run_once, new std::function<void()>(std::move(fn)), destroy);
  g_source_attach(source, g_main_context_default());
  g_source_unref(source);
}

namespace {
std::atomic<std::thread::id> ui_thread{};
}

void mark_ui_thread() {
  ui_thread.store(std::this_thread::get_id());
}

bool on_ui_thread() {
  return std::this_thread::get_id() == ui_thread.load() ||
         g_main_context_is_owner(g_main_context_default()) != FALSE;
}

}  // namespace quorl::ui
