/*
 * Sends HTTP requests through libcurl, which is loaded at run time, and turns what libcurl reports
 * into an HttpResponse or an HttpError. curl_load resolves a table of libcurl functions once, and
 * every entry point checks curl_api before it builds a CurlUrl or CurlHandles, since both
 * dereference that table. http_request_blocking fills one Transfer, the state shared by on_header,
 * on_body, the upload callbacks and on_open_socket. It then sets up the easy handle, runs it, and
 * maps the Transfer's flags to a result in a fixed order. http_request runs that blocking call
 * through run_blocking, so a coroutine can wait for it.
 */
#include "platform/http_client.hpp"
#include "platform/descriptor.hpp"

#include "platform/os_error.hpp"
#include "support/runtime.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace quorvik {

// A linear search in which the first match wins. Names are compared byte for byte, and on_header
// stores them lower-cased, so callers pass lower-case names. Only the latest response block is
// searched, because on_header clears the list at each status line.
std::optional<std::string> HttpResponse::header(std::string_view lower_name) const {
    for (const auto& [name, value] : headers) {
        if (name == lower_name) return value;
    }
    return std::nullopt;
}

// Any code not listed gives an empty view, which status_with_reason replaces with its own
// placeholder.
std::string_view reason_phrase(long code) {
    switch (code) {
        case 100:
            return "Continue";
        case 101:
            return "Switching Protocols";
        case 102:
            return "Processing";
        case 103:
            return "Early Hints";
        case 200:
            return "OK";
        case 201:
            return "Created";
        case 202:
            return "Accepted";
        case 203:
            return "Non Authoritative Information";
        case 204:
            return "No Content";
        case 205:
            return "Reset Content";
        case 206:
            return "Partial Content";
        case 207:
            return "Multi-Status";
        case 208:
            return "Already Reported";
        case 226:
            return "IM Used";
        case 300:
            return "Multiple Choices";
        case 301:
            return "Moved Permanently";
        case 302:
            return "Found";
        case 303:
            return "See Other";
        case 304:
            return "Not Modified";
        case 305:
            return "Use Proxy";
        case 307:
            return "Temporary Redirect";
        case 308:
            return "Permanent Redirect";
        case 400:
            return "Bad Request";
        case 401:
            return "Unauthorized";
        case 402:
            return "Payment Required";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 405:
            return "Method Not Allowed";
        case 406:
            return "Not Acceptable";
        case 407:
            return "Proxy Authentication Required";
        case 408:
            return "Request Timeout";
        case 409:
            return "Conflict";
        case 410:
            return "Gone";
        case 411:
            return "Length Required";
        case 412:
            return "Precondition Failed";
        case 413:
            return "Payload Too Large";
        case 414:
            return "URI Too Long";
        case 415:
            return "Unsupported Media Type";
        case 416:
            return "Range Not Satisfiable";
        case 417:
            return "Expectation Failed";
        case 418:
            return "I'm a teapot";
        case 421:
            return "Misdirected Request";
        case 422:
            return "Unprocessable Entity";
        case 423:
            return "Locked";
        case 424:
            return "Failed Dependency";
        case 426:
            return "Upgrade Required";
        case 428:
            return "Precondition Required";
        case 429:
            return "Too Many Requests";
        case 431:
            return "Request Header Fields Too Large";
        case 451:
            return "Unavailable For Legal Reasons";
        case 500:
            return "Internal Server Error";
        case 501:
            return "Not Implemented";
        case 502:
            return "Bad Gateway";
        case 503:
            return "Service Unavailable";
        case 504:
            return "Gateway Timeout";
        case 505:
            return "HTTP Version Not Supported";
        case 506:
            return "Variant Also Negotiates";
        case 507:
            return "Insufficient Storage";
        case 508:
            return "Loop Detected";
        case 510:
            return "Not Extended";
        case 511:
            return "Network Authentication Required";
        default:
            return "";
    }
}

// For example, 404 gives "404 Not Found", and 299, which has no phrase, gives "299 <unknown status
// code>".
std::string status_with_reason(long code) {
    std::string_view phrase = reason_phrase(code);
    return std::to_string(code) + " " +
           (phrase.empty() ? std::string("<unknown status code>") : std::string(phrase));
}

