/*
 * Resolves a host with getaddrinfo into a list of distinct addresses. A GET is followed hop by
 * hop: each hop's host is resolved and checked through a HopCheck before the request is sent, with
 * its connections pinned to those addresses. Redirects are not left to the HTTP client; each
 * redirect URL comes back here and starts the next hop, all under one overall deadline. The
 * awaitable form runs the blocking loop through run_blocking.
 */
#include "platform/checked_fetch.hpp"

#include "support/runtime.hpp"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>

namespace quorvik {

Expected<HostAddresses> resolve_host(const std::string& host) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    // AF_UNSPEC asks for both IPv4 and IPv6. No service is named, since only the addresses are
    // used.
    int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &found);
    if (rc != 0)
        return unexpected("Could not resolve host: " + host + " (" + gai_strerror(rc) + ")");
    HostAddresses addresses;
    for (addrinfo* ai = found; ai; ai = ai->ai_next) {
        std::optional<boost::asio::ip::address> a;
        if (ai->ai_family == AF_INET) {
            const auto* in = reinterpret_cast<const sockaddr_in*>(ai->ai_addr);
            // s_addr is in network order; ntohl gives the host-order value that address_v4 takes.
            a = boost::asio::ip::address_v4(ntohl(in->sin_addr.s_addr));
        } else if (ai->ai_family == AF_INET6) {
            const auto* in6 = reinterpret_cast<const sockaddr_in6*>(ai->ai_addr);
            boost::asio::ip::address_v6::bytes_type bytes;
            std::copy(std::begin(in6->sin6_addr.s6_addr), std::end(in6->sin6_addr.s6_addr),
                      bytes.begin());
            // The scope id is kept, so a link-local address still names its interface.
            a = boost::asio::ip::address_v6(bytes, in6->sin6_scope_id);
        }
        // getaddrinfo may list an address more than once; each is kept once, and other families
        // are skipped.
        if (a && std::find(addresses.begin(), addresses.end(), *a) == addresses.end())
            addresses.push_back(*a);
    }
    ::freeaddrinfo(found);
    if (addresses.empty()) return unexpected("Could not resolve host: " + host);
    return addresses;
}

namespace {

HttpResult send_failure(std::string message) {
    return unexpected(HttpError{HttpError::Stage::Send, std::move(message), 0});
}

bool same_target(const UrlTarget& a, const UrlTarget& b) {
    return a.scheme == b.scheme && a.host == b.host && a.port == b.port;
}

bool is_redirect(long status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

HttpResult http_request_checked_blocking(HttpRequest request, const HopCheck& check) {
    using Clock = std::chrono::steady_clock;
    // The deadline is computed once, and each hop gets only what is left. With a 10 s limit and a
    // first hop that takes 4 s, the second hop gets about 6000 ms.
    std::optional<Clock::time_point> deadline;
    if (request.timeout) deadline = Clock::now() + *request.timeout;
    std::optional<UrlTarget> trusted;
    if (check.trusted) {
        // A trusted URL that does not parse is dropped, so every hop is then checked.
        if (auto t = url_target(*check.trusted)) trusted = *t;
    }
    std::string url = request.url;
    // Hop 0 is the request itself. A redirect answered at hop 10 fails, so at most ten redirects
    // are followed.
    for (int hop = 0;; ++hop) {
        auto target = url_target(url);
        if (!target) return send_failure(target.error());
        HttpRequest one = request;
        one.url = url;
        // The client must not follow redirects on its own, or a redirect's host would go
        // unchecked. connect_only_to is emptied so that neither the caller's addresses nor a
        // previous hop's carry over.
        one.follow_redirects = false;
        one.connect_only_to.clear();
        // Hops to the trusted target skip the check. Any other host must resolve, and one refused
        // address refuses the whole hop; the request then connects only to the addresses that were
        // checked.
        if (!trusted || !same_target(*trusted, *target)) {
            auto addresses = check.resolve(target->host);
            if (!addresses) return send_failure(addresses.error());
            if (addresses->empty()) return send_failure("Could not resolve host: " + target->host);
            for (const auto& a : *addresses)
                if (!check.allowed(a))
                    return send_failure("not fetched: " + target->host + " is at " + a.to_string() +
                                        ", which is not an address on the public internet");
            one.connect_only_to = std::move(*addresses);
        }
        if (deadline) {
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now());
            if (left.count() <= 0) return send_failure("Operation timed out");
            one.timeout = left;
        }
        auto result = http_request_blocking(std::move(one));
        // Failures, answers that are no redirect, and redirects without a target end the loop as
        // they are.
        if (!result || !is_redirect(result->status) || result->redirect_url.empty()) return result;
        if (hop >= kMaxCheckedRedirects)
            return send_failure("Maximum (" + std::to_string(kMaxCheckedRedirects) +
                                ") redirects followed");
        // As the client does when it follows: https is never left for plain http.
        auto next = url_target(result->redirect_url);
        // A redirect URL that does not parse passes here and fails at url_target on the next hop.
        if (target->scheme == "https" && next && next->scheme != "https")
            return send_failure(redirect_refused_text(result->redirect_url));
        url = std::move(result->redirect_url);
    }
}

boost::asio::awaitable<HttpResult> http_request_checked(HttpRequest request, HopCheck check) {
    // A named closure: see http_request.
    auto run = [r = std::move(request), c = std::move(check)]() mutable {
        return http_request_checked_blocking(std::move(r), c);
    };
    co_return co_await run_blocking(std::move(run));
}

}  // namespace quorvik
