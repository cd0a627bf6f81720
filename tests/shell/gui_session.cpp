/*
 * Runs a throwaway X desktop for GUI tests and drives programs inside it. GuiSession starts Xvfb
 * and a session dbus-daemon, reads each one's display number or bus address from a pipe, and
 * builds child environments whose HOME and XDG directories live in a scratch directory. Program
 * launches a child with such an environment, in its own process group, and a reader thread
 * collects its standard output as lines that tests wait on. TrayHost serves the
 * StatusNotifierWatcher object from a GLib loop thread to record tray items and drive their menus,
 * while XClient finds, inspects and screenshots windows and feeds them XTest input. Children are
 * ended by killing their process group.
 */
#include "gui_session.hpp"

#include "platform/process_group.hpp"

#include <X11/Xlib.h>

#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <fcntl.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <future>
#include <set>
#include <stdexcept>

// Used as the child's environment when spawn is given no env list.
extern char** environ;

namespace quorvik::test {

namespace {

// Starts argv[0], looked up on PATH, as the leader of a new process group and returns its pid, or
// throws. Standard input is always /dev/null; out_fd, when not negative, becomes standard output;
// quiet sends standard error to /dev/null; extra_fd, when given, appears in the child as fd 3. A
// null env makes the child inherit this process's environment.
pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>* env, int out_fd,
            int extra_fd = -1, bool quiet = false) {
    // These pointers point into the caller's strings, which stay alive until posix_spawnp has
    // returned.
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::vector<char*> envp;
    if (env) {
        for (auto& e : *env) envp.push_back(const_cast<char*>(e.c_str()));
        envp.push_back(nullptr);
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    if (out_fd >= 0) posix_spawn_file_actions_adddup2(&fa, out_fd, 1);
    if (quiet) posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    // Moved above 3 first: dup2 onto itself would keep close-on-exec.
    int high = extra_fd >= 0 ? fcntl(extra_fd, F_DUPFD_CLOEXEC, 10) : -1;
    // The duplicate's close-on-exec flag only guards the parent's copy: the dup2 action gives the
    // child a plain fd 3, and the parent closes its duplicate once the child is started.
    if (high >= 0) posix_spawn_file_actions_adddup2(&fa, high, 3);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // Its own process group, so that the whole tree (web processes too) can go.
    posix_spawnattr_setpgroup(&attr, 0);
    // Group id 0 makes the new group's id equal to the child's pid, which lets stop and
    // wait_group_gone pass the pid as a group id.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    pid_t pid = -1;
    int rc =
        posix_spawnp(&pid, argv[0].c_str(), &fa, &attr, args.data(), env ? envp.data() : environ);
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    if (high >= 0) close(high);
    // posix_spawnp reports failure through its return value, not errno, hence strerror(rc).
    if (rc != 0) throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(rc));
    return pid;
}

// Reads one line from fd (blocking), without the newline.
std::optional<std::string> read_line(int fd, std::chrono::milliseconds timeout) {
    // Returns the characters before the first newline, or nullopt on end of file, on a read error
    // other than EAGAIN or EINTR, or once timeout has passed. On the non-blocking pipes used here
    // an empty pipe gives EAGAIN and the loop sleeps 10 ms before trying again, so the wait is a
    // poll. Text that ends without a newline is dropped.
    std::string line;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        char c;
        ssize_t n = read(fd, &c, 1);
        if (n == 1) {
            if (c == '\n') return line;
            line.push_back(c);
            continue;
        }
        if (n == 0) return std::nullopt;
        if (errno != EAGAIN && errno != EINTR) return std::nullopt;
        // The deadline is only checked after a read that got no byte, so a steady flow of bytes
        // keeps reading past it.
        if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
        usleep(10'000);
    }
}

// Kills the whole group first, then the process itself, so it is reached even if it is no longer
// in that group, and reaps it. A pid of 0 or below, from a child never started, is ignored.
void stop(pid_t pid) {
    if (pid <= 0) return;
    kill(-pid, SIGKILL);
    kill(pid, SIGKILL);
    // Blocking wait after SIGKILL; it also keeps the killed child from lingering as a zombie.
    waitpid(pid, nullptr, 0);
}

}  // namespace

// --- GuiSession ---

