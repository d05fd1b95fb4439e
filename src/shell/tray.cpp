// The tray icon through libayatana-appindicator3, loaded at run time so that
// the program starts (without a tray) where the library is missing. The
// indicator exports the menu over D-Bus to the desktop's StatusNotifier host;
// it reports no clicks on the icon itself, but can hand a middle click to one
// menu item.
//
// The indicator looks for the desktop's StatusNotifier watcher with a name
// watch and, beside it, a session-bus lookup of its own; both finish on
// GLib's worker threads, in either order on a loaded machine. When the watch
// reports a running watcher before the lookup has returned, the indicator
// asks for its watcher proxy without a connection and its item stays
// unregistered until the watcher restarts. So the tray registers the item
// itself whenever a watcher is present, once the indicator has exported it:
// a watcher takes a second registration of the same item as the first.
#include <dlfcn.h>

#include "core/datafile.hpp"
#include "core/gerror.hpp"
#include "core/log.hpp"
#include "shell/shell_impl.hpp"

namespace quorl::shell {
namespace {

// The few entry points we use, with the library's C signatures.
using NewWithPath = GObject* (*)(const char* id, const char* icon_name, int category,
                                 const char* icon_theme_path);
using SetStatus = void (*)(GObject*, int status);
using SetMenu = void (*)(GObject*, GtkMenu*);
using SetTitle = void (*)(GObject*, const char*);
using SetSecondaryTarget = void (*)(GObject*, GtkWidget*);
constexpr int kCategoryApplicationStatus = 0;
constexpr int kStatusActive = 1;

constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
// How often the item is looked for while the indicator has not exported it:
// its export follows its bus lookup, which tells nobody.
constexpr guint kExportCheckMs = 20;

// Where the indicator exports its item: its id with every character but
// letters, digits and '_' made '_'.
std::string item_path_for(const std::string& id) {
  std::string clean = id;
  for (char& c : clean) {
    if (!g_ascii_isalnum(c) && c != '_') c = '_';
  }
  return "/org/ayatana/NotificationItem/" + clean;
}

struct Library {
  NewWithPath new_with_path = nullptr;
  SetStatus set_status = nullptr;
  SetMenu set_menu = nullptr;
  SetTitle set_title = nullptr;
  SetSecondaryTarget set_secondary_target = nullptr;  // not in every version
};

Result<Library> load(const std::string& soname) {
  // Kept loaded for the life of the process: it registers GObject types.
  void* handle = dlopen(soname.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = dlerror();
    return fail("{}", why != nullptr ? why : "cannot be loaded");
  }
  Library lib;
  lib.new_with_path = reinterpret_cast<NewWithPath>(dlsym(handle, "app_indicator_new_with_path"));
  lib.set_status = reinterpret_cast<SetStatus>(dlsym(handle, "app_indicator_set_status"));
  lib.set_menu = reinterpret_cast<SetMenu>(dlsym(handle, "app_indicator_set_menu"));
  lib.set_title = reinterpret_cast<SetTitle>(dlsym(handle, "app_indicator_set_title"));
  lib.set_secondary_target = reinterpret_cast<SetSecondaryTarget>(
      dlsym(handle, "app_indicator_set_secondary_activate_target"));
  if (!lib.new_with_path || !lib.set_status || !lib.set_menu || !lib.set_title) {
    return fail("{} lacks the app_indicator functions", soname);
  }
  return lib;
}

// The indicator takes its icon from a file: the default window icon, written
// as PNG into a private folder of the runtime directory.
Result<std::filesystem::path> write_icon(GdkPixbuf* icon) {
  const auto dir = std::filesystem::path(g_get_user_runtime_dir()) / "quorl";
  if (auto ok = datafile::ensure_private_dir(dir); !ok) return fail(ok.error());
  GError* error = nullptr;
  const auto file = dir / "quorl-tray.png";
  if (!gdk_pixbuf_save(icon, file.c_str(), "png", &error, nullptr)) {
    std::string why = error != nullptr ? error->message : "unknown error";
    g_clear_error(&error);
    return fail("Failed to write the tray icon: {}", why);
  }
  return dir;
}

}  // namespace

Result<std::unique_ptr<Tray>> Tray::create(Shell& shell, Shell::Impl& impl, TraySpec spec) {
  if (impl.icon == nullptr) return fail("The application has no default window icon");
  auto lib = load(impl.tray_library);
  if (!lib) {
    QLOG_WARN(kTarget, "System tray unavailable ({}); running without a tray icon", lib.error());
    return std::unique_ptr<Tray>();
  }
  auto icon_dir = write_icon(impl.icon);
  if (!icon_dir) return fail(icon_dir.error());

  std::unique_ptr<Tray> tray(new Tray());
  tray->shell_ = &shell;
  tray->spec_ = std::move(spec);
  tray->menu_ = gtk_menu_new();
  if (tray->menu_ == nullptr) return fail("Failed to create the tray menu");
  g_object_ref_sink(tray->menu_);
  GtkWidget* secondary = nullptr;
  for (const auto& item : tray->spec_.items) {
    GtkWidget* widget = gtk_menu_item_new_with_label(item.text.c_str());
    if (widget == nullptr) return fail("Failed to create the tray menu item {}", item.id);
    auto data = std::make_unique<Item>(Item{tray.get(), item.id, widget});
    gtk_widget_set_sensitive(widget, item.sensitive);
    g_signal_connect(widget, "activate", G_CALLBACK(on_item), data.get());
    tray->items_.push_back(std::move(data));
    gtk_widget_show(widget);
    gtk_menu_shell_append(GTK_MENU_SHELL(tray->menu_), widget);
    if (item.id == tray->spec_.secondary_item) secondary = widget;
  }

  tray->indicator_ = lib->new_with_path(impl.context.identifier.c_str(), "quorl-tray",
                                        kCategoryApplicationStatus, icon_dir->c_str());
  if (tray->indicator_ == nullptr) return fail("Failed to create the tray icon");
  lib->set_title(tray->indicator_, tray->spec_.tooltip.c_str());
  lib->set_menu(tray->indicator_, GTK_MENU(tray->menu_));
  if (secondary != nullptr && lib->set_secondary_target != nullptr) {
    lib->set_secondary_target(tray->indicator_, secondary);
  }
  lib->set_status(tray->indicator_, kStatusActive);
  tray->watch_for_watcher(impl.context.identifier);
  return tray;
}

void Tray::set_sensitive(const std::string& item_id, bool sensitive) {
  for (const auto& item : items_) {
    // The indicator exports the change to the desktop's menu as it is.
    if (item->id == item_id) gtk_widget_set_sensitive(item->widget, sensitive);
  }
}

void Tray::watch_for_watcher(const std::string& indicator_id) {
  GError* error = nullptr;
  bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus_ == nullptr) {
    // The indicator finds no bus either; it shows its own fallback icon.
    QLOG_DEBUG(kTarget, "No session bus for the tray icon: {}", take_error_text(error));
    return;
  }
  cancel_ = g_cancellable_new();
  item_path_ = item_path_for(indicator_id);
  const auto appeared = +[](GDBusConnection*, const gchar*, const gchar* owner, gpointer data) {
    auto* tray = static_cast<Tray*>(data);
    tray->watcher_ = owner;
    tray->register_item();
  };
  const auto vanished = +[](GDBusConnection*, const gchar*, gpointer data) {
    static_cast<Tray*>(data)->watcher_.clear();
  };
  watch_ = g_bus_watch_name_on_connection(bus_, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                          appeared, vanished, this, nullptr);
}

