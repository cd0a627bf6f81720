// The GTK backend of the shell: a GtkWindow with a WebKitWebView that serves
// the embedded page from the "quorvik" scheme, the tray indicators and the
// page bridge.

#include "shell/shell.hpp"

#include "app/app_commands.hpp"
#include "platform/opener.hpp"
#include "shell/bridge.hpp"
#include "shell/caret_gtk.hpp"
#include "shell/dialogs_gtk.hpp"
#include "shell/instance_gtk.hpp"
#include "shell/script_dialogs_gtk.hpp"
#include "shell/tray_gtk.hpp"
#include "support/log.hpp"
#include "support/runtime.hpp"

#include <glib/gstdio.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <boost/asio/async_result.hpp>

#include <cerrno>
#include <cstdio>
#include <string>

namespace quorvik::shell {

namespace {

gboolean run_posted(gpointer data) {
    (*static_cast<UniqueFunction<void()>*>(data))();
    return G_SOURCE_REMOVE;
}

void free_posted(gpointer data) {
    delete static_cast<UniqueFunction<void()>*>(data);
}

}  // namespace

void post_to_ui(UniqueFunction<void()> fn) {
    // An idle source on the default context: FIFO among equal priorities and
    // never run inline, so a reply given on the UI thread is batched as well.
    g_idle_add_full(G_PRIORITY_DEFAULT, &run_posted, new UniqueFunction<void()>(std::move(fn)),
                    &free_posted);
}

void init_ui() {
    // Without compositing the web process needs ~70 MB less and still paints
    // everything this page does.
    g_setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", FALSE);
    // The window's class, which the desktop entry's StartupWMClass names.
    g_set_prgname("quorvik-desktop");
    read_take_over_marker();
    gtk_init(nullptr, nullptr);
}

namespace {

// The web view and the queue towards it, shared with replies and channels
// that may outlive a page.
struct PageLink : std::enable_shared_from_this<PageLink> {
    PageQueue queue;
    WebKitWebView* view = nullptr;  // UI thread only; null once the shell is gone

    explicit PageLink(std::function<void()> schedule) : queue(std::move(schedule)) {}

    void drain();
};

// What a script carries off the page's backlog once the page has run it.
struct RunningBatch {
    std::weak_ptr<PageLink> link;
    PageQueue::Batch batch;
};

void on_batch_run(GObject* view, GAsyncResult* result, gpointer data) {
    std::unique_ptr<RunningBatch> running(static_cast<RunningBatch*>(data));
    GError* error = nullptr;
    if (JSCValue* value =
            webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, &error))
        g_object_unref(value);
    if (error) g_error_free(error);
    if (auto link = running->link.lock()) link->queue.delivered(running->batch);
}

void PageLink::drain() {
    PageQueue::Batch batch = queue.take();
    if (batch.script.empty()) return;
    if (!view) {
        queue.delivered(batch);
        return;
    }
    std::string script = std::move(batch.script);
    auto* running = new RunningBatch{weak_from_this(), std::move(batch)};
    webkit_web_view_evaluate_javascript(view, script.data(), static_cast<gssize>(script.size()),
                                        nullptr, nullptr, nullptr, on_batch_run, running);
}

std::shared_ptr<PageLink> make_page_link() {
    // The queue's drain request refers back to its link weakly: no cycle.
    auto self = std::make_shared<std::weak_ptr<PageLink>>();
    auto link = std::make_shared<PageLink>([self] {
        post_to_ui([weak = *self] {
            if (auto l = weak.lock()) l->drain();
        });
    });
    *self = link;
    return link;
}

class BridgeReply final : public Reply {
  public:
    BridgeReply(std::shared_ptr<PageLink> link, std::uint64_t generation, std::string id)
        : link_(std::move(link)), generation_(generation), id_(std::move(id)) {}
    void answer(CommandOutcome outcome) override {
        link_->queue.push_reply(generation_, id_, outcome);
    }

