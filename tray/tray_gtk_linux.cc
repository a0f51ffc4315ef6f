// The Linux tray facility: an AppIndicator with a GTK menu, run on GTK's main
// loop. Calls from other threads are handed to that loop with an idle
// callback, because GTK objects belong to the thread that made them. Without
// a display or a status notifier host the facility reports itself missing,
// and the tray falls back to running without an icon.
#include "tray/tray_gtk_linux.h"

#include <X11/Xlib.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "platform/platform.h"

namespace zf::tray {

namespace {

// Runs `task` on the GTK main loop (any thread may post).
void post(std::function<void()> task) {
  // The task must outlive this call, so it moves to the heap. GLib's destroy notify deletes it
  // once the source is gone, whether or not it ever ran.
  auto* heap = new std::function<void()>(std::move(task));
  // Default priority, not the lower idle one, keeps tasks from waiting behind GTK's redraws.
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        // Makes the callback one-shot; returning G_SOURCE_CONTINUE would run the task again on
        // every turn of the loop.
        return G_SOURCE_REMOVE;
      },
      heap, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

bool status_notifier_host() {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!bus) return false;
  // The question goes to the bus daemon, not to the watcher, so it does not start one. The wait is
  // bounded at 1000 ms, and any failure gives a null reply, which counts as no host.
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
      g_variant_new("(s)", "org.kde.StatusNotifierWatcher"), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 1000,
      nullptr, nullptr);
  bool owned = false;
  if (reply) {
    // g_variant_get writes a gboolean, which is as wide as an int, so it cannot write straight
    // into the bool.
    gboolean value = FALSE;
    g_variant_get(reply, "(b)", &value);
    owned = value;
    g_variant_unref(reply);
  }
  g_object_unref(bus);
  return owned;
}

// A tray manager announces itself by owning a selection named after its screen: screen 0 gives
// _NET_SYSTEM_TRAY_S0. On a display that is not X11, such as Wayland, there is no Xlib display to
// ask, so the answer is no.
bool xembed_tray_manager() {
  GdkDisplay* display = gdk_display_get_default();
  if (!display || !GDK_IS_X11_DISPLAY(display)) return false;
  Display* x = gdk_x11_display_get_xdisplay(display);
  std::string name = "_NET_SYSTEM_TRAY_S" + std::to_string(DefaultScreen(x));
  Atom selection = XInternAtom(x, name.c_str(), False);
  return XGetSelectionOwner(x, selection) != None;
}

// What a menu item's "activate" signal runs; freed with the item.
struct Activation {
  std::function<void()> handler;
};

class GtkIcon : public TrayIcon {
 public:
  GtkIcon(const std::string& name, const TrayImage& image, const std::string& title) {
    indicator_ = app_indicator_new(name.c_str(), icon_name(image).c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    app_indicator_set_icon_theme_path(indicator_, image.source.parent_path().c_str());
    app_indicator_set_title(indicator_, title.c_str());
    app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
    std::lock_guard lock(mutex_);
    state_ = {icon_name(image), title};
  }

  // Main thread. Changes still queued for the loop are dropped.
  ~GtkIcon() override {
    *alive_ = false;
    if (menu_) g_object_unref(menu_);
    g_object_unref(indicator_);
  }

  // Name and folder are copied on the calling thread, so the queued task never refers to the
  // caller's image. state_ changes only when the task runs, so state() reports what was applied,
  // not what was last asked for.
  void set_image(const TrayImage& image) override {
    std::string name = icon_name(image), dir = image.source.parent_path().string();
    when_alive([this, name, dir] {
      app_indicator_set_icon_theme_path(indicator_, dir.c_str());
      app_indicator_set_icon_full(indicator_, name.c_str(), name.c_str());
      std::lock_guard lock(mutex_);
      state_.icon_name = name;
    });
  }

  void set_title(const std::string& title) override {
    when_alive([this, title] {
      app_indicator_set_title(indicator_, title.c_str());
      std::lock_guard lock(mutex_);
      state_.title = title;
    });
  }

  // Main thread, before run().
  void set_menu(std::vector<MenuItem> items) override {
    GtkWidget* menu = gtk_menu_new();
    for (MenuItem& item : items) {
      // Separators stay out of items_, so activate() cannot match one.
      if (item.separator) {
        gtk_menu_shell_append(GTK_MENU_SHELL(menu), gtk_separator_menu_item_new());
        continue;
      }
      GtkWidget* widget = gtk_menu_item_new_with_label(item.text.c_str());
      if (item.disabled) gtk_widget_set_sensitive(widget, FALSE);
      if (item.handler) {
        // The signal connection owns the Activation: GLib calls the deleter when the closure goes
        // away with the widget. An item without a handler is still listed in items_, but
        // activating it runs nothing.
        g_signal_connect_data(
            widget, "activate",
            G_CALLBACK(+[](GtkMenuItem*, gpointer data) { static_cast<Activation*>(data)->handler(); }),
            new Activation{item.handler},
            [](gpointer data, GClosure*) { delete static_cast<Activation*>(data); }, GConnectFlags(0));
      }
      gtk_menu_shell_append(GTK_MENU_SHELL(menu), widget);
      items_.push_back({item.text, GTK_MENU_ITEM(widget)});
      if (item.is_default) app_indicator_set_secondary_activate_target(indicator_, widget);
    }
    gtk_widget_show_all(menu);
    // A new widget's reference is floating; sinking it makes menu_ an owner, which the destructor
    // or the next set_menu releases.
    g_object_ref_sink(menu);
    if (menu_) g_object_unref(menu_);
    menu_ = menu;
    app_indicator_set_menu(indicator_, GTK_MENU(menu));
  }

  void run() override { gtk_main(); }

  // The task captures nothing of the icon, so it needs no alive check. Posted before run(), it
  // waits for the loop and then ends it; the level test avoids calling gtk_main_quit when no
  // gtk_main is running.
  void stop() override {
    post([] {
      if (gtk_main_level() > 0) gtk_main_quit();
    });
  }

  // The first item with this label wins. True means the activation was queued, not that the
  // handler has finished.
  bool activate(const std::string& text) {
    for (auto& [label, widget] : items_) {
      if (label != text) continue;
      GtkMenuItem* target = widget;
      when_alive([target] { gtk_menu_item_activate(target); });
      return true;
    }
    return false;
  }

  GtkIconState state() {
    std::lock_guard lock(mutex_);
    return state_;
  }

 private:
  // The indicator looks icons up by name in a theme folder, so /a/b/ok.png becomes the name "ok"
  // with the folder /a/b.
  static std::string icon_name(const TrayImage& image) { return image.source.stem().string(); }

  // Runs `task` on the loop unless the icon is gone by then.
  void when_alive(std::function<void()> task) {
    // The task holds its own share of the flag, which therefore outlives the icon, and `this`
    // inside the task is touched only after the check. This covers queued tasks only: the icon
    // must still exist while set_image or set_title is being called.
    post([alive = alive_, task = std::move(task)] {
      if (*alive) task();
    });
  }

  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);  // read and cleared on the main thread

