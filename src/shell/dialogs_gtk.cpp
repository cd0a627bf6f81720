/*
 * Shows GTK native file choosers for opening and saving and passes the result to a callback. Each
 * show function builds a filter whose patterns ignore letter case, allocates a job holding the
 * dialog and the callback, and connects the response handler with the job as its data. The handler
 * copies the chosen names, drops the dialog reference, frees the job and only then calls the
 * callback.
 */
#include "shell/dialogs_gtk.hpp"

#include "shell/bridge.hpp"

#include <gtk/gtk.h>

namespace quorvik::shell {

namespace {

GtkFileFilter* make_filter(const FileFilter& filter) {
    GtkFileFilter* f = gtk_file_filter_new();
    gtk_file_filter_set_name(f, filter.name.c_str());
    // GTK 3 matches patterns case-sensitively; "photo.JPG" must still show.
    for (const auto& ext : filter.extensions)
        gtk_file_filter_add_pattern(f, case_insensitive_glob(ext).c_str());
    return f;
}

template <typename Result>
struct DialogJob {
    GtkFileChooserNative* dialog;
    UniqueFunction<void(std::optional<Result>)> done;
};

using OpenJob = DialogJob<std::vector<std::string>>;
using SaveJob = DialogJob<std::string>;

void on_open_response(GtkNativeDialog* dialog, gint response, gpointer data) {
    auto* job = static_cast<OpenJob*>(data);
    std::optional<std::vector<std::string>> result;
    if (response == GTK_RESPONSE_ACCEPT) {
        // An accept with no files still yields an empty vector, which differs from a cancel's
        // nullopt.
        result.emplace();
        GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
        for (GSList* it = files; it; it = it->next) {
            // Each name is copied into a std::string before its GLib buffer is freed.
            result->emplace_back(static_cast<char*>(it->data));
            g_free(it->data);
        }
        g_slist_free(files);
    }
    g_object_unref(job->dialog);
    // The callback is moved out before the job is deleted, so it stays alive while it runs even
    // though the job is gone.
    auto done = std::move(job->done);
    delete job;
    done(std::move(result));
}

void on_save_response(GtkNativeDialog* dialog, gint response, gpointer data) {
    auto* job = static_cast<SaveJob*>(data);
    std::optional<std::string> result;
    if (response == GTK_RESPONSE_ACCEPT) {
        // An accept that returns no filename yields nullopt, the same as a cancel.
        if (char* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
            result.emplace(name);
            g_free(name);
        }
    }
    g_object_unref(job->dialog);
    auto done = std::move(job->done);
    delete job;
    done(std::move(result));
}

}  // namespace

void show_open_dialog(const FileFilter& filter,
                      UniqueFunction<void(std::optional<std::vector<std::string>>)> done) {
    GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
        nullptr, nullptr, GTK_FILE_CHOOSER_ACTION_OPEN, nullptr, nullptr);
    // Several files may be picked; the response handler collects every one.
    gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(dialog), TRUE);
    gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(dialog), make_filter(filter));
    auto* job = new OpenJob{dialog, std::move(done)};
    g_signal_connect(dialog, "response", G_CALLBACK(on_open_response), job);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

void show_save_dialog(const std::string& default_name, const FileFilter& filter,
                      UniqueFunction<void(std::optional<std::string>)> done) {
    GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
        nullptr, nullptr, GTK_FILE_CHOOSER_ACTION_SAVE, nullptr, nullptr);
    // GTK asks before replacing an existing file, so an existing name comes back only after the
    // user has confirmed it.
    gtk_file_chooser_set_do_overwrite_confirmation(GTK_FILE_CHOOSER(dialog), TRUE);
    gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(dialog), default_name.c_str());
    gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(dialog), make_filter(filter));
    auto* job = new SaveJob{dialog, std::move(done)};
    g_signal_connect(dialog, "response", G_CALLBACK(on_save_response), job);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

}  // namespace quorvik::shell