  private:
    std::shared_ptr<PageLink> link_;
    std::uint64_t generation_;
    std::string id_;
};

class BridgeChannel final : public Channel {
  public:
    BridgeChannel(std::shared_ptr<PageLink> link, std::uint64_t generation, std::uint32_t id)
        : link_(std::move(link)), generation_(generation), id_(id) {}
    bool send(std::string json_text) override {
        return link_->queue.push_channel(generation_, id_, json_text);
    }
    awaitable<void> room() override { co_await link_->queue.flow().room(); }

  private:
    std::shared_ptr<PageLink> link_;
    std::uint64_t generation_;
    std::uint32_t id_;
};

class GtkWindowHandle final : public WindowHandle {
  public:
    explicit GtkWindowHandle(GtkWidget* window) : window_(window) {}
    void show() override { gtk_widget_show(window_); }
    void hide() override { gtk_widget_hide(window_); }
    void set_focus() override { gtk_window_present(GTK_WINDOW(window_)); }

  private:
    GtkWidget* window_;
};

// Writes the configured tray image where the indicator host can read it.
std::string install_tray_image(const AppContext& context) {
    auto image = serve_asset(context.icons, "/" + context.tray.icon);
    if (!image) return {};
    gchar* dir = g_build_filename(g_get_user_runtime_dir(), "quorvik", nullptr);
    gchar* path = g_build_filename(dir, "tray-icon.png", nullptr);
    std::string result;
    if (g_mkdir_with_parents(dir, 0700) == 0 &&
        g_file_set_contents(path, image->body.data(), static_cast<gssize>(image->body.size()),
                            nullptr))
        result = path;
    g_free(path);
    g_free(dir);
    return result;
}

constexpr const char* kGenericTrayIcon = "application-x-executable";

// The window's file dialogs: shown on the UI thread, answered on the runtime.
class GtkDialogs final : public Dialogs {
  public:
    // Not coroutines themselves: the initiation runs when the caller awaits,
    // with its arguments kept in the operation (g++ 12 mishandles lambda
    // captures inside coroutine bodies).
    awaitable<std::optional<std::vector<std::string>>> pick_files(FileFilter filter) override {
        using Result = std::optional<std::vector<std::string>>;
        return asio::async_initiate<const asio::use_awaitable_t<>&, void(Result)>(
            [](auto handler, FileFilter filter) {
                post_to_ui([filter = std::move(filter), h = std::move(handler)]() mutable {
                    show_open_dialog(filter, [h = std::move(h)](Result r) mutable {
                        complete_on_runtime(std::move(h), std::move(r));
                    });
                });
            },
            asio::use_awaitable, std::move(filter));
    }

    awaitable<std::optional<std::string>> save_file(std::string default_name,
                                                    FileFilter filter) override {
        using Result = std::optional<std::string>;
        return asio::async_initiate<const asio::use_awaitable_t<>&, void(Result)>(
            [](auto handler, std::string name, FileFilter filter) {
                post_to_ui([name = std::move(name), filter = std::move(filter),
                            h = std::move(handler)]() mutable {
                    show_save_dialog(name, filter, [h = std::move(h)](Result r) mutable {
                        complete_on_runtime(std::move(h), std::move(r));
                    });
                });
            },
            asio::use_awaitable, std::move(default_name), std::move(filter));
    }

  private:
    // The waiting coroutine resumes on its own executor, never on the UI thread.
    template <typename Handler, typename Result>
    static void complete_on_runtime(Handler h, Result r) {
        auto ex = asio::get_associated_executor(h, runtime().executor());
        asio::post(ex,
                   [h = std::move(h), r = std::move(r)]() mutable { std::move(h)(std::move(r)); });
    }
};

// What a call from the page is carried with: channels back to that page and
// the window's dialogs.
class PageCarrier final : public Carrier {
  public:
    explicit PageCarrier(std::shared_ptr<PageLink> page) : page_(std::move(page)) {}
    std::shared_ptr<Channel> channel(std::uint32_t id) override {
        return std::make_shared<BridgeChannel>(page_, page_->queue.generation(), id);
    }
    Dialogs& dialogs() override { return dialogs_; }

