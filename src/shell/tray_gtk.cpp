#include "shell/tray_gtk.hpp"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

namespace quorvik::shell {

struct TrayIndicator::Impl {
    TrayIconSpec spec;
    AppIndicator* indicator = nullptr;
    GtkWidget* menu = nullptr;
    std::vector<std::string> ids;  // by menu position; outlives the items

    static void on_activate(GtkMenuItem* item, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        auto* id = static_cast<const std::string*>(g_object_get_data(G_OBJECT(item), "quorvik-id"));
        if (id && self->spec.on_menu) self->spec.on_menu(*id);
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
}

TrayIndicator::~TrayIndicator() {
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