std::string redirect_refused_text(std::string_view target) {
    return "refused to follow a redirect from https to plain http: " + std::string(target);
}

// A cap that is a whole number of MiB is shown in MiB, any other in bytes. For example, 10485760
// gives "more than 10 MiB" and 1000 gives "more than 1000 bytes". A cap of 0 also passes the
// modulo test and reads "more than 0 MiB".
std::string body_too_large_text(std::uint64_t max_bytes) {
    constexpr std::uint64_t kMiB = 1024 * 1024;
    if (max_bytes % kMiB == 0)
        return "response body too large: more than " + std::to_string(max_bytes / kMiB) + " MiB";
    return "response body too large: more than " + std::to_string(max_bytes) + " bytes";
}

namespace {

// libcurl is loaded with the first request rather than linked: with it come
// GnuTLS, p11-kit, LDAP, SSH and RTMP, whose loading and constructors cost
// every start some 10 ms and 2.5 MB, though the login screen makes no request.
// clang-format off
#define QUORVIK_CURL_FUNCTIONS(X)                                                         \
    X(global_init) X(easy_init) X(easy_setopt) X(easy_perform) X(easy_getinfo)            \
    X(easy_cleanup) X(easy_strerror) X(free) X(slist_append) X(slist_free_all)            \
    X(mime_init) X(mime_addpart) X(mime_name) X(mime_filename) X(mime_type)               \
    X(mime_data_cb) X(mime_free) X(url) X(url_cleanup) X(url_set) X(url_get) X(url_strerror)
// clang-format on

struct CurlApi {
// Each name expands to one pointer typed after the libcurl function it stands for, such as a
// member easy_init of type decltype(&::curl_easy_init). Calls through the table are therefore
// checked against curl's own declarations.
#define QUORVIK_CURL_POINTER(name) decltype(&::curl_##name) name = nullptr;
    QUORVIK_CURL_FUNCTIONS(QUORVIK_CURL_POINTER)
#undef QUORVIK_CURL_POINTER
};

// The outcome of the one load attempt: on success api is set and error is empty, and on failure
// api stays null and error holds the text.
struct CurlLoad {
    const CurlApi* api = nullptr;
    std::string error;
};

// The function-local static runs the lambda once, under the language's thread-safe initialisation.
// Every later call returns that same outcome, so a failed load is not tried again. The table is
// static as well, so the api pointer stays valid for the life of the process. The library handle
// is kept open for the same reason.
const CurlLoad& curl_load() {
    static const CurlLoad load = [] {
        static CurlApi table;
        CurlLoad out;
        // RTLD_NOW binds all of libcurl's symbols at load time, so a broken dependency fails here
        // rather than in the middle of a request. RTLD_LOCAL keeps those symbols out of the global
        // namespace.
        void* lib = dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
        if (!lib) {
            const char* why = dlerror();
            out.error =
                std::string("cannot load the HTTP library: ") + (why ? why : "libcurl.so.4");
            return out;
        }
        // Every function is looked up, but only the first name that is missing is kept for the
        // message.
        std::string missing;
#define QUORVIK_CURL_RESOLVE(name)                                                  \
    table.name = reinterpret_cast<decltype(table.name)>(dlsym(lib, "curl_" #name)); \
    if (!table.name && missing.empty()) missing = "curl_" #name;
        QUORVIK_CURL_FUNCTIONS(QUORVIK_CURL_RESOLVE)
#undef QUORVIK_CURL_RESOLVE
        if (!missing.empty()) {
            out.error = "cannot load the HTTP library: libcurl.so.4 lacks " + missing;
            return out;
        }
        // Global initialisation runs only once every symbol has resolved, and before the table is
        // published through out.api.
        table.global_init(CURL_GLOBAL_DEFAULT);
        out.api = &table;
        return out;
    }();
    return load;
}

// Returns null when loading failed.
const CurlApi* curl_api() {
    return curl_load().api;
}

}  // namespace

// Lets the program trigger the one load at a time of its choosing. A failure is not reported here;
// it surfaces as the error of the first request.
void http_global_init() {
    curl_load();
}

namespace {

// Made only once libcurl is loaded.
struct CurlUrl {
    // The url handle is null when libcurl cannot allocate one, so callers test u.url before they
    // use it.
    const CurlApi& cu = *curl_api();
    CURLU* url = cu.url();
    ~CurlUrl() { cu.url_cleanup(url); }
    // Copies libcurl's allocated text into a std::string and frees it with curl_free. Any error
    // code, or a null text, gives nullopt.
    std::optional<std::string> part(CURLUPart which, unsigned flags = 0) const {
        char* text = nullptr;
        if (cu.url_get(url, which, &text, flags) != CURLUE_OK || !text) return std::nullopt;
        std::string out(text);
        cu.free(text);
        return out;
    }
};

// The one state the libcurl callbacks share for a single request; each callback receives it
// through its user pointer. The flags record why a callback stopped the transfer, which libcurl
// itself reports only as a write or read error.
struct Transfer {
    HttpResponse response;
    bool follow = true;
    bool headers_final = false;  // the final response's header block has ended
    bool skip_error_body = false;
    bool skipped = false;
    std::uint64_t max_body_bytes = 0;
    bool too_large = false;  // the body in memory went past max_body_bytes
    std::FILE* body_file = nullptr;
    std::vector<char> file_buffer;  // body_file's stdio buffer
    int file_errno = 0;             // writing body_file failed
    std::string file_error;         // reading the upload failed
    // Upload source.
    FileHandle* upload = nullptr;
    // Points at the request's function object, which may be empty, so on_body checks both the
    // pointer and the function.
    const std::function<bool(const HttpResponse&, std::size_t)>* on_body_bytes = nullptr;
    bool stopped_by_caller = false;
    // The only addresses a connection may go to (none: any).
    const std::vector<boost::asio::ip::address>* connect_only_to = nullptr;
    std::string refused_address;
    // Needed by refuses_redirect to ask libcurl for the URL of the current hop from inside
    // on_header.
    CURL* easy = nullptr;
    std::string refused_redirect;  // the plain address an https hop was sent on to
};

// Each byte goes through unsigned char, so bytes of 0x80 and above reach tolower as valid values
// rather than as negative ones.
std::string lower(std::string_view s) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

// Only spaces and tabs are removed from the front. CR and LF are also removed from the back,
// because header lines reach on_header with their line ending.
std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() &&
           (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
        s.remove_suffix(1);
    return s;
}

// Whether this hop is https and the redirect's target is not; the target is
// resolved against the hop's URL as libcurl resolves it when it follows.
bool refuses_redirect(Transfer& t, const std::string& location) {
    // Returning false lets libcurl go on, so a hop whose URL cannot be read, or one that is not
    // https, never refuses.
    const CurlApi& cu = *curl_api();
    char* current = nullptr;
    if (cu.easy_getinfo(t.easy, CURLINFO_EFFECTIVE_URL, &current) != CURLE_OK || !current)
        return false;
    CurlUrl u;
    if (!u.url || cu.url_set(u.url, CURLUPART_URL, current, 0) != CURLUE_OK ||
        lower(u.part(CURLUPART_SCHEME).value_or("")) != "https")
        return false;
    // One libcurl cannot read is not followed by it either.
    if (cu.url_set(u.url, CURLUPART_URL, location.c_str(), CURLU_URLENCODE | CURLU_ALLOW_SPACE) !=
        CURLUE_OK)
        return false;
    if (lower(u.part(CURLUPART_SCHEME).value_or("")) == "https") return false;
    t.refused_redirect = u.part(CURLUPART_URL).value_or(location);
    return true;
}

// libcurl calls this once for each status line, header line and blank line. Returning anything
// other than size * count aborts the transfer.
size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    std::string_view line(data, size * count);
    if (line.substr(0, 5) == "HTTP/") {
        // A new response (after a redirect or an interim 1xx) starts afresh.
        t->response.headers.clear();
        t->headers_final = false;
        // The status is read from the three characters after the first space. "HTTP/1.1 204 No
        // Content" gives 204 and "HTTP/2 200" gives 200; a line with no space gives 0.
        auto sp = line.find(' ');
        t->response.status = sp == std::string_view::npos
                                 ? 0
                                 : std::atol(std::string(line.substr(sp + 1, 3)).c_str());
    } else if (trim(line).empty()) {
        // A blank line ends a block. Interim 1xx blocks, and 3xx blocks that will be followed,
        // leave headers_final false. With following turned off, a 3xx block counts as final.
        long s = t->response.status;
        auto location = t->response.header("location");
        bool redirect = t->follow && s >= 300 && s < 400 && location;
        if (s >= 200 && !redirect) t->headers_final = true;
        // Ended here, before libcurl follows: not even a connection is opened there.
        if (redirect && refuses_redirect(*t, *location)) return 0;
    } else {
        // A line without a colon is dropped. Repeated names are all kept, in order, and header()
        // returns the first of them.
        auto colon = line.find(':');
        if (colon != std::string_view::npos) {
            t->response.headers.emplace_back(lower(trim(line.substr(0, colon))),
                                             std::string(trim(line.substr(colon + 1))));
        }
    }
    return size * count;
}

// Any return value other than n makes libcurl stop with a write error. The flag set just before
// each early return tells http_request_blocking what the real cause was.
size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    size_t n = size * count;
    // This holds only when response.success() is false for the response whose body is arriving.
    // The headers are kept, and http_request_blocking returns the response as it stands.
    if (t->skip_error_body && !t->response.success()) {
        t->skipped = true;
        return 0;  // stops the transfer; reported as a response without body
    }
    if (t->body_file) {
        if (std::fwrite(data, 1, n, t->body_file) != n) {
            // A short write may leave errno at 0. EIO is used then, because a file_errno of 0
            // would read as no error.
            t->file_errno = errno ? errno : EIO;
            return 0;
        }
    } else {
        // Runs on the first chunk only, and only for bodies kept in memory. For example, a
        // content-length of 5000000 against a cap of 1048576 fails before any byte is stored. A
        // length that does not parse gives 0, and the running check below still applies.
        if (t->response.body_bytes == 0) {
            // An announced size past the cap fails before anything is kept;
            // one within it is made room for at once.
            if (auto length = t->response.header("content-length")) {
                auto announced = std::strtoull(length->c_str(), nullptr, 10);
                if (announced > t->max_body_bytes) {
                    t->too_large = true;
                    return 0;
                }
                t->response.body.reserve(static_cast<std::size_t>(announced));
            }
        }
        // Running check against the cap. For example, with a cap of 100, 90 bytes held and a
        // 20-byte chunk, 110 exceeds the cap and the transfer stops. Reaching exactly 100 is
        // allowed. Bodies written to body_file are not capped here.
        if (t->response.body.size() + n > t->max_body_bytes) {
            t->too_large = true;
            return 0;  // stops the transfer
        }
        t->response.body.append(data, n);
    }
    // Counts bytes whether they went to the file or to memory, before the caller's callback sees
    // them. A false answer from that callback stops the transfer.
    t->response.body_bytes += n;
    if (t->on_body_bytes && *t->on_body_bytes && !(*t->on_body_bytes)(t->response, n)) {
        t->stopped_by_caller = true;
        return 0;
    }
    return n;
}

// A count of 0 from read_some tells libcurl the upload has ended. A read error keeps its text and
// aborts the transfer.
size_t on_upload_read(char* buffer, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    auto n = t->upload->read_some(buffer, size * count);
    if (n) return *n;
    t->file_error = std::move(n).error();
    return CURL_READFUNC_ABORT;
}

// libcurl calls this when it must send the part again from a given offset. A failed seek fails
// that resend.
int on_upload_seek(void* user, curl_off_t offset, int origin) {
    auto* t = static_cast<Transfer*>(user);
    return t->upload->seek(offset, origin) ? CURL_SEEKFUNC_OK : CURL_SEEKFUNC_FAIL;
}

// IPv4 addresses are converted to host order, as address_v4 expects. IPv6 addresses keep their
// scope id, so a link-local address compares together with its zone. Any other family gives
// nullopt, and on_open_socket refuses that when a list is set.
std::optional<boost::asio::ip::address> address_of(const sockaddr* sa) {
    if (sa->sa_family == AF_INET) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
        return boost::asio::ip::address_v4(ntohl(in->sin_addr.s_addr));
    }
    if (sa->sa_family == AF_INET6) {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
        boost::asio::ip::address_v6::bytes_type bytes;
        std::copy(std::begin(in6->sin6_addr.s6_addr), std::end(in6->sin6_addr.s6_addr),
                  bytes.begin());
        return boost::asio::ip::address_v6(bytes, in6->sin6_scope_id);
    }
    return std::nullopt;
}