  private:
    std::shared_ptr<PageLink> page_;
    GtkDialogs dialogs_;
};

}  // namespace

struct Shell::Impl final : AppHandle {
    AppContext context;
    ShellHandlers handlers;
    std::shared_ptr<PageLink> page = make_page_link();
    std::shared_ptr<PageCarrier> carrier = std::make_shared<PageCarrier>(page);
    GtkWidget* main_window = nullptr;
    WebKitWebView* view = nullptr;
    std::unique_ptr<GtkWindowHandle> window_handle;
    std::unique_ptr<CaretBlinkHold> caret_hold;
    std::unique_ptr<TrayIndicator> configured_tray;
    std::vector<std::unique_ptr<TrayIndicator>> trays;
    std::unique_ptr<AppState> state;
    std::vector<std::string> frame_origins;
    // The page's open alert, confirm or prompt, if any (null once it is gone).
    GtkWidget* script_dialog = nullptr;
    // Whether the page in the window has finished loading since it was last
    // (re)started: a page whose process dies before that is not started again.
    bool page_loaded = false;
    int exit_code = 0;

    // --- AppHandle ---
    WindowHandle* window(std::string_view label) override {
        return label == context.window.label ? window_handle.get() : nullptr;
    }

    void exit(int code) override {
        exit_code = code;
        gtk_main_quit();
    }

    bool add_tray_icon(TrayIconSpec spec) override {
        std::string id = "quorvik-tray-" + std::to_string(trays.size() + 1);
        trays.push_back(std::make_unique<TrayIndicator>(id, kGenericTrayIcon, std::move(spec)));
        return true;
    }

    // --- start-up ---
    void create_configured_tray() {
        std::string image = install_tray_image(context);
        if (image.empty()) image = kGenericTrayIcon;
        TrayIconSpec spec;
        spec.tooltip = context.tray.tooltip;
        configured_tray = std::make_unique<TrayIndicator>(context.tray.id, image, std::move(spec));
    }

    void create_window() {
        gchar* data_dir = g_build_filename(g_get_user_data_dir(), "quorvik", nullptr);
        gchar* cache_dir = g_build_filename(g_get_user_cache_dir(), "quorvik", nullptr);
        // The page keeps the login token and API keys in its storage; the
        // engine's HTTP cache keeps the frames' addresses, the trading
        // frame's with the login token in it, in files any user may read:
        // both folders this user's only.
        for (const gchar* dir : {data_dir, cache_dir}) {
            if (g_mkdir_with_parents(dir, 0700) != 0 || g_chmod(dir, 0700) != 0)
                log_line(std::string("[Shell] cannot make ") + dir +
                         " private: " + g_strerror(errno));
        }
        // A data manager with a base folder keeps localStorage across runs.
        WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
            "base-data-directory", data_dir, "base-cache-directory", cache_dir, nullptr);
        g_free(data_dir);
        g_free(cache_dir);
        WebKitWebContext* web_context = webkit_web_context_new_with_website_data_manager(data);
        g_object_unref(data);