GuiSession::GuiSession() {
    // mkdtemp replaces the XXXXXX in place, so tmpl then holds the created directory's name.
    char tmpl[] = "/tmp/quorvik-gui-XXXXXX";
    if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
    scratch_ = tmpl;

    int fds[2];
    // The read end is non-blocking so read_line can give up after its timeout; close-on-exec keeps
    // both ends out of Xvfb except for the fd 3 that spawn sets up.
    if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) throw std::runtime_error("pipe failed");
    // -displayfd: the server picks a free display number and writes it to fd 3.
    xvfb_ = spawn({"Xvfb", "-displayfd", "3", "-screen", "0", "1400x1000x24", "-nolisten", "tcp",
                   "-auth", "/dev/null"},
                  nullptr, -1, fds[1], true);
    // Closing the parent's copy of the write end lets read_line see end of file if Xvfb exits
    // without writing.
    close(fds[1]);
    auto number = read_line(fds[0], 20s);
    close(fds[0]);
    if (!number || number->empty()) throw std::runtime_error("Xvfb did not start");
    // For example a reply of "99" gives the display ":99".
    display_ = ":" + *number;

    if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) throw std::runtime_error("pipe failed");
    // --print-address=1 writes the bus address to standard output, which spawn points at the pipe;
    // --nofork keeps the pid spawn returns as the daemon's own, so stop reaches it.
    bus_ = spawn({"dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=1"},
                 nullptr, fds[1], -1, true);
    close(fds[1]);
    auto address = read_line(fds[0], 20s);
    close(fds[0]);
    if (!address || address->empty()) throw std::runtime_error("dbus-daemon did not start");
    // The first printed line is kept unchanged and later passed to children as
    // DBUS_SESSION_BUS_ADDRESS by environment().
    bus_address_ = *address;

    // These match the HOME and XDG_* entries that environment() builds.
    for (const char* dir : {"home", "data", "config", "cache", "runtime"})
        std::filesystem::create_directories(scratch_ / dir);
    // owner_all alone gives mode 0700, with no group or other access, as the XDG base-directory
    // rules ask of a runtime directory.
    std::filesystem::permissions(scratch_ / "runtime", std::filesystem::perms::owner_all);
}

void GuiSession::start_window_manager() {
    // At most one window manager per session; later calls return at once.
    if (window_manager_ > 0) return;
    // Its output is discarded: /dev/null is its standard output, and quiet sends standard error
    // there as well.
    int null_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
    auto env = environment();
    window_manager_ = spawn({"openbox", "--sm-disable"}, &env, null_fd, -1, true);
    close(null_fd);
    // It manages the screen once it has announced itself on the root window.
    Display* d = XOpenDisplay(display_.c_str());
    if (!d) throw std::runtime_error("cannot open display " + display_);
    Atom check = XInternAtom(d, "_NET_SUPPORTING_WM_CHECK", False);
    auto deadline = std::chrono::steady_clock::now() + 60s;
    bool managing = false;
    // Polls every 50 ms for up to 60 s; the property holds one window id once the manager has
    // claimed the screen, so count == 1 ends the loop.
    while (!managing && std::chrono::steady_clock::now() < deadline) {
        Atom type;
        int format;
        unsigned long count = 0, after;
        unsigned char* data = nullptr;
        // Reads at most one 32-bit item of type WINDOW; while the property is absent the call
        // yields no data and the loop keeps waiting.
        if (XGetWindowProperty(d, DefaultRootWindow(d), check, 0, 1, False, XA_WINDOW, &type,
                               &format, &count, &after, &data) == Success &&
            data) {
            managing = count == 1;
            XFree(data);
        }
        if (!managing) std::this_thread::sleep_for(50ms);
    }
    XCloseDisplay(d);
    if (!managing) throw std::runtime_error("openbox did not manage the screen within 60 s");
}

GuiSession::~GuiSession() {
    // Stopped in reverse of start order, the X server last, after its clients.
    stop(window_manager_);
    stop(bus_);
    stop(xvfb_);
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::filesystem::remove_all(scratch_, ec);
}

// Builds a complete environment for a child rather than extending the caller's: only PATH comes
// from this process, falling back to /usr/bin:/bin. Each entry of extra removes every entry with
// the same NAME= prefix and is appended at the end; for example {"GDK_BACKEND=wayland"} replaces
// GDK_BACKEND=x11. An extra entry with no '=' yields an empty key, which matches and removes every
// entry already in the list.
std::vector<std::string> GuiSession::environment(const std::vector<std::string>& extra) const {
    const char* path = std::getenv("PATH");
    std::vector<std::string> env = {
        "DISPLAY=" + display_,
        "DBUS_SESSION_BUS_ADDRESS=" + bus_address_,
        "HOME=" + (scratch_ / "home").string(),
        "XDG_DATA_HOME=" + (scratch_ / "data").string(),
        "XDG_CONFIG_HOME=" + (scratch_ / "config").string(),
        "XDG_CACHE_HOME=" + (scratch_ / "cache").string(),
        "XDG_RUNTIME_DIR=" + (scratch_ / "runtime").string(),
        "GDK_BACKEND=x11",
        // No accessibility bus: its daemon would write to our standard output.
        "NO_AT_BRIDGE=1",
        std::string("PATH=") + (path ? path : "/usr/bin:/bin"),
    };
    for (const auto& e : extra) {
        // With no '=', find returns npos, and npos + 1 wraps to 0, giving an empty key.
        auto key = e.substr(0, e.find('=') + 1);
        std::erase_if(env, [&](const std::string& x) { return x.starts_with(key); });
        env.push_back(e);
    }
    return env;
}

// --- Program ---

Program::Program(const std::string& path, const std::vector<std::string>& env)
    : Program(std::vector<std::string>{path}, env) {}

// Runs argv with exactly env as its environment and its standard output on a pipe; standard error
// is left as this process's. The reader thread starts last, after out_fd_ is set, because it reads
// that member.
Program::Program(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
    int fds[2];
    // A blocking pipe: the reader thread sleeps in read until output arrives or every write end is
    // closed.
    if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    pid_ = spawn(argv, &env, fds[1]);
    // With the parent's write end closed, the reader sees end of file once the child and any
    // descendants holding its standard output have all gone.
    close(fds[1]);
    out_fd_ = fds[0];
    reader_ = std::thread([this] { read_output(); });
}

