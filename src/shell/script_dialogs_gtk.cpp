/*
 * Shows a page's alert, confirm, prompt or leave-page question as a GTK message dialog over the
 * parent window, with button labels taken from the web view's own translations. show_script_dialog
 * builds the dialog, takes its own reference to the request and gives one heap job to two signal
 * handlers. on_response writes the user's answer into the request and destroys the dialog.
 * on_destroy runs however the dialog ends: it closes the request, drops the reference and frees
 * the job, so the page is released exactly once.
 */
#include "shell/script_dialogs_gtk.hpp"

namespace quorvik::shell {

namespace {

// The labels of the web view's own dialogs, as it translates them.
const char* webkit_text(const char* text) {
    // Looks the text up in the web view's gettext domain; a string with no translation comes back
    // as given.
    return g_dgettext("WebKitGTK-4.1", text);
}

struct ScriptDialogJob {
    WebKitScriptDialog* request;
    GtkEntry* entry;  // a prompt's, else null
};

void on_response(GtkDialog* dialog, gint response, gpointer data) {
    auto* job = static_cast<ScriptDialogJob*>(data);
    // Any other response, such as closing the dialog with Escape or the title bar, counts as a
    // cancel.
    const bool accepted = response == GTK_RESPONSE_OK;
    switch (webkit_script_dialog_get_dialog_type(job->request)) {
        case WEBKIT_SCRIPT_DIALOG_CONFIRM:
        case WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM:
            webkit_script_dialog_confirm_set_confirmed(job->request, accepted);
            break;
        case WEBKIT_SCRIPT_DIALOG_PROMPT:
            // Left unset, the page's prompt() answers null: a cancel.
            if (accepted)
                webkit_script_dialog_prompt_set_text(job->request, gtk_entry_get_text(job->entry));
            break;
        case WEBKIT_SCRIPT_DIALOG_ALERT:
            break;
    }
    // The answer is set before this; destruction then fires on_destroy, which sends it to the
    // page.
    gtk_widget_destroy(GTK_WIDGET(dialog));
}

// However the dialog goes (answered, or destroyed with the window), the page
// waits no longer.
void on_destroy(GtkWidget* dialog, gpointer data) {
    auto* job = static_cast<ScriptDialogJob*>(data);
    // Once the job is freed, no later response may reach it.
    g_signal_handlers_disconnect_by_data(dialog, job);
    webkit_script_dialog_close(job->request);
    webkit_script_dialog_unref(job->request);
    delete job;
}

}  // namespace

GtkWidget* show_script_dialog(GtkWindow* parent, const std::string& title,
                              WebKitScriptDialog* request) {
    const WebKitScriptDialogType type = webkit_script_dialog_get_dialog_type(request);
    const char* message = webkit_script_dialog_get_message(request);
    // A leave-page question from a page that gave no text gets the engine's standard wording.
    if (type == WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM && (!message || !*message))
        message = webkit_text("Are you sure you want to leave this page?");
    GtkWidget* dialog = gtk_message_dialog_new(
        parent, static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
        type == WEBKIT_SCRIPT_DIALOG_ALERT ? GTK_MESSAGE_INFO : GTK_MESSAGE_QUESTION,
        GTK_BUTTONS_NONE, "%s", message ? message : "");
    gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());

    // The job's own reference keeps the request alive after the signal returns, until on_destroy
    // drops it.
    auto* job = new ScriptDialogJob{webkit_script_dialog_ref(request), nullptr};
    switch (type) {
        case WEBKIT_SCRIPT_DIALOG_ALERT:
            gtk_dialog_add_button(GTK_DIALOG(dialog), webkit_text("_Close"), GTK_RESPONSE_OK);
            break;
        case WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM:
            gtk_dialog_add_button(GTK_DIALOG(dialog), webkit_text("Stay on Page"),
                                  GTK_RESPONSE_CANCEL);
            gtk_dialog_add_button(GTK_DIALOG(dialog), webkit_text("Leave Page"), GTK_RESPONSE_OK);
            break;
        case WEBKIT_SCRIPT_DIALOG_PROMPT: {
            GtkWidget* entry = gtk_entry_new();
            const char* text = webkit_script_dialog_prompt_get_default_text(request);
            gtk_entry_set_text(GTK_ENTRY(entry), text ? text : "");
            gtk_entry_set_activates_default(GTK_ENTRY(entry), TRUE);
            gtk_container_add(
                GTK_CONTAINER(gtk_message_dialog_get_message_area(GTK_MESSAGE_DIALOG(dialog))),
                entry);
            gtk_widget_show(entry);
            job->entry = GTK_ENTRY(entry);
        }
            // A prompt gets the same Cancel and OK buttons as a confirm.
            [[fallthrough]];
        case WEBKIT_SCRIPT_DIALOG_CONFIRM:
            gtk_dialog_add_button(GTK_DIALOG(dialog), webkit_text("_Cancel"), GTK_RESPONSE_CANCEL);
            gtk_dialog_add_button(GTK_DIALOG(dialog), webkit_text("_OK"), GTK_RESPONSE_OK);
            break;
    }
    // With OK as default, Enter in a prompt's entry accepts the typed text.
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
    g_signal_connect(dialog, "response", G_CALLBACK(on_response), job);
    g_signal_connect(dialog, "destroy", G_CALLBACK(on_destroy), job);
    gtk_widget_show(dialog);
    // A prompt takes what is typed at once, over its default text.
    if (job->entry) gtk_widget_grab_focus(GTK_WIDGET(job->entry));
    return dialog;
}

}  // namespace quorvik::shell
