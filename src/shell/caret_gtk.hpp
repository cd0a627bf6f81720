// The focused field's caret stops blinking when nobody types.

#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <string>

namespace quorvik::shell {

// WebKit blinks a focused field's caret without end, and every blink is a
// rendering update of the page and a repaint of the window: about 1-4% of a
// core while the window only waits. GTK's own fields stop blinking after
// "gtk-cursor-blink-timeout" seconds without input; this does the same for
// the page by holding the blink time very long until the next key, click or
// focus. Holding shows the caret first, as GTK does: the field takes the
// focus again, unless an input method is composing in it. A user who turned
// blinking off is left alone.
class CaretBlinkHold {
  public:
    // Watches input to `view`; its script runs in the page's `world` of
    // `content`, the view's content manager.
    CaretBlinkHold(WebKitWebView* view, WebKitUserContentManager* content, std::string world);
    ~CaretBlinkHold();
    CaretBlinkHold(const CaretBlinkHold&) = delete;
    CaretBlinkHold& operator=(const CaretBlinkHold&) = delete;

  private:
    static gboolean on_input(GtkWidget*, GdkEvent*, gpointer self);
    static gboolean on_timeout(gpointer self);
    static gboolean on_held(gpointer self);
    void restart();
    void set_blink_time(int ms);

    GtkSettings* settings_;
    WebKitWebView* view_ = nullptr;
    std::string world_;
    int blink_ms_ = 1200;
    unsigned timeout_s_ = 10;
    guint timer_ = 0;
    bool held_ = false;
};

}  // namespace quorvik::shell