Program::~Program() {
    // running() reaps an exited child, so it is not waited for twice; its group may still hold
    // processes it started, which the group kill ends.
    if (running())
        stop(pid_);
    else
        kill(-pid_, SIGKILL);  // web processes left behind, if any
    // The join returns only after read_output reaches end of file, which needs every holder of the
    // write end gone; the kills above end those in the child's group.
    if (reader_.joinable()) reader_.join();
    close(out_fd_);
}

// Runs on reader_ until read returns 0 or an error. Data is split into complete lines appended to
// lines_ under mutex_, and waiters are woken after each chunk; a last fragment with no newline
// stays in pending and is never added.
void Program::read_output() {
    std::string pending;
    char buf[4096];
    for (;;) {
        ssize_t n = read(out_fd_, buf, sizeof buf);
        if (n <= 0) break;
        std::lock_guard lk(mutex_);
        pending.append(buf, static_cast<std::size_t>(n));
        for (auto nl = pending.find('\n'); nl != std::string::npos; nl = pending.find('\n')) {
            lines_.push_back(pending.substr(0, nl));
            pending.erase(0, nl + 1);
        }
        cv_.notify_all();
    }
}

// Looks at every line since the start, not only new ones, so a line printed before the call counts
// too. Returns the first matching line, or nullopt if none appears within timeout; each wakeup
// rescans all lines.
std::optional<std::string> Program::wait_for_line(const std::string& needle,
                                                  std::chrono::milliseconds timeout) {
    std::unique_lock lk(mutex_);
    std::optional<std::string> found;
    cv_.wait_for(lk, timeout, [&] {
        for (const auto& l : lines_)
            if (l.find(needle) != std::string::npos) {
                found = l;
                return true;
            }
        return false;
    });
    return found;
}

// needle must appear on a line after the first line containing after; a line holding both strings
// counts only as after, because seen is updated after the check. Example: with lines "ready", "x",
// "done" and after "ready", needle "done" matches the third line, while needle "ready" matches
// nothing.
std::optional<std::string> Program::wait_for_line_after(const std::string& after,
                                                        const std::string& needle,
                                                        std::chrono::milliseconds timeout) {
    std::unique_lock lk(mutex_);
    std::optional<std::string> found;
    cv_.wait_for(lk, timeout, [&] {
        bool seen = false;
        for (const auto& l : lines_) {
            if (seen && l.find(needle) != std::string::npos) {
                found = l;
                return true;
            }
            seen = seen || l.find(after) != std::string::npos;
        }
        return false;
    });
    return found;
}

std::vector<std::string> Program::lines() {
    std::lock_guard lk(mutex_);
    // Returns a copy, so the caller can use it while the reader keeps appending.
    return lines_;
}

// True once at least count lines contain needle; a line counts once however often needle occurs in
// it. False at timeout.
bool Program::wait_for_lines(const std::string& needle, std::size_t count,
                             std::chrono::milliseconds timeout) {
    std::unique_lock lk(mutex_);
    return cv_.wait_for(lk, timeout, [&] {
        std::size_t seen = 0;
        for (const auto& l : lines_) seen += l.find(needle) != std::string::npos;
        return seen >= count;
    });
}

bool Program::running() {
    // Once an exit code is stored, waitpid is not called again: the child has been reaped and its
    // pid may belong to another process.
    if (exit_code_) return false;
    int status = 0;
    pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == 0) return true;
    // A child killed by a signal reports 128 plus the signal number, as shells do: SIGKILL (9)
    // gives 137.
    exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return false;
}

// Polls running() every 20 ms; returns the exit code, or nullopt if the child is still alive after
// timeout.
std::optional<int> Program::wait_exit(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (running()) {
        if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
        std::this_thread::sleep_for(20ms);
    }
    return exit_code_;
}

