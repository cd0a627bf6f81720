// The page's alert, confirm and prompt, and the question before it is left,
// as dialogs of the program's own: modal to its window and titled with its
// name (the web view's own are titled "JavaScript - " and the page's address).

#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <string>

namespace quorvik::shell {

// Shows `request` over `parent` and answers it once the user has, keeping a
// reference to it meanwhile; UI thread only. Destroying the dialog answers
// it as a cancel.
GtkWidget* show_script_dialog(GtkWindow* parent, const std::string& title,
                              WebKitScriptDialog* request);

}  // namespace quorvik::shell
