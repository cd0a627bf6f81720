/*
 * Stops the page's caret from blinking after a quiet spell by changing the GTK blink-time setting.
 * The constructor reads the user's blink settings, injects a script into `world` at document
 * start, and connects key, button and focus events on the view to restart(). restart() puts back
 * the saved blink time and re-arms a timeout of gtk-cursor-blink-timeout seconds. When that
 * timeout fires, on_timeout sets the blink time to kHeldBlinkMs, and 300 ms later on_held calls
 * quorvikShowCaret. That function blurs the focused field and refocuses it two animation frames
 * later with its selection restored.
 */
#include "shell/caret_gtk.hpp"

#include <initializer_list>
#include <utility>

namespace quorvik::shell {

namespace {
// About eleven days: the caret keeps its phase until the next input.
constexpr int kHeldBlinkMs = 1'000'000'000;

// A caret starts its blink shown when its field takes the focus; the held
// blink time is read then.
constexpr const char* kShowCaretScript = R"JS((() => {
  let composing = false;
  let away = null;
  addEventListener("compositionstart", () => { composing = true; }, true);
  addEventListener("compositionend", () => { composing = false; }, true);
  const back = () => {
    const was = away;
    away = null;
    if (!was || document.activeElement !== document.body) return;
    was.field.focus({ preventScroll: true });
    was.field.setSelectionRange(was.start, was.end, was.dir);
  };
  // A key in the moment the field is away still lands in it.
  addEventListener("keydown", back, true);
  globalThis.quorvikShowCaret = () => {
    const field = document.activeElement;
    if (composing || !field || typeof field.setSelectionRange !== "function") return;
    const start = field.selectionStart, end = field.selectionEnd, dir = field.selectionDirection;
    if (start === null) return;
    away = { field, start, end, dir };
    field.blur();
    // Back after a frame has drawn it without a caret.
    requestAnimationFrame(() => requestAnimationFrame(back));
  };
})();)JS";
}  // namespace

CaretBlinkHold::CaretBlinkHold(WebKitWebView* view, WebKitUserContentManager* content,
                               std::string world)
    : settings_(gtk_settings_get_default()), world_(std::move(world)) {
    gboolean blink = TRUE;
    gint time_ms = 0, timeout_s = 0;
    g_object_get(settings_, "gtk-cursor-blink", &blink, "gtk-cursor-blink-time", &time_ms,
                 "gtk-cursor-blink-timeout", &timeout_s, nullptr);
    // With blinking off, a non-positive time, or a time already at the held value, settings_ stays
    // null. restart() then does nothing, and the destructor skips the view because view_ stays
    // null.
    if (!blink || time_ms <= 0 || time_ms >= kHeldBlinkMs) {
        settings_ = nullptr;
        return;
    }
    view_ = WEBKIT_WEB_VIEW(g_object_ref(view));
    WebKitUserScript* script = webkit_user_script_new_for_world(
        kShowCaretScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, world_.c_str(), nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
    blink_ms_ = time_ms;
    // A zero or negative timeout keeps the default of 10 seconds.
    if (timeout_s > 0) timeout_s_ = static_cast<unsigned>(timeout_s);
    for (const char* signal : {"key-press-event", "button-press-event", "focus-in-event"})
        g_signal_connect(view_, signal, G_CALLBACK(&on_input), this);
    // The first timer starts here, so a window that is idle from the start gets held too.
    restart();
}

CaretBlinkHold::~CaretBlinkHold() {
    // The pending source and the signal handlers are removed before the object goes away. A held
    // blink time is then put back, because the setting object is shared and outlives this one.
    if (timer_) g_source_remove(timer_);
    if (view_) {
        g_signal_handlers_disconnect_by_data(view_, this);
        g_object_unref(view_);
    }
    if (held_) set_blink_time(blink_ms_);
}

gboolean CaretBlinkHold::on_input(GtkWidget*, GdkEvent*, gpointer self) {
    static_cast<CaretBlinkHold*>(self)->restart();
    return FALSE;  // the page still gets the event
}

gboolean CaretBlinkHold::on_timeout(gpointer self) {
    auto* hold = static_cast<CaretBlinkHold*>(self);
    // The id is zeroed because returning G_SOURCE_REMOVE ends this source, and restart() must not
    // remove it a second time.
    hold->timer_ = 0;
    hold->held_ = true;
    hold->set_blink_time(kHeldBlinkMs);
    // The new blink time reaches the web process first.
    hold->timer_ = g_timeout_add(300, &on_held, hold);
    return G_SOURCE_REMOVE;
}

gboolean CaretBlinkHold::on_held(gpointer self) {
    auto* hold = static_cast<CaretBlinkHold*>(self);
    hold->timer_ = 0;
    // The call runs in world_, where the injected script defined the function; the optional call
    // does nothing if that function is absent.
    webkit_web_view_evaluate_javascript(hold->view_, "globalThis.quorvikShowCaret?.()", -1,
                                        hold->world_.c_str(), nullptr, nullptr, nullptr, nullptr);
    return G_SOURCE_REMOVE;
}

void CaretBlinkHold::restart() {
    if (!settings_) return;
    // Any input ends a hold first, restoring the user's blink time. It then replaces the pending
    // timer, so the quiet period counts from this event.
    if (held_) {
        held_ = false;
        set_blink_time(blink_ms_);
    }
    if (timer_) g_source_remove(timer_);
    timer_ = g_timeout_add_seconds(timeout_s_, &on_timeout, this);
}

void CaretBlinkHold::set_blink_time(int ms) {
    g_object_set(settings_, "gtk-cursor-blink-time", ms, nullptr);
}

}  // namespace quorvik::shell