// pid_ serves as the group id because spawn made the child leader of a group with that id; polls
// every 10 ms and returns false if members remain after timeout.
bool Program::wait_group_gone(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (process_group_alive(pid_)) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

// --- TrayHost ---

namespace {

// Introspection data for the watcher object; only its first interface is registered, and its
// methods and properties are served by on_method and on_get_property.
const char* kWatcherXml = R"(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>)";

}  // namespace

// Connects to the bus at bus_address on its own GLib context and thread, exports the watcher
// object and asks for the watcher's well-known name; throws if no connection was made. The
// constructor blocks until the thread has connected and created loop_.
TrayHost::TrayHost(const std::string& bus_address) {
    GError* error = nullptr;
    context_ = g_main_context_new();
    // Registered from the loop's thread: method calls are dispatched there.
    std::promise<void> ready;
    auto done = ready.get_future();
    // Captures by reference: every use of the constructor's locals (bus_address, error, ready)
    // comes before set_value, after which the constructor may return while the thread runs on.
    thread_ = std::thread([&] {
        // Making context_ the thread-default before connecting ties the connection's callbacks to
        // this context, which only this thread's loop runs.
        g_main_context_push_thread_default(context_);
        // MESSAGE_BUS_CONNECTION makes the connection register with the bus daemon and get a
        // unique name before it is used.
        bus_ = g_dbus_connection_new_for_address_sync(
            bus_address.c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &error);
        if (bus_) {
            // Static: parsed once and shared by every TrayHost in the process.
            static GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kWatcherXml, nullptr);
            static const GDBusInterfaceVTable vtable = {
                &TrayHost::on_method, &TrayHost::on_get_property, nullptr, {}};
            // this is the user data, so the callbacks, run on the loop thread, reach the members
            // through raw.
            g_dbus_connection_register_object(bus_, "/StatusNotifierWatcher", info->interfaces[0],
                                              &vtable, this, nullptr, nullptr);
            // The reply is discarded, so whether the name was granted is not checked here.
            GVariant* r = g_dbus_connection_call_sync(
                bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                "RequestName", g_variant_new("(su)", "org.kde.StatusNotifierWatcher", 4u), nullptr,
                G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
            if (r) g_variant_unref(r);
        }
        // The loop is created even when connecting failed, so loop_ is set by the time done.wait()
        // returns.
        loop_ = g_main_loop_new(context_, FALSE);
        ready.set_value();
        g_main_loop_run(loop_);
        g_main_context_pop_thread_default(context_);
    });
    done.wait();
    // Only the absence of a connection is reported; the GError's message is not used.
    if (!bus_) throw std::runtime_error("cannot connect to the session bus");
}

TrayHost::~TrayHost() {
    // Quitting from this thread makes g_main_loop_run return on the loop thread, which then pops
    // the context; the join must finish before the objects that thread uses are released.
    g_main_loop_quit(loop_);
    thread_.join();
    g_object_unref(bus_);
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
}

// Runs on the loop thread. RegisterStatusNotifierItem records an item; every method,
// RegisterStatusNotifierHost included, gets an empty reply.
void TrayHost::on_method(GDBusConnection*, const gchar* sender, const gchar*, const gchar*,
                         const gchar* method, GVariant* params, GDBusMethodInvocation* invocation,
                         gpointer raw) {
    auto* self = static_cast<TrayHost*>(raw);
    if (std::strcmp(method, "RegisterStatusNotifierItem") == 0) {
        const gchar* service = nullptr;
        // "&s" borrows the string from params rather than copying it; it is copied into item
        // before the function returns.
        g_variant_get(params, "(&s)", &service);
        Item item;
        // The item names either its object path (on the caller's connection)
        // or a bus name that serves the default path.
        if (service[0] == '/') {
            // sender is the caller's unique bus name, so a path-only registration is bound to the
            // connection that made it.
            item = {sender, service};
        } else {
            item = {service, "/StatusNotifierItem"};
        }
        // An item registered twice is one item, as hosts keep it.
        std::lock_guard lk(self->mutex_);
        // Both bus name and path are compared; mutex_ also guards items_ against wait_for_items
        // and the readers on other threads.
        if (std::find_if(self->items_.begin(), self->items_.end(), [&](const Item& i) {
                return i.bus_name == item.bus_name && i.path == item.path;
            }) == self->items_.end())
            self->items_.push_back(item);
        self->cv_.notify_all();
    }
    g_dbus_method_invocation_return_value(invocation, nullptr);
}

// Any property other than the two named gets the registered items, each as bus name followed by
// path: {":1.7", "/StatusNotifierItem"} becomes ":1.7/StatusNotifierItem".
GVariant* TrayHost::on_get_property(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                    const gchar* property, GError**, gpointer raw) {
    auto* self = static_cast<TrayHost*>(raw);
    if (std::strcmp(property, "IsStatusNotifierHostRegistered") == 0)
        return g_variant_new_boolean(TRUE);
    if (std::strcmp(property, "ProtocolVersion") == 0) return g_variant_new_int32(0);
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("as"));
    std::lock_guard lk(self->mutex_);
    for (const auto& i : self->items_)
        g_variant_builder_add(&b, "s", (i.bus_name + i.path).c_str());
    return g_variant_builder_end(&b);
}

// Returns a copy of the items registered when the wait ends, which after a timeout may be fewer
// than count.
std::vector<TrayHost::Item> TrayHost::wait_for_items(std::size_t count,
                                                     std::chrono::milliseconds timeout) {
    std::unique_lock lk(mutex_);
    cv_.wait_for(lk, timeout, [&] { return items_.size() >= count; });
    return items_;
}

namespace {

// Reads one property through org.freedesktop.DBus.Properties.Get, blocking up to 5000 ms. Returns
// the unboxed value, owned by the caller, or nullptr on any error, including a reply that is not a
// single variant.
GVariant* get_property(GDBusConnection* bus, const TrayHost::Item& item, const char* iface,
                       const char* name) {
    GVariant* r = g_dbus_connection_call_sync(
        bus, item.bus_name.c_str(), item.path.c_str(), "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", iface, name), G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, 5000,
        nullptr, nullptr);
    if (!r) return nullptr;
    GVariant* v = nullptr;
    g_variant_get(r, "(v)", &v);
    g_variant_unref(r);
    return v;
}

}  // namespace

