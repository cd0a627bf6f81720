#include "shell/tray_gtk.hpp"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <string_view>

namespace quorvik::shell {

namespace {

constexpr const char* kHostName = "org.kde.StatusNotifierWatcher";
// Longer than the library's own registration takes on a busy machine.
constexpr guint kRegisteredWithinSeconds = 5;

// Where the library exported the icon on the bus: its menu's object, one
// level down, names it.
std::string exported_path(AppIndicator* indicator) {
    GObject* server = nullptr;
    g_object_get(indicator, "dbus-menu-server", &server, nullptr);
    if (!server) return "";
    gchar* menu_path = nullptr;
    g_object_get(server, "dbus-object", &menu_path, nullptr);
    g_object_unref(server);
    std::string path = menu_path ? menu_path : "";
    g_free(menu_path);
    constexpr std::string_view kMenu = "/Menu";
    if (!path.ends_with(kMenu)) return "";
    return path.substr(0, path.size() - kMenu.size());
}

}  // namespace

struct TrayIndicator::Impl {
    TrayIconSpec spec;
    AppIndicator* indicator = nullptr;
    GtkWidget* menu = nullptr;
    std::vector<std::string> ids;  // by menu position; outlives the items
    guint host_watch = 0;
    guint host_check = 0;
    GDBusConnection* host_bus = nullptr;

    static void on_activate(GtkMenuItem* item, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        auto* id = static_cast<const std::string*>(g_object_get_data(G_OBJECT(item), "quorvik-id"));
        if (id && self->spec.on_menu) self->spec.on_menu(*id);
    }

    // The library registers the icon with the tray host when it sees the
    // host's name, with the bus connection it asked for when it was made. On a
    // busy machine the name can be seen first: the library then skips the
    // registration for good, and the icon never shows. So the icon is
    // registered here, from the same connection, when the library has not done
    // it a while after the host appeared.
    static void on_host_appeared(GDBusConnection* bus, const gchar*, const gchar*, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        g_set_object(&self->host_bus, bus);
        if (self->host_check) g_source_remove(self->host_check);
        self->host_check =
            g_timeout_add_seconds(kRegisteredWithinSeconds, &Impl::on_host_check, self);
    }

    static void on_host_vanished(GDBusConnection*, const gchar*, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        if (self->host_check) g_source_remove(self->host_check);
        self->host_check = 0;
    }

    static gboolean on_host_check(gpointer data) {
        auto* self = static_cast<Impl*>(data);
        self->host_check = 0;
        gboolean registered = FALSE;
        g_object_get(self->indicator, "connected", &registered, nullptr);
        std::string path = registered ? "" : exported_path(self->indicator);
        if (!path.empty() && self->host_bus)
            g_dbus_connection_call(self->host_bus, kHostName, "/StatusNotifierWatcher", kHostName,
                                   "RegisterStatusNotifierItem", g_variant_new("(s)", path.c_str()),
                                   nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr, nullptr);
        return G_SOURCE_REMOVE;
    }
};

TrayIndicator::TrayIndicator(const std::string& id, const std::string& icon, TrayIconSpec spec)
    : impl_(std::make_unique<Impl>()) {
    impl_->spec = std::move(spec);
    // Indicators report no clicks: hosts open the menu on either button, so
    // spec.on_click has nothing to hear here.
    impl_->indicator =
        app_indicator_new(id.c_str(), icon.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    // Indicators carry no tooltip of their own; hosts show the title instead.
    app_indicator_set_title(impl_->indicator, impl_->spec.tooltip.c_str());
    // The library exports an indicator only once it has a menu: an icon that
    // offers none gets an empty one.
    impl_->ids.reserve(impl_->spec.menu.size());
    impl_->menu = gtk_menu_new();
    g_object_ref_sink(impl_->menu);
    for (const auto& entry : impl_->spec.menu) {
        impl_->ids.push_back(entry.id);
        GtkWidget* item = gtk_menu_item_new_with_label(entry.text.c_str());
        g_object_set_data(G_OBJECT(item), "quorvik-id", &impl_->ids.back());
        g_signal_connect(item, "activate", G_CALLBACK(&Impl::on_activate), impl_.get());
        gtk_menu_shell_append(GTK_MENU_SHELL(impl_->menu), item);
        gtk_widget_show(item);
    }
    app_indicator_set_menu(impl_->indicator, GTK_MENU(impl_->menu));
    app_indicator_set_status(impl_->indicator, APP_INDICATOR_STATUS_ACTIVE);
    impl_->host_watch =
        g_bus_watch_name(G_BUS_TYPE_SESSION, kHostName, G_BUS_NAME_WATCHER_FLAGS_NONE,
                         &Impl::on_host_appeared, &Impl::on_host_vanished, impl_.get(), nullptr);
}

TrayIndicator::~TrayIndicator() {
    if (impl_->host_watch) g_bus_unwatch_name(impl_->host_watch);
    if (impl_->host_check) g_source_remove(impl_->host_check);
    g_clear_object(&impl_->host_bus);
    if (impl_->indicator) {
        app_indicator_set_status(impl_->indicator, APP_INDICATOR_STATUS_PASSIVE);
        g_object_unref(impl_->indicator);
    }
    if (impl_->menu) {
        gtk_widget_destroy(impl_->menu);
        g_object_unref(impl_->menu);
    }
}

}  // namespace quorvik::shell
