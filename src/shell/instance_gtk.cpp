// One program per user session, with GApplication: the first launch owns the
// application id on the session bus, a later one calls its "Activate" and
// leaves. A plain GApplication, not GtkApplication: that one also looks for
// session managers and starts the desktop portal at every start, none of
// which this program uses.

#include "shell/instance_gtk.hpp"

#include "app/process_control.hpp"
#include "shell/shell.hpp"
#include "support/log.hpp"

#include <gdk/gdkx.h>
#include <gio/gio.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

namespace quorvik::shell {

namespace {

struct Instance {
    bool take_over = false;
    std::function<void()> activated;
    std::function<void()> replaced;
};

Instance& instance() {
    static Instance the_instance;
    return the_instance;
}

// The launcher's startup id, which lets a window take the focus from what the
// user was in (a window manager refuses it to a program that merely asks).
constexpr const char* kStartupIdKey = "desktop-startup-id";

const char* startup_id(GVariant* platform_data) {
    const char* id = nullptr;
    if (!g_variant_lookup(platform_data, kStartupIdKey, "&s", &id)) return nullptr;
    return id;
}

// GApplication with the startup id taken along, as GtkApplication does.
struct InstanceApp {
    GApplication parent;
};

struct InstanceAppClass {
    GApplicationClass parent_class;
};

G_DEFINE_TYPE(InstanceApp, instance_app, G_TYPE_APPLICATION)

void instance_app_init(InstanceApp*) {}

void instance_app_before_emit(GApplication* app, GVariant* platform_data) {
    G_APPLICATION_CLASS(instance_app_parent_class)->before_emit(app, platform_data);
    GdkDisplay* display = gdk_display_get_default();
    if (const char* id = startup_id(platform_data); id && GDK_IS_X11_DISPLAY(display))
        gdk_x11_display_set_startup_notification_id(display, id);
}

void instance_app_after_emit(GApplication* app, GVariant* platform_data) {
    // The launcher stops showing that the program is starting.
    if (const char* id = startup_id(platform_data))
        if (GdkDisplay* display = gdk_display_get_default())
            gdk_display_notify_startup_complete(display, id);
    G_APPLICATION_CLASS(instance_app_parent_class)->after_emit(app, platform_data);
}

void instance_app_class_init(InstanceAppClass* klass) {
    G_APPLICATION_CLASS(klass)->before_emit = &instance_app_before_emit;
    G_APPLICATION_CLASS(klass)->after_emit = &instance_app_after_emit;
}

void on_activate(GApplication*, gpointer) {
    if (instance().activated) instance().activated();
}

gboolean on_name_lost(GApplication*, gpointer) {
    if (instance().replaced) instance().replaced();
    return TRUE;
}

// Where GApplication publishes itself: the id with its dots as slashes.
std::string object_path_of(const std::string& app_id) {
    std::string path = "/";
    for (char c : app_id) path += c == '.' ? '/' : c == '-' ? '_' : c;
    return path;
}

// How long a later launch waits for the running program, all questions
// together: one that is busy starting may take a while to answer; one that is
// stopped or stuck must not hold the launch for ever (the bus's own wait is
// 25 s for each call).
constexpr std::chrono::seconds kAnswerWait{20};

// The end of a launch's wait. GApplication asks the running program for its
// actions while it registers, with the bus's own wait and no way to set
// another; it does take a cancellable, which this cancels when the wait is
// over.
class Deadline {
  public:
    explicit Deadline(std::chrono::steady_clock::duration wait)
        : at_(std::chrono::steady_clock::now() + wait), cancellable_(g_cancellable_new()) {
        timer_ = std::thread([this] {
            std::unique_lock lock(mutex_);
            if (!ended_.wait_until(lock, at_, [this] { return done_; }))
                g_cancellable_cancel(cancellable_);
        });
    }
    ~Deadline() {
        {
            std::lock_guard lock(mutex_);
            done_ = true;
        }
        ended_.notify_one();
        timer_.join();
        g_object_unref(cancellable_);
    }
    Deadline(const Deadline&) = delete;
    Deadline& operator=(const Deadline&) = delete;

    GCancellable* cancellable() const { return cancellable_; }
    // What is left, for a call that takes a time-out (at least 1 ms: 0 or
    // less would mean the bus's default).
    int remaining_ms() const {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            at_ - std::chrono::steady_clock::now());
        return static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 1));
    }

  private:
    std::chrono::steady_clock::time_point at_;
    GCancellable* cancellable_;
    std::mutex mutex_;
    std::condition_variable ended_;
    bool done_ = false;
    std::thread timer_;
};

// The bus daemon answers for itself, whatever the program does.
constexpr int kBusWaitMs = 5000;

enum class Owner { Nobody, Other, Unknown };