// Accepts string and object-path values, the latter being how Menu arrives; any other type, or a
// failed call, gives nullopt.
std::optional<std::string> TrayHost::string_property(const Item& item, const char* name) {
    GVariant* v = get_property(bus_, item, "org.kde.StatusNotifierItem", name);
    if (!v) return std::nullopt;
    std::optional<std::string> out;
    if (g_variant_is_of_type(v, G_VARIANT_TYPE_STRING) ||
        g_variant_is_of_type(v, G_VARIANT_TYPE_OBJECT_PATH))
        out = g_variant_get_string(v, nullptr);
    g_variant_unref(v);
    return out;
}

std::optional<std::string> TrayHost::menu_path(const Item& item) {
    return string_property(item, "Menu");
}

std::vector<std::pair<int, std::string>> TrayHost::menu_entries(const Item& item) {
    std::vector<std::pair<int, std::string>> entries;
    auto path = menu_path(item);
    // A Menu of "/" is taken as no menu, as is a missing one.
    if (!path || *path == "/") return entries;
    const gchar* none[] = {nullptr};
    // GetLayout on the root entry (id 0) with depth -1 and an empty property list, blocking up to
    // 5000 ms.
    GVariant* r = g_dbus_connection_call_sync(bus_, item.bus_name.c_str(), path->c_str(),
                                              "com.canonical.dbusmenu", "GetLayout",
                                              g_variant_new("(ii^as)", 0, -1, none), nullptr,
                                              G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    if (!r) return entries;
    // (u (ia{sv}av)): revision, then the root with its children.
    GVariant* root = g_variant_get_child_value(r, 1);
    GVariant* children = g_variant_get_child_value(root, 2);
    // Only the root's direct children are listed; entries of deeper submenus in the reply are not.
    // An entry without a label is kept with empty text.
    for (gsize i = 0; i < g_variant_n_children(children); ++i) {
        GVariant* boxed = g_variant_get_child_value(children, i);
        GVariant* child = g_variant_get_variant(boxed);
        gint32 id = 0;
        GVariant* props = nullptr;
        // Each child is (ia{sv}av) inside a variant: field 0 is its id, field 1 its property map.
        g_variant_get_child(child, 0, "i", &id);
        props = g_variant_get_child_value(child, 1);
        const gchar* label = nullptr;
        std::string text;
        // "&s" borrows from props, so the label is copied into text before props is released.
        if (g_variant_lookup(props, "label", "&s", &label)) text = label;
        entries.emplace_back(id, text);
        g_variant_unref(props);
        g_variant_unref(child);
        g_variant_unref(boxed);
    }
    g_variant_unref(children);
    g_variant_unref(root);
    g_variant_unref(r);
    return entries;
}

// Sends a "clicked" event, with int32 0 as data and timestamp 0, to the first top-level entry
// whose label equals label exactly. False if there is no menu, no such entry, or the Event call
// fails.
bool TrayHost::click(const Item& item, const std::string& label) {
    auto path = menu_path(item);
    if (!path) return false;
    for (const auto& [id, text] : menu_entries(item)) {
        if (text != label) continue;
        GVariant* r = g_dbus_connection_call_sync(
            bus_, item.bus_name.c_str(), path->c_str(), "com.canonical.dbusmenu", "Event",
            g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u), nullptr,
            G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
        if (!r) return false;
        g_variant_unref(r);
        return true;
    }
    return false;
}

// --- XClient ---

XClient::XClient(const std::string& display) {
    // Windows come and go under our feet (a closed dialog is destroyed): a
    // request on a gone window must fail, not end the test process.
    XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    // The handler is process-wide and set before opening, so it covers every X connection in the
    // process, including later ones.
    display_ = XOpenDisplay(display.c_str());
    if (!display_) throw std::runtime_error("cannot open display " + display);
}

XClient::~XClient() {
    XCloseDisplay(display_);
}

namespace {

// Prefers the UTF-8 _NET_WM_NAME, up to 1024 32-bit units or 4096 bytes, and falls back to WM_NAME
// via XFetchName when that read yields no data; a window with neither gives "".
std::string window_title(Display* d, Window w) {
    Atom net_name = XInternAtom(d, "_NET_WM_NAME", False);
    Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
    Atom type;
    int format;
    unsigned long count, after;
    unsigned char* data = nullptr;
    std::string title;
    if (XGetWindowProperty(d, w, net_name, 0, 1024, False, utf8, &type, &format, &count, &after,
                           &data) == Success &&
        data) {
        // For 8-bit data count is the number of bytes, so the title is copied exactly without
        // relying on a terminating zero.
        title.assign(reinterpret_cast<char*>(data), count);
        XFree(data);
        return title;
    }
    char* name = nullptr;
    if (XFetchName(d, w, &name) && name) {
        title = name;
        XFree(name);
    }
    return title;
}

// Depth-first search from w, testing w itself first; XQueryTree lists children bottom to top, and
// the first match found is returned. Gives 0 if nothing matches or the tree query fails because
// the window is gone.
Window find_titled(Display* d, Window w, const std::string& title) {
    if (window_title(d, w) == title) return w;
    Window root, parent, *children = nullptr;
    unsigned int n = 0;
    if (!XQueryTree(d, w, &root, &parent, &children, &n)) return 0;
    Window found = 0;
    for (unsigned int i = 0; i < n && !found; ++i) found = find_titled(d, children[i], title);
    if (children) XFree(children);
    return found;
}

}  // namespace

// Searches the whole tree again every 50 ms; returns 0 after timeout.
XWindow XClient::find_window(const std::string& title, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (Window w = find_titled(display_, DefaultRootWindow(display_), title)) return w;
        if (std::chrono::steady_clock::now() > deadline) return 0;
        std::this_thread::sleep_for(50ms);
    }
}