  AppIndicator* indicator_ = nullptr;
  GtkWidget* menu_ = nullptr;
  std::vector<std::pair<std::string, GtkMenuItem*>> items_;
  // Guards state_ alone; the GTK members rely on staying on the main thread.
  std::mutex mutex_;
  GtkIconState state_;
};

class GtkFacility : public TrayFacility {
 public:
  explicit GtkFacility(platform::Env& env) : env_(env) {}

  bool available() override {
    if (!env_.get_env("DISPLAY") && !env_.get_env("WAYLAND_DISPLAY")) return false;
    if (!initialised_) {
      // An icon and a menu need no OpenGL; without this GDK loads the GL
      // driver (tens of MB resident) just to pick a visual.
      if (!env_.get_env("GDK_GL")) env_.set_env("GDK_GL", "disable");
      // Only success is final: after a failure the next available() call tries again. GDK_GL has
      // to be set before this, and a value the user chose is kept.
      initialised_ = gtk_init_check(nullptr, nullptr);
    }
    if (!initialised_) return false;
    // Either kind of host is enough. The X query comes first, so the bus call, which may block, is
    // made only when no XEmbed manager is found.
    return xembed_tray_manager() || status_notifier_host();
  }

  TrayImage load_image(const std::filesystem::path& path) override {
    GError* error = nullptr;
    GdkPixbuf* loaded = gdk_pixbuf_new_from_file(path.c_str(), &error);
    if (!loaded) {
      std::string reason = error ? error->message : "erro desconhecido";
      if (error) g_error_free(error);
      throw std::runtime_error("Imagem do ícone indisponível: " + path.string() + " (" + reason + ")");
    }
    // Returns a new pixbuf that has four channels even if the file had no alpha, so the copy below
    // can count on 4 bytes per pixel. FALSE means no colour is turned transparent.
    GdkPixbuf* rgba = gdk_pixbuf_add_alpha(loaded, FALSE, 0, 0, 0);
    g_object_unref(loaded);
    TrayImage image;
    image.source = path;
    image.width = gdk_pixbuf_get_width(rgba);
    image.height = gdk_pixbuf_get_height(rgba);
    int stride = gdk_pixbuf_get_rowstride(rgba);
    const guchar* pixels = gdk_pixbuf_read_pixels(rgba);
    image.rgba.resize(static_cast<std::size_t>(image.width) * image.height * 4);
    // Rows in the pixbuf may be padded to the stride, while image.rgba is tightly packed, hence
    // the copy row by row. For a 3x2 image, row 1 is read at offset `stride` and written at 12,
    // for 24 bytes in all. The pixels belong to `rgba`, so it is released only afterwards.
    for (int row = 0; row < image.height; ++row)
      std::memcpy(image.rgba.data() + static_cast<std::size_t>(row) * image.width * 4, pixels + row * stride,
                  static_cast<std::size_t>(image.width) * 4);
    g_object_unref(rgba);
    return image;
  }

  std::unique_ptr<TrayIcon> create_icon(const std::string& name, const TrayImage& image,
                                        const std::string& title) override {
    return std::make_unique<GtkIcon>(name, image, title);
  }

 private:
  platform::Env& env_;
  bool initialised_ = false;
};

}  // namespace

std::unique_ptr<TrayFacility> gtk_tray_facility(platform::Env& env) { return std::make_unique<GtkFacility>(env); }

std::unique_ptr<TrayFacility> system_tray_facility(platform::Env& env) {
  if (platform::current_system() == platform::System::kLinux) return gtk_tray_facility(env);
  return nullptr;
}

// The cast gives null for any other TrayIcon, such as a test's fake, and the result is then false.
bool activate_gtk_menu_item(TrayIcon& icon, const std::string& text) {
  auto* gtk = dynamic_cast<GtkIcon*>(&icon);
  return gtk && gtk->activate(text);
}

GtkIconState gtk_icon_state(TrayIcon& icon) {
  auto* gtk = dynamic_cast<GtkIcon*>(&icon);
  return gtk ? gtk->state() : GtkIconState{};
}

}  // namespace zf::tray