// Whether another connection owns `app_id` on the bus.
Owner owner_of(const std::string& app_id) {
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (!bus) return Owner::Unknown;
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "GetNameOwner", g_variant_new("(s)", app_id.c_str()), G_VARIANT_TYPE("(s)"),
        G_DBUS_CALL_FLAGS_NONE, kBusWaitMs, nullptr, &error);
    Owner owner = Owner::Unknown;
    if (reply) {
        const char* name = nullptr;
        g_variant_get(reply, "(&s)", &name);
        const char* self = g_dbus_connection_get_unique_name(bus);
        owner = self && std::string_view(name) == self ? Owner::Unknown : Owner::Other;
        g_variant_unref(reply);
    } else {
        if (g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER))
            owner = Owner::Nobody;
        g_error_free(error);
    }
    g_object_unref(bus);
    return owner;
}

// Asks the program that owns the id to show its window and waits until it
// has: nullptr, or why not.
GError* activate_running(GDBusConnection* bus, const std::string& app_id,
                         const Deadline& deadline) {
    GVariantBuilder data;
    g_variant_builder_init(&data, G_VARIANT_TYPE_VARDICT);
    GdkDisplay* display = gdk_display_get_default();
    if (GDK_IS_X11_DISPLAY(display))
        if (const char* id = gdk_x11_display_get_startup_notification_id(display))
            g_variant_builder_add(&data, "{sv}", kStartupIdKey, g_variant_new_string(id));
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(
        bus, app_id.c_str(), object_path_of(app_id).c_str(), "org.freedesktop.Application",
        "Activate", g_variant_new("(a{sv})", &data), nullptr, G_DBUS_CALL_FLAGS_NONE,
        deadline.remaining_ms(), deadline.cancellable(), &error);
    if (reply) g_variant_unref(reply);
    return error;
}

}  // namespace

void read_take_over_marker() {
    const std::string name(kTakeOverVariable);
    instance().take_over = g_getenv(name.c_str()) != nullptr;
    g_unsetenv(name.c_str());
}

void on_instance_events(std::function<void()> activated, std::function<void()> replaced) {
    instance().activated = std::move(activated);
    instance().replaced = std::move(replaced);
}

Launch claim_instance(std::string_view app_id) {
    const std::string id(app_id);
    // A restart's new program replaces this one, so this one lets it.
    auto flags = static_cast<GApplicationFlags>(G_APPLICATION_ALLOW_REPLACEMENT |
                                                (instance().take_over ? G_APPLICATION_REPLACE : 0));
    Deadline deadline(kAnswerWait);
    // A program that quits between our two steps leaves the id free: try again.
    for (int attempt = 0; attempt < 3; ++attempt) {
        // Never unreferenced: GApplication cannot leave the bus, and this one
        // is the program's for its whole life (or the process ends soon).
        auto* app = G_APPLICATION(g_object_new(instance_app_get_type(), "application-id",
                                               id.c_str(), "flags", flags, nullptr));
        g_signal_connect(app, "activate", G_CALLBACK(&on_activate), nullptr);
        g_signal_connect(app, "name-lost", G_CALLBACK(&on_name_lost), nullptr);
        GError* error = nullptr;
        if (g_application_register(app, deadline.cancellable(), &error)) {
            if (!g_application_get_is_remote(app)) {
                // GApplication goes on without a bus: there is nobody to ask,
                // and every launch starts a program of its own.
                if (!g_application_get_dbus_connection(app))
                    log_line(
                        "[Shell] no session bus: a second launch would start a second program");
                return Launch::First;
            }
            error = activate_running(g_application_get_dbus_connection(app), id, deadline);
            if (!error) {
                log_line("[Shell] ZALTO Desktop is running already: its window is shown");
                return Launch::HandedOver;
            }
        } else {
            // Registering fails when the owner of the id does not answer it:
            // a program that is stopped or stuck, still holding the storage.
            // Only a bus that does not say who owns the id leaves this launch
            // to start on its own, as without a bus.
            Owner owner = owner_of(id);
            if (owner == Owner::Unknown) {
                log_line(std::string("[Shell] cannot tell whether ZALTO Desktop runs already: ") +
                         error->message);
                g_error_free(error);
                return Launch::First;
            }
            if (owner == Owner::Nobody) {
                g_error_free(error);
                continue;
            }
        }
        bool stuck = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT) ||
                     g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
        log_line(std::string("[Shell] the running ZALTO Desktop did not answer: ") +
                 (stuck ? "no answer within " + std::to_string(kAnswerWait.count()) + " s"
                        : std::string(error->message)));
        g_error_free(error);
        if (stuck) break;
    }
    return Launch::NoAnswer;
}

}  // namespace quorvik::shell