// Every connection the transfer makes passes here: one to an address outside
// the allowed ones is never opened.
curl_socket_t on_open_socket(void* user, curlsocktype, curl_sockaddr* target) {
    // With no list set, every address gets a socket. CURL_SOCKET_BAD makes libcurl fail this
    // connection attempt, and the address is recorded so the final error can name it.
    auto* t = static_cast<Transfer*>(user);
    auto address = address_of(&target->addr);
    if (t->connect_only_to) {
        const auto& allowed = *t->connect_only_to;
        if (!address || std::find(allowed.begin(), allowed.end(), *address) == allowed.end()) {
            t->refused_address = address ? address->to_string() : "an unknown address";
            return CURL_SOCKET_BAD;
        }
    }
    // SOCK_CLOEXEC keeps the descriptor from being inherited by programs this process starts.
    return ::socket(target->family, target->socktype | SOCK_CLOEXEC, target->protocol);
}

// Whether the URL names this machine: "localhost", 127.0.0.0/8 or ::1 (also
// as ::ffff:127.x.y.z). Read as libcurl reads it, scheme guessed the same way.
bool names_loopback(const std::string& url) {
    // CURLU_GUESS_SCHEME lets a URL without a scheme, such as "localhost:8080", parse as libcurl
    // would read it. Any failure to parse gives false, so the proxy settings stay in force.
    CurlUrl u;
    if (!u.url || u.cu.url_set(u.url, CURLUPART_URL, url.c_str(),
                               CURLU_GUESS_SCHEME | CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
        return false;
    auto host = u.part(CURLUPART_HOST);
    if (!host) return false;
    std::string name = lower(*host);
    if (name.size() > 2 && name.front() == '[' && name.back() == ']')
        name = name.substr(1, name.size() - 2);
    if (auto zone = name.find('%'); zone != std::string::npos) name.resize(zone);
    if (name == "localhost" || name == "localhost.") return true;
    boost::system::error_code ec;
    auto address = boost::asio::ip::make_address(name, ec);
    if (ec) return false;
    if (address.is_v6() && address.to_v6().is_v4_mapped())
        address = boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, address.to_v6());
    return address.is_loopback();
}

// Owns the easy handle and the lists and mime structure set on it. All of them must outlive
// easy_perform, which holding them for the whole of http_request_blocking ensures. The destructor
// frees the option data before the easy handle.
struct CurlHandles {
    const CurlApi& cu = *curl_api();
    CURL* easy = nullptr;
    curl_slist* headers = nullptr;
    curl_slist* resolve = nullptr;
    curl_mime* mime = nullptr;
    ~CurlHandles() {
        if (mime) cu.mime_free(mime);
        if (resolve) cu.slist_free_all(resolve);
        if (headers) cu.slist_free_all(headers);
        if (easy) cu.easy_cleanup(easy);
    }
};

}  // namespace