// IsViewable needs the window and all its ancestors mapped; a destroyed window fails the attribute
// query and counts as not viewable.
bool XClient::viewable(Window w) {
    XWindowAttributes attrs;
    if (!XGetWindowAttributes(display_, w, &attrs)) return false;
    return attrs.map_state == IsViewable;
}

// Polls every 20 ms until viewable(w) equals state; with state false, destruction of the window
// also ends the wait.
bool XClient::wait_viewable(Window w, bool state, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (viewable(w) != state) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

std::pair<int, int> XClient::size(Window w) {
    XWindowAttributes attrs;
    // A gone window gives {0, 0}, which grab treats as nothing to capture.
    if (!XGetWindowAttributes(display_, w, &attrs)) return {0, 0};
    return {attrs.width, attrs.height};
}

// Asks the window's client to close it through the WM_DELETE_WINDOW protocol; sent straight to w
// with an empty event mask, the event goes to the client that created the window, not to the
// window manager.
void XClient::send_delete(Window w) {
    XEvent ev{};
    ev.xclient.type = ClientMessage;
    ev.xclient.window = w;
    ev.xclient.message_type = XInternAtom(display_, "WM_PROTOCOLS", False);
    ev.xclient.format = 32;
    ev.xclient.data.l[0] = static_cast<long>(XInternAtom(display_, "WM_DELETE_WINDOW", False));
    ev.xclient.data.l[1] = CurrentTime;
    XSendEvent(display_, w, False, NoEventMask, &ev);
    XFlush(display_);
}

// Captures the whole window as RGB triples, row by row. colours counts distinct pixel values, but
// insertion stops at 100000, so any larger count reads as 100000. A window with no size or a
// failed XGetImage gives an empty picture.
XClient::Picture XClient::grab(Window w) {
    Picture picture;
    auto [width, height] = size(w);
    if (width <= 0 || height <= 0) return picture;
    XImage* image = XGetImage(display_, w, 0, 0, static_cast<unsigned>(width),
                              static_cast<unsigned>(height), AllPlanes, ZPixmap);
    if (!image) return picture;
    picture.width = width;
    picture.height = height;
    picture.rgb.resize(static_cast<std::size_t>(width) * height * 3);
    std::set<unsigned long> colours;
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            unsigned long p = XGetPixel(image, x, y);
            if (colours.size() < 100000) colours.insert(p);
            auto* out = &picture.rgb[(static_cast<std::size_t>(y) * width + x) * 3];
            // The shifts put red, green and blue at bits 16, 8 and 0, as on the 24-bit screen Xvfb
            // is started with: pixel 0x336699 gives 0x33, 0x66, 0x99.
            out[0] = static_cast<guchar>((p & image->red_mask) >> 16);
            out[1] = static_cast<guchar>((p & image->green_mask) >> 8);
            out[2] = static_cast<guchar>(p & image->blue_mask);
        }
    XDestroyImage(image);
    picture.colours = static_cast<int>(colours.size());
    return picture;
}

// Only the pixels; the size and colour count are dropped.
std::vector<unsigned char> XClient::pixels(XWindow w) {
    return grab(w).rgb;
}

// The pixbuf wraps picture.rgb without copying and with no destroy function, so picture must
// outlive it, which holds since it is released before returning. Rows are width * 3 bytes with no
// padding, as grab lays them out. Parent directories are created; an empty picture gives false.
bool XClient::save(const Picture& picture, const std::filesystem::path& png) {
    if (picture.rgb.empty()) return false;
    GdkPixbuf* pixbuf =
        gdk_pixbuf_new_from_data(picture.rgb.data(), GDK_COLORSPACE_RGB, FALSE, 8, picture.width,
                                 picture.height, picture.width * 3, nullptr, nullptr);
    std::filesystem::create_directories(png.parent_path());
    bool saved = gdk_pixbuf_save(pixbuf, png.c_str(), "png", nullptr, nullptr);
    g_object_unref(pixbuf);
    return saved;
}

// Returns the saved picture's distinct-colour count, or 0 when nothing was saved, so 0 also stands
// for failure.
int XClient::screenshot(Window w, const std::filesystem::path& png) {
    Picture picture = grab(w);
    return save(picture, png) ? picture.colours : 0;
}