        const std::string scheme(kScheme);
        webkit_web_context_register_uri_scheme(web_context, scheme.c_str(), &on_scheme_request,
                                               this, nullptr);
        // Secure: crypto.subtle and friends. CORS-enabled: fetch() of own files.
        WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context);
        webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
        webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());

        WebKitUserContentManager* content = webkit_user_content_manager_new();
        const std::string handler(kMessageHandler), world(kBridgeWorld);
        // Only the isolated world gets the handler: no page script, in any
        // frame, can call it directly.
        webkit_user_content_manager_register_script_message_handler_in_world(
            content, handler.c_str(), world.c_str());
        g_signal_connect(content, ("script-message-received::" + handler).c_str(),
                         G_CALLBACK(&on_script_message), this);
        const std::string allow = std::string(kAppOrigin) + "/*";
        const gchar* allow_list[] = {allow.c_str(), nullptr};
        const std::string source = bridge_script();
        WebKitUserScript* script = webkit_user_script_new_for_world(
            source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
            WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, world.c_str(), allow_list, nullptr);
        webkit_user_content_manager_add_script(content, script);
        webkit_user_script_unref(script);
        if (context.platform_url) {
            const std::string address = platform_url_script(*context.platform_url);
            WebKitUserScript* page_script = webkit_user_script_new(
                address.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr);
            webkit_user_content_manager_add_script(content, page_script);
            webkit_user_script_unref(page_script);
        }

        view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context,
                                            "user-content-manager", content, nullptr));
        g_object_unref(web_context);
        g_object_unref(content);
        g_signal_connect(view, "decide-policy", G_CALLBACK(&on_decide_policy), this);
        g_signal_connect(view, "load-changed", G_CALLBACK(&on_load_changed), this);
        g_signal_connect(view, "web-process-terminated", G_CALLBACK(&on_web_process_terminated),
                         this);
        g_signal_connect(view, "permission-request", G_CALLBACK(&on_permission_request), this);
        g_signal_connect(view, "script-dialog", G_CALLBACK(&on_script_dialog), this);
        caret_hold = std::make_unique<CaretBlinkHold>(
            view, webkit_web_view_get_user_content_manager(view), world);
        frame_origins = shell::frame_origins(context.platform_url);
        page->view = view;

        // Developer tools only in builds made for them, never in a release.
        WebKitSettings* settings = webkit_web_view_get_settings(view);
        webkit_settings_set_enable_developer_extras(settings, context.developer_tools);

        main_window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        gtk_window_set_title(GTK_WINDOW(main_window), context.window.title.c_str());
        gtk_window_set_default_size(GTK_WINDOW(main_window), static_cast<int>(context.window.width),
                                    static_cast<int>(context.window.height));
        if (context.window.center)
            gtk_window_set_position(GTK_WINDOW(main_window), GTK_WIN_POS_CENTER);
        if (const RgbaImage& icon = context.window_image; icon.pixels) {
            // The pixels live in the program: the pixbuf uses them in place.
            GdkPixbuf* pixbuf =
                gdk_pixbuf_new_from_data(icon.pixels, GDK_COLORSPACE_RGB, TRUE, 8, icon.width,
                                         icon.height, icon.width * 4, nullptr, nullptr);
            gtk_window_set_icon(GTK_WINDOW(main_window), pixbuf);
            g_object_unref(pixbuf);
        }
        gtk_container_add(GTK_CONTAINER(main_window), GTK_WIDGET(view));
        g_signal_connect(main_window, "delete-event", G_CALLBACK(&on_delete_event), this);
        window_handle = std::make_unique<GtkWindowHandle>(main_window);

        const std::string start(kStartUrl);
        webkit_web_view_load_uri(view, start.c_str());
        gtk_widget_show_all(main_window);
    }

    static gboolean on_ready(gpointer data) {
        auto* self = static_cast<Impl*>(data);
        self->create_window();
        // After the window: its web process starts meanwhile, and the tray's
        // bus calls (some 30 ms) are no longer on the way to the first screen.
        self->create_configured_tray();
        self->state = self->handlers.setup(*self);
        if (!self->state) {
            std::fprintf(stderr,
                         "error while running the application: setup failed: "
                         "the tray icon could not be created\n");
            self->exit(101);
        }
        return G_SOURCE_REMOVE;
    }

    // --- signal handlers ---
    static gboolean on_delete_event(GtkWidget*, GdkEvent*, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        return self->handlers.window_event(*self->window_handle, true) ? TRUE : FALSE;
    }

    static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        // A new document: replies and channels of the old one have nobody to go to.
        if (event == WEBKIT_LOAD_COMMITTED) self->page->queue.next_generation();
        if (event == WEBKIT_LOAD_FINISHED) self->page_loaded = true;
    }

    // The page's process ended under it (a crash, or over the engine's memory
    // limit): the window would stay blank for the rest of the program's life,
    // with nothing to bring the page back but a quit. The page starts again,
    // unless it died before it had loaded, which a new start would repeat.
    static void on_web_process_terminated(WebKitWebView* view,
                                          WebKitWebProcessTerminationReason reason, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        // A dialog of the page that is gone asks for nothing any more.
        if (self->script_dialog) gtk_widget_destroy(self->script_dialog);
        if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) return;
        const char* why =
            reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "used too much memory" : "crashed";
        if (!self->page_loaded) {
            log_line(std::string("[Shell] the page's process ") + why +
                     " before the page had loaded: it is not started again");
            return;
        }
        log_line(std::string("[Shell] the page's process ") + why + ": the page starts again");
        self->page_loaded = false;
        const std::string start(kStartUrl);
        webkit_web_view_load_uri(view, start.c_str());
    }

    static gboolean on_permission_request(WebKitWebView* view, WebKitPermissionRequest* request,
                                          gpointer) {
        // The page may show system notifications; nothing else (camera,
        // location...) is given, and nothing to a page that is not the app.
        const char* uri = webkit_web_view_get_uri(view);
        if (WEBKIT_IS_NOTIFICATION_PERMISSION_REQUEST(request) && uri && is_app_url(uri))
            webkit_permission_request_allow(request);
        else
            webkit_permission_request_deny(request);
        return TRUE;
    }

    static gboolean on_script_dialog(WebKitWebView*, WebKitScriptDialog* request, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        self->script_dialog =
            show_script_dialog(GTK_WINDOW(self->main_window), self->context.window.title, request);
        g_signal_connect(self->script_dialog, "destroy", G_CALLBACK(&on_script_dialog_gone), self);
        return TRUE;
    }

    static void on_script_dialog_gone(GtkWidget* dialog, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        if (self->script_dialog == dialog) self->script_dialog = nullptr;
    }

    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                     WebKitPolicyDecisionType type, gpointer data) {
        if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
            // The frames' origins pass the navigation policy, which cannot
            // tell a frame from the window: the window's own document is
            // judged here, before it replaces the page.
            auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
            if (!webkit_response_policy_decision_is_main_frame_main_resource(response))
                return FALSE;
            const char* uri =
                webkit_uri_request_get_uri(webkit_response_policy_decision_get_request(response));
            if (uri && keeps_top_document(uri)) return FALSE;
            log_line(std::string("[Shell] the window stays on its page, not ") + (uri ? uri : ""));
            webkit_policy_decision_ignore(decision);
            return TRUE;
        }
        if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
            type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
            return FALSE;
        WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
            WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        std::string url = uri ? uri : "";
        bool new_window = type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION;
        // Not the user-gesture flag: script run by evaluate_javascript (every
        // reply to the page) counts as a gesture, and so would its iframes.
        bool from_link = new_window || webkit_navigation_action_get_navigation_type(action) ==
                                           WEBKIT_NAVIGATION_TYPE_LINK_CLICKED;
        switch (judge_navigation(url, from_link, static_cast<Impl*>(data)->frame_origins)) {
            case NavigationVerdict::Allow:
                // The program has one window: a new-window request opens nothing.
                if (new_window)
                    webkit_policy_decision_ignore(decision);
                else
                    webkit_policy_decision_use(decision);
                break;
            case NavigationVerdict::OpenExternally:
                webkit_policy_decision_ignore(decision);
                if (auto error = open_with_default_handler(url))
                    log_line("[Shell] cannot open " + url + ": " + *error);
                break;
            case NavigationVerdict::Refuse:
                webkit_policy_decision_ignore(decision);
                break;
        }
        return TRUE;
    }

    static void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        const char* uri = webkit_uri_scheme_request_get_uri(request);
        std::optional<ServedAsset> asset;
        if (uri && is_app_url(uri))
            asset = serve_asset(self->context.assets, webkit_uri_scheme_request_get_path(request));
        WebKitURISchemeResponse* response;
        if (asset) {
            auto* body = new std::string(std::move(asset->body));
            GBytes* bytes = g_bytes_new_with_free_func(
                body->data(), body->size(), [](gpointer p) { delete static_cast<std::string*>(p); },
                body);
            GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
            response = webkit_uri_scheme_response_new(stream,
                                                      static_cast<gint64>(g_bytes_get_size(bytes)));
            webkit_uri_scheme_response_set_content_type(response, asset->content_type.c_str());
            // Also as a header, so that fetch() callers can read it.
            SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
            soup_message_headers_append(headers, "Content-Type", asset->content_type.c_str());
            if (!self->context.page_policy.empty())
                soup_message_headers_append(headers, "Content-Security-Policy",
                                            self->context.page_policy.c_str());
            webkit_uri_scheme_response_set_http_headers(response, headers);
            g_object_unref(stream);
            g_bytes_unref(bytes);
        } else {
            GInputStream* stream = g_memory_input_stream_new();
            response = webkit_uri_scheme_response_new(stream, 0);
            webkit_uri_scheme_response_set_status(response, 404, "Not Found");
            webkit_uri_scheme_response_set_content_type(response, "text/plain");
            g_object_unref(stream);
        }
        webkit_uri_scheme_request_finish_with_response(request, response);
        g_object_unref(response);
    }

    static void on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result,
                                  gpointer data) {
        auto* self = static_cast<Impl*>(data);
        // The bridge script only runs on the app origin; check the page anyway.
        const char* current = self->view ? webkit_web_view_get_uri(self->view) : nullptr;
        if (!current || !is_app_url(current)) return;
        JSCValue* value = webkit_javascript_result_get_js_value(result);
        if (!jsc_value_is_string(value)) return;
        gchar* text = jsc_value_to_string(value);
        auto call = parse_bridge_message(text ? text : "");
        g_free(text);
        if (!call) return;
        auto reply = std::make_shared<BridgeReply>(self->page, self->page->queue.generation(),
                                                   std::move(call->id));
        if (call->bad) {
            reply->answer(CommandOutcome::error(std::string(kBadRequest)));
            return;
        }

        Invocation invocation;
        invocation.command = std::move(call->command);
        invocation.args = std::move(call->args);
        invocation.bytes_payload = call->bytes;
        invocation.unreadable = std::move(call->unreadable);
        invocation.reply = std::move(reply);
        invocation.carrier = self->carrier;
        invocation.origin.window = self->context.window.label;
        self->handlers.invoke(std::move(invocation));
    }
};

Shell::Shell(const AppContext& context, ShellHandlers handlers) : impl_(std::make_unique<Impl>()) {
    impl_->context = context;
    impl_->handlers = std::move(handlers);
}

Shell::~Shell() {
    on_instance_events(nullptr, nullptr);
    impl_->page->view = nullptr;
    if (impl_->main_window) gtk_widget_destroy(impl_->main_window);
}

int Shell::run() {
    on_instance_events(
        // A second launch asks this program to show its window.
        [impl = impl_.get()] {
            if (impl->handlers.relaunched) impl->handlers.relaunched(*impl);
        },
        // A restarted program has taken this one's place.
        [impl = impl_.get()] {
            log_line("[Shell] a new ZALTO Desktop has taken over: this one ends");
            impl->exit(0);
        });
    g_idle_add(&Impl::on_ready, impl_.get());
    gtk_main();
    return impl_->exit_code;
}

}  // namespace quorvik::shell
