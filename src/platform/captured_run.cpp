#include "platform/captured_run.hpp"

#include "platform/os_error.hpp"
#include "support/runtime.hpp"

#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/readable_pipe.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <memory>
#include <vector>

namespace quorvik {

namespace {

namespace asio = boost::asio;
using Done = asio::experimental::concurrent_channel<void(boost::system::error_code, CapturedRun)>;

struct Drained {
    CapturedStream stream;
    std::string error;
};

std::string error_text(const boost::system::error_code& ec) {
    if (ec.category() == boost::system::system_category()) return os_error_text(ec.value());
    return ec.message();
}

asio::awaitable<Drained> drain(asio::readable_pipe& pipe, std::size_t cap) {
    Drained d;
    std::vector<char> buffer(64 * 1024);
    for (;;) {
        boost::system::error_code ec;
        std::size_t n = co_await pipe.async_read_some(
            asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, ec));
        d.stream.total += n;
        if (d.stream.bytes.size() < cap) {
            d.stream.bytes.append(buffer.data(), std::min(n, cap - d.stream.bytes.size()));
        }
        if (ec == asio::error::eof) break;
        if (ec) {
            d.error = error_text(ec);
            break;
        }
    }
    co_return d;
}

// Runs apart from the waiting tool so that a time-out cancels nothing here:
// the streams are read to their end and the child is reaped whatever happens.
asio::awaitable<void> collect(std::shared_ptr<Child> child, std::size_t cap,
                              std::shared_ptr<Done> done) {
    using namespace asio::experimental::awaitable_operators;
    auto [out, err, code] =
        co_await (drain(*child->out, cap) && drain(*child->err, cap) && child->handle.wait());
    CapturedRun run;
    run.exit_code = code;
    run.out = std::move(out.stream);
    run.err = std::move(err.stream);
    if (!out.error.empty() || !err.error.empty()) {
        run.status = CapturedRun::Status::Failed;
        run.error = !out.error.empty() ? out.error : err.error;
    }
    // Nobody may be listening any more; the channel's one slot takes it then.
    done->try_send(boost::system::error_code{}, std::move(run));
}

asio::awaitable<CapturedRun> run(SpawnRequest request, std::chrono::steady_clock::duration timeout,
                                 std::size_t max_bytes_per_stream, bool end_on_timeout) {
    using namespace asio::experimental::awaitable_operators;
    request.capture_output = true;
    if (end_on_timeout) request.new_process_group = true;
    auto spawned = spawn_process(runtime().executor(), request);
    if (!spawned) {
        CapturedRun run;
        run.status = CapturedRun::Status::SpawnFailed;
        run.error = std::move(spawned).error();
        co_return run;
    }
    auto child = std::make_shared<Child>(std::move(*spawned));
    auto done = std::make_shared<Done>(runtime().executor(), 1);
    asio::co_spawn(runtime().executor(), collect(child, max_bytes_per_stream, done),
                   asio::detached);

    // A limit of zero has passed once the child is started, however quickly
    // the child itself would end: racing it against a timer of no time would
    // answer one way or the other by chance.
    if (timeout > std::chrono::steady_clock::duration::zero()) {
        asio::steady_timer timer(co_await asio::this_coro::executor);
        timer.expires_after(timeout);
        auto first = co_await (done->async_receive(asio::use_awaitable) ||
                               timer.async_wait(asio::use_awaitable));
        if (first.index() == 0) co_return std::move(std::get<0>(first));
    }
    // The collector still reaps the leader and drains the pipes.
    if (end_on_timeout) co_await stop_process_group(child->handle, std::chrono::milliseconds(0));
    CapturedRun run;
    run.status = CapturedRun::Status::TimedOut;
    co_return run;
}

}  // namespace

asio::awaitable<CapturedRun> run_captured(SpawnRequest request,
                                          std::chrono::steady_clock::duration timeout,
                                          std::size_t max_bytes_per_stream) {
    return run(std::move(request), timeout, max_bytes_per_stream, false);
}

asio::awaitable<CapturedRun> run_captured_or_end(SpawnRequest request,
                                                 std::chrono::steady_clock::duration timeout,
                                                 std::size_t max_bytes_per_stream) {
    return run(std::move(request), timeout, max_bytes_per_stream, true);
}

}  // namespace quorvik