// Waits up to timeout for a grab with more than colours distinct colours, lets it settle, then
// saves it; returns as screenshot does. If the threshold is never reached, the latest grab is what
// gets saved.
int XClient::rendered_screenshot(Window w, const std::filesystem::path& png, int colours,
                                 std::chrono::milliseconds timeout) {
    Picture picture = grab(w);
    wait_until(
        [&] {
            if (picture.colours > colours) return true;
            picture = grab(w);
            return false;
        },
        timeout);
    // The last change may still be on its way: a picture that holds still
    // between two looks, for the artifact's sake (no check depends on it).
    for (int look = 0; look < 20; ++look) {
        // Up to 20 looks 100 ms apart, about 2 s at most; it stops early when two acceptable grabs
        // in a row are identical.
        std::this_thread::sleep_for(100ms);
        Picture next = grab(w);
        if (next.colours <= colours) continue;  // a blank moment: the drawn one stays
        // Exact byte comparison; picture takes the newer acceptable grab whether or not it held
        // still.
        bool still = next.rgb == picture.rgb;
        picture = std::move(next);
        if (still) break;
    }
    return save(picture, png) ? picture.colours : 0;
}

std::string XClient::title(XWindow w) {
    return window_title(display_, w);
}

namespace {

// Depth-first search over the whole tree, not only the root's children, for a viewable window
// whose WM_TRANSIENT_FOR names owner; 0 if there is none or the query fails.
Window find_transient_for(Display* d, Window w, Window owner) {
    Window parent_of = 0;
    XWindowAttributes a;
    if (XGetTransientForHint(d, w, &parent_of) && parent_of == owner &&
        XGetWindowAttributes(d, w, &a) && a.map_state == IsViewable)
        return w;
    Window root, parent, *children = nullptr;
    unsigned int n = 0;
    if (!XQueryTree(d, w, &root, &parent, &children, &n)) return 0;
    Window found = 0;
    for (unsigned int i = 0; i < n && !found; ++i)
        found = find_transient_for(d, children[i], owner);
    if (children) XFree(children);
    return found;
}

}  // namespace

// Polls every 50 ms; 0 after timeout. A dialog counts only while viewable, so one not yet shown is
// found on a later look.
XWindow XClient::find_dialog_of(XWindow owner, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (Window w = find_transient_for(display_, DefaultRootWindow(display_), owner)) return w;
        if (std::chrono::steady_clock::now() > deadline) return 0;
        std::this_thread::sleep_for(50ms);
    }
}

// state is an atom name such as "_NET_WM_STATE_HIDDEN"; interning with False creates an unknown
// one, which then matches nothing. Reads at most 64 atoms of _NET_WM_STATE; a window without the
// property has no states.
bool XClient::has_state(XWindow w, const std::string& state) {
    Atom wanted = XInternAtom(display_, state.c_str(), False);
    Atom type;
    int format;
    unsigned long count, after;
    unsigned char* data = nullptr;
    bool found = false;
    if (XGetWindowProperty(display_, w, XInternAtom(display_, "_NET_WM_STATE", False), 0, 64, False,
                           XA_ATOM, &type, &format, &count, &after, &data) == Success &&
        data) {
        auto* atoms = reinterpret_cast<Atom*>(data);
        for (unsigned long i = 0; i < count && !found; ++i) found = atoms[i] == wanted;
        XFree(data);
    }
    return found;
}

// On each poll looks only at the root's direct children for a viewable window larger than 100 by
// 100 whose title is not title; the first in bottom-to-top stacking order wins. Returns 0 after
// timeout.
XWindow XClient::find_other_window(const std::string& title, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        Window root, parent, *children = nullptr;
        unsigned int n = 0;
        XWindow found = 0;
        if (XQueryTree(display_, DefaultRootWindow(display_), &root, &parent, &children, &n)) {
            for (unsigned int i = 0; i < n && !found; ++i) {
                XWindowAttributes a;
                if (XGetWindowAttributes(display_, children[i], &a) && a.map_state == IsViewable &&
                    a.width > 100 && a.height > 100 && window_title(display_, children[i]) != title)
                    found = children[i];
            }
            if (children) XFree(children);
        }
        // One last look is made past the deadline before giving up.
        if (found || std::chrono::steady_clock::now() > deadline) return found;
        std::this_thread::sleep_for(50ms);
    }
}

// XIconifyWindow asks the window manager to iconify w through a message to the root; the change is
// made by the manager and may show up only after this returns.
void XClient::minimise(Window w) {
    XIconifyWindow(display_, w, DefaultScreen(display_));
    XFlush(display_);
}

void XClient::activate(Window w) {
    XEvent ev{};
    ev.xclient.type = ClientMessage;
    ev.xclient.window = w;
    // The EWMH activation request, sent to the root with the substructure masks so the window
    // manager receives it.
    ev.xclient.message_type = XInternAtom(display_, "_NET_ACTIVE_WINDOW", False);
    ev.xclient.format = 32;
    ev.xclient.data.l[0] = 2;  // from a pager or taskbar: the user asked for it
    ev.xclient.data.l[1] = CurrentTime;
    XSendEvent(display_, DefaultRootWindow(display_), False,
               SubstructureRedirectMask | SubstructureNotifyMask, &ev);
    XFlush(display_);
}

// Creates a plain white 400 by 300 top-level window titled "another program", waits until it is
// viewable and then asks for it to be activated.
XWindow XClient::open_other_window() {
    Window w = XCreateSimpleWindow(display_, DefaultRootWindow(display_), 40, 40, 400, 300, 0, 0,
                                   WhitePixel(display_, DefaultScreen(display_)));
    XStoreName(display_, w, "another program");
    XMapWindow(display_, w);
    XFlush(display_);
    wait_viewable(w, true);
    activate(w);
    return w;
}