Expected<UrlTarget> url_target(const std::string& url) {
    if (!curl_api()) return unexpected(curl_load().error);
    CurlUrl u;
    if (!u.url) return unexpected("out of memory");
    if (CURLUcode rc = u.cu.url_set(u.url, CURLUPART_URL, url.c_str(), 0); rc != CURLUE_OK)
        return unexpected(std::string("URL rejected: ") + u.cu.url_strerror(rc));
    UrlTarget target;
    auto scheme = u.part(CURLUPART_SCHEME);
    target.scheme = lower(scheme.value_or(""));
    if (target.scheme != "http" && target.scheme != "https")
        return unexpected("Protocol \"" + scheme.value_or("") + "\" not supported");
    auto host = u.part(CURLUPART_HOST, CURLU_PUNYCODE);
    auto port = u.part(CURLUPART_PORT, CURLU_DEFAULT_PORT);
    if (!host || host->empty() || !port)
        return unexpected(std::string("URL rejected: No host part in the URL"));
    target.host = lower(*host);
    if (target.host.size() > 2 && target.host.front() == '[' && target.host.back() == ']')
        target.host = target.host.substr(1, target.host.size() - 2);
    target.port = static_cast<std::uint16_t>(std::atoi(port->c_str()));
    return target;
}

// The request is taken by value, so the pointers that Transfer and libcurl keep into it (the body,
// on_body_bytes, connect_only_to) stay valid until this function returns.
HttpResult http_request_blocking(HttpRequest request) {
    if (!curl_api()) return unexpected(HttpError{HttpError::Stage::Send, curl_load().error, 0});
    const CurlApi& cu = *curl_api();
    Transfer t;
    t.follow = request.follow_redirects;
    t.skip_error_body = request.skip_error_body;
    t.max_body_bytes = request.max_body_bytes;
    t.upload = request.multipart ? request.multipart->file.get() : nullptr;
    t.on_body_bytes = &request.on_body_bytes;
    // libcurl would send such a value as a header of its own (or cut it at the NUL).
    auto carries = [](std::string_view value) {
        // The view is built with an explicit length of 3, because a plain literal would end at its
        // NUL and never test for it.
        return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
    };
    bool fits = !request.bearer_token || carries(*request.bearer_token);
    for (const auto& [name, value] : request.headers)
        fits = fits && carries(name) && carries(value);
    if (!fits)
        return unexpected(HttpError{HttpError::Stage::Send, std::string(kBadHeaderValueText), 0});

    CurlHandles h;
    h.easy = cu.easy_init();
    if (!h.easy)
        return unexpected(HttpError{HttpError::Stage::Send, "cannot create an HTTP client", 0});
    CURL* c = h.easy;
    // libcurl writes its detailed message here. Zeroing the buffer first means an empty first byte
    // stands for "no message".
    char errbuf[CURL_ERROR_SIZE] = {};

    cu.easy_setopt(c, CURLOPT_URL, request.url.c_str());
    // A program on this machine (the local agents, the MCP bridge) is asked
    // directly: the user's http_proxy would otherwise get these requests, the
    // keys they carry and the chance to answer for the program.
    if (names_loopback(request.url)) cu.easy_setopt(c, CURLOPT_PROXY, "");
    // Tells libcurl to use no signals, which it would otherwise rely on for some timeouts.
    cu.easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    cu.easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    // What an https request carries (a password, a file) never goes on in
    // clear: its redirects stay on https. on_header checks each hop as well,
    // so a plain start that reached https does not leave it either.
    auto start = url_target(request.url);
    // When the URL does not parse, secure is false, and libcurl then reports the URL error itself.
    bool secure = start && start->scheme == "https";
    cu.easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, secure ? "https" : "http,https");
    cu.easy_setopt(c, CURLOPT_FOLLOWLOCATION, request.follow_redirects ? 1L : 0L);
    // An eleventh redirect fails with libcurl's too-many-redirects error.
    cu.easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
    cu.easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
    t.easy = c;
    cu.easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
    cu.easy_setopt(c, CURLOPT_HEADERDATA, &t);
    cu.easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
    cu.easy_setopt(c, CURLOPT_WRITEDATA, &t);
    cu.easy_setopt(c, CURLOPT_OPENSOCKETFUNCTION, on_open_socket);
    cu.easy_setopt(c, CURLOPT_OPENSOCKETDATA, &t);
    if (!request.connect_only_to.empty()) {
        t.connect_only_to = &request.connect_only_to;
        // A proxy would make its own connection, to wherever it resolves the name.
        cu.easy_setopt(c, CURLOPT_PROXY, "");
        auto target = url_target(request.url);
        boost::system::error_code not_literal;
        // make_address sets not_literal only when the host is not an IP address.
        if (target) boost::asio::ip::make_address(target->host, not_literal);
        if (target && not_literal) {
            std::string entry = target->host + ":" + std::to_string(target->port) + ":";
            for (std::size_t i = 0; i < request.connect_only_to.size(); ++i) {
                const auto& a = request.connect_only_to[i];
                entry += (i ? "," : "") + (a.is_v6() ? "[" + a.to_string() + "]" : a.to_string());
            }
            h.resolve = cu.slist_append(nullptr, entry.c_str());
            cu.easy_setopt(c, CURLOPT_RESOLVE, h.resolve);
        }
    }

    // An overall timeout is at least 1 ms, because libcurl treats 0 as no timeout. The connect
    // timeout never exceeds it. Without a timeout, a transfer is aborted once it stays under
    // kStallBytes per second for stall_time, whose count libcurl reads as seconds.
    long connect_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(kConnectTimeout).count();
    if (request.timeout) {
        long total = static_cast<long>(std::max<std::int64_t>(request.timeout->count(), 1));
        cu.easy_setopt(c, CURLOPT_TIMEOUT_MS, total);
        connect_ms = std::min(connect_ms, total);
    } else {
        cu.easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, kStallBytes);
        cu.easy_setopt(c, CURLOPT_LOW_SPEED_TIME, static_cast<long>(request.stall_time.count()));
    }
    cu.easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, connect_ms);

    // Each header goes to libcurl as one "Name: value" line. The checks above have already refused
    // any value that would split into two lines.
    for (const auto& [name, value] : request.headers) {
        h.headers = cu.slist_append(h.headers, (name + ": " + value).c_str());
    }
    if (request.bearer_token) {
        // A custom Authorization header: libcurl drops it on a redirect to another host.
        h.headers =
            cu.slist_append(h.headers, ("Authorization: Bearer " + *request.bearer_token).c_str());
    }
    // No "Expect: 100-continue" round trip before bodies.
    h.headers = cu.slist_append(h.headers, "Expect:");
    cu.easy_setopt(c, CURLOPT_HTTPHEADER, h.headers);

    // Sends a single form part whose data is streamed through on_upload_read from the request's
    // file, with the size given. CURLOPT_MIMEPOST and CURLOPT_POSTFIELDS both imply POST, so any
    // other method is set as a custom request.
    if (request.multipart) {
        h.mime = cu.mime_init(c);
        curl_mimepart* part = cu.mime_addpart(h.mime);
        cu.mime_name(part, request.multipart->field.c_str());
        cu.mime_filename(part, request.multipart->filename.c_str());
        cu.mime_type(part, request.multipart->content_type.c_str());
        cu.mime_data_cb(part, static_cast<curl_off_t>(request.multipart->size), on_upload_read,
                        on_upload_seek, nullptr, &t);
        cu.easy_setopt(c, CURLOPT_MIMEPOST, h.mime);
        if (request.method != "POST")
            cu.easy_setopt(c, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    } else if (request.body) {
        cu.easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE,
                       static_cast<curl_off_t>(request.body->size()));
        cu.easy_setopt(c, CURLOPT_POSTFIELDS, request.body->data());
        if (request.method != "POST")
            cu.easy_setopt(c, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    } else if (request.method == "POST") {
        // An empty body is set explicitly, so libcurl sends a POST with length 0 rather than
        // looking for a body to read.
        cu.easy_setopt(c, CURLOPT_POSTFIELDSIZE, 0L);
        cu.easy_setopt(c, CURLOPT_POSTFIELDS, "");
    } else if (request.method != "GET") {
        cu.easy_setopt(c, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }

    if (request.body_file) {
        // Large bodies bound for disk: read in big pieces and written in 1 MiB
        // blocks instead of 4 KiB ones (glibc takes setvbuf's size only with a
        // buffer of our own), so a download costs few system calls per byte.
        cu.easy_setopt(c, CURLOPT_BUFFERSIZE, 512L * 1024);
        // The file is created or truncated before any network traffic, so a failure to open it is
        // reported with nothing sent.
        t.body_file = std::fopen(request.body_file->c_str(), "wb");
        if (!t.body_file)
            return unexpected(HttpError{HttpError::Stage::File, os_error_text(errno), 0});
        // The 1 MiB buffer lives in Transfer, so it outlives the stream until close_stream.
        t.file_buffer.resize(1 << 20);
        std::setvbuf(t.body_file, t.file_buffer.data(), _IOFBF, t.file_buffer.size());
    }

    CURLcode rc = cu.easy_perform(c);
    if (!request.follow_redirects && t.response.status >= 300 && t.response.status < 400) {
        // Resolved here: libcurl says nothing when the body was not read.
        if (auto location = t.response.header("location")) {
            CurlUrl u;
            char* target = nullptr;
            if (u.url && cu.url_set(u.url, CURLUPART_URL, request.url.c_str(), 0) == CURLUE_OK &&
                cu.url_set(u.url, CURLUPART_URL, location->c_str(), 0) == CURLUE_OK &&
                cu.url_get(u.url, CURLUPART_URL, &target, 0) == CURLUE_OK && target) {
                t.response.redirect_url = target;
                cu.free(target);
            }
        }
    }

    if (t.body_file) {
        // Closing flushes the buffered tail. A close error counts only when the transfer itself
        // succeeded; an earlier fwrite failure is already recorded.
        if (int code = close_stream(t.body_file); code != 0 && rc == CURLE_OK) t.file_errno = code;
        t.body_file = nullptr;
    }
    // Results are checked in a fixed order: file errors, a skipped error body, too large, stopped
    // by the caller, a refused redirect, a refused address, then libcurl's own error. A skipped
    // body therefore returns the response even though perform reported a write error.
    if (t.file_errno != 0)
        return unexpected(
            HttpError{HttpError::Stage::File, os_error_text(t.file_errno), t.response.status});
    if (!t.file_error.empty())
        return unexpected(HttpError{HttpError::Stage::File, t.file_error, t.response.status});
    if (t.skipped) return std::move(t.response);
    if (t.too_large)
        return unexpected(HttpError{HttpError::Stage::Body,
                                    body_too_large_text(request.max_body_bytes),
                                    t.response.status});
    if (t.stopped_by_caller)
        return unexpected(HttpError{HttpError::Stage::Body, "stopped", t.response.status});
    if (!t.refused_redirect.empty())
        return unexpected(
            HttpError{HttpError::Stage::Send, redirect_refused_text(t.refused_redirect), 0});
    // A refused address counts only when the transfer failed. If libcurl reached another allowed
    // address, the request succeeds.
    if (!t.refused_address.empty() && rc != CURLE_OK)
        return unexpected(HttpError{HttpError::Stage::Send,
                                    "not connected to " + t.refused_address +
                                        ": not an address that was checked for this request",
                                    0});
    if (rc != CURLE_OK) {
        // The error buffer is preferred. If it is empty, or its text ends in a newline, libcurl's
        // generic text for the code is used instead. The stage is Body once the final headers had
        // ended, and Send before that.
        std::string message = errbuf[0] ? std::string(errbuf) : std::string(cu.easy_strerror(rc));
        if (message.empty() || message.back() == '\n') message = cu.easy_strerror(rc);
        auto stage = t.headers_final ? HttpError::Stage::Body : HttpError::Stage::Send;
        return unexpected(HttpError{stage, std::move(message), t.response.status});
    }
    // On success the status is taken from libcurl rather than from on_header's parse.
    long code = 0;
    cu.easy_getinfo(c, CURLINFO_RESPONSE_CODE, &code);
    t.response.status = code;
    return std::move(t.response);
}

// The coroutine suspends until http_request_blocking has finished in run_blocking. The request is
// moved into the closure, so it lives exactly as long as that call.
boost::asio::awaitable<HttpResult> http_request(HttpRequest request) {
    // A named closure: g++ 12 copies a lambda temporary inside a co_await
    // operand bytewise, leaving its strings pointing into the old frame.
    auto run = [r = std::move(request)]() mutable { return http_request_blocking(std::move(r)); };
    co_return co_await run_blocking(std::move(run));
}

}  // namespace quorvik