void Tray::register_item() {
  if (watcher_.empty()) return;
  const auto exported = item_exported();
  if (!exported) {
    QLOG_WARN(kTarget, "Cannot register the tray icon with the desktop's tray: {}",
              exported.error());
    return;
  }
  if (!*exported) {
    if (export_wait_ == 0) {
      export_wait_ = g_timeout_add(
          kExportCheckMs,
          [](gpointer data) -> gboolean {
            auto* tray = static_cast<Tray*>(data);
            tray->export_wait_ = 0;
            tray->register_item();
            return G_SOURCE_REMOVE;
          },
          this);
    }
    return;
  }
  // To the watcher's unique name: a watcher that has gone meanwhile is not
  // replaced by its successor here, which gets its own registration.
  g_dbus_connection_call(
      bus_, watcher_.c_str(), "/StatusNotifierWatcher", kWatcherName, "RegisterStatusNotifierItem",
      g_variant_new("(s)", item_path_.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, cancel_,
      [](GObject* source, GAsyncResult* result, gpointer) {
        GError* error = nullptr;
        g_autoptr(GVariant) reply =
            g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
        if (reply != nullptr) {
          QLOG_DEBUG(kTarget, "The tray icon is registered with the desktop's tray");
        } else if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
          g_error_free(error);
        } else {
          QLOG_WARN(kTarget, "The desktop's tray refused the tray icon: {}",
                    take_error_text(error));
        }
      },
      nullptr);
}

// Whether the indicator has exported its item: a second export of the same
// interface at its path is refused while it has.
Result<bool> Tray::item_exported() const {
  static GDBusInterfaceInfo probe = {
      -1, const_cast<gchar*>(kItemInterface), nullptr, nullptr, nullptr, nullptr};
  GError* error = nullptr;
  const guint id = g_dbus_connection_register_object(bus_, item_path_.c_str(), &probe, nullptr,
                                                     nullptr, nullptr, &error);
  if (id != 0) {
    g_dbus_connection_unregister_object(bus_, id);
    return false;
  }
  if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_EXISTS)) {
    g_clear_error(&error);
    return true;
  }
  return fail("{}", take_error_text(error));
}

Tray::~Tray() {
  if (cancel_ != nullptr) {
    g_cancellable_cancel(cancel_);
    g_object_unref(cancel_);
  }
  if (watch_ != 0) g_bus_unwatch_name(watch_);
  if (export_wait_ != 0) g_source_remove(export_wait_);
  if (bus_ != nullptr) g_object_unref(bus_);
  if (indicator_ != nullptr) g_object_unref(indicator_);
  if (menu_ != nullptr) {
    gtk_widget_destroy(menu_);
    g_object_unref(menu_);
  }
}

void Tray::on_item(GtkMenuItem*, gpointer data) {
  auto* item = static_cast<Item*>(data);
  Tray* tray = item->tray;
  if (tray->spec_.on_menu) tray->spec_.on_menu(*tray->shell_, item->id);
}

}  // namespace quorl::shell