// Moves the pointer to the window's centre, gives it input focus and waits 300 ms, then types text
// one key at a time with 20 ms gaps. Newline, tab, escape and backspace map to their keys; other
// bytes are used directly as keysyms, which for printable ASCII is the character itself.
// Characters with no key in the current keymap are skipped silently.
void XClient::type(XWindow w, const std::string& text) {
    auto [width, height] = size(w);
    Window child;
    int rx = 0, ry = 0;
    XTranslateCoordinates(display_, w, DefaultRootWindow(display_), width / 2, height / 2, &rx, &ry,
                          &child);
    XTestFakeMotionEvent(display_, -1, rx, ry, CurrentTime);
    XSetInputFocus(display_, w, RevertToParent, CurrentTime);
    XSync(display_, False);
    std::this_thread::sleep_for(300ms);
    KeyCode shift = XKeysymToKeycode(display_, XK_Shift_L);
    for (char c : text) {
        KeySym sym = c == '\n'     ? XK_Return
                     : c == '\t'   ? XK_Tab
                     : c == '\x1b' ? XK_Escape
                     : c == '\b'   ? XK_BackSpace
                                   : static_cast<KeySym>(static_cast<unsigned char>(c));
        KeyCode code = XKeysymToKeycode(display_, sym);
        if (!code) continue;
        // Shift is held when the key's base symbol is not the one wanted: 'A' maps to the key
        // whose base symbol is 'a', so shift goes down around it.
        bool shifted = XkbKeycodeToKeysym(display_, code, 0, 0) != sym;
        if (shifted) XTestFakeKeyEvent(display_, shift, True, CurrentTime);
        XTestFakeKeyEvent(display_, code, True, CurrentTime);
        XTestFakeKeyEvent(display_, code, False, CurrentTime);
        if (shifted) XTestFakeKeyEvent(display_, shift, False, CurrentTime);
        XSync(display_, False);
        std::this_thread::sleep_for(20ms);
    }
}

// chord is names joined by '+', such as "ctrl+shift+Tab": shift, ctrl and alt mean the left-hand
// keys, other names go to XStringToKeysym. Any name without a key, including the empty name from
// "" or a trailing '+', throws before a key is pressed. Each of times rounds presses all keys in
// order and releases them in reverse.
void XClient::press(XWindow w, const std::string& chord, int times) {
    std::vector<KeyCode> keys;
    // start <= size lets the last name be read; end + 1 then passes size and ends the loop.
    for (std::size_t start = 0; start <= chord.size();) {
        std::size_t end = chord.find('+', start);
        if (end == std::string::npos) end = chord.size();
        std::string name = chord.substr(start, end - start);
        KeySym sym = name == "shift"  ? XK_Shift_L
                     : name == "ctrl" ? XK_Control_L
                     : name == "alt"  ? XK_Alt_L
                                      : XStringToKeysym(name.c_str());
        KeyCode code = sym == NoSymbol ? 0 : XKeysymToKeycode(display_, sym);
        if (!code) throw std::runtime_error("no key for '" + name + "' in " + chord);
        keys.push_back(code);
        start = end + 1;
    }
    XSetInputFocus(display_, w, RevertToParent, CurrentTime);
    XSync(display_, False);
    std::this_thread::sleep_for(300ms);
    for (int i = 0; i < times; ++i) {
        for (KeyCode code : keys) XTestFakeKeyEvent(display_, code, True, CurrentTime);
        for (auto it = keys.rbegin(); it != keys.rend(); ++it)
            XTestFakeKeyEvent(display_, *it, False, CurrentTime);
        XSync(display_, False);
        std::this_thread::sleep_for(20ms);
    }
}

// Left-button click at window coordinates (x, y), converted to root coordinates for the pointer
// move. The release carries a 50 ms XTest delay, so the button is held briefly; the events are
// flushed, not synced.
void XClient::click(Window w, int x, int y) {
    Window child;
    int rx = 0, ry = 0;
    XTranslateCoordinates(display_, w, DefaultRootWindow(display_), x, y, &rx, &ry, &child);
    XTestFakeMotionEvent(display_, -1, rx, ry, CurrentTime);
    XTestFakeButtonEvent(display_, 1, True, CurrentTime);
    XTestFakeButtonEvent(display_, 1, False, 50);
    XFlush(display_);
}

// Positive notches scroll up, negative down, and zero only moves the pointer: -3 gives three press
// and release pairs of button 5.
void XClient::wheel(Window w, int x, int y, int notches) {
    Window child;
    int rx = 0, ry = 0;
    XTranslateCoordinates(display_, w, DefaultRootWindow(display_), x, y, &rx, &ry, &child);
    XTestFakeMotionEvent(display_, -1, rx, ry, CurrentTime);
    // X reports a wheel as buttons 4 (up) and 5 (down), one press per notch.
    unsigned int button = notches > 0 ? 4 : 5;
    for (int i = 0; i < std::abs(notches); ++i) {
        XTestFakeButtonEvent(display_, button, True, CurrentTime);
        XTestFakeButtonEvent(display_, button, False, CurrentTime);
    }
    XFlush(display_);
}

}  // namespace quorvik::test
