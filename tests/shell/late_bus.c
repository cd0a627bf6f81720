// Preloaded into the program by a window test: every g_bus_get() answer comes
// a while late, as on a machine that is busy at login, so a library that
// asks for the session bus gets it after it has seen names on that bus.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <gio/gio.h>

enum { kLateMs = 500 };

typedef struct {
    GAsyncReadyCallback callback;
    gpointer data;
    GObject* source;
    GAsyncResult* result;
} Held;

static gboolean hand_over(gpointer raw) {
    Held* held = raw;
    held->callback(held->source, held->result, held->data);
    g_object_unref(held->result);
    g_free(held);
    return G_SOURCE_REMOVE;
}

static void hold(GObject* source, GAsyncResult* result, gpointer raw) {
    Held* held = raw;
    held->source = source;
    held->result = g_object_ref(result);
    g_timeout_add(kLateMs, hand_over, held);
}

void g_bus_get(GBusType type, GCancellable* cancellable, GAsyncReadyCallback callback,
               gpointer data) {
    static void (*real)(GBusType, GCancellable*, GAsyncReadyCallback, gpointer);
    if (!real)
        real = (void (*)(GBusType, GCancellable*, GAsyncReadyCallback, gpointer))dlsym(RTLD_NEXT,
                                                                                       "g_bus_get");
    Held* held = g_new0(Held, 1);
    held->callback = callback;
    held->data = data;
    real(type, cancellable, hold, held);
}
