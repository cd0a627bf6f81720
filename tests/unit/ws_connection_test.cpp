// One connection's lifetime against its own timers, on a real socket to a
// real WebSocket server.
#include "ws_client/ws_connection.hpp"
#include "peers/ws_server.hpp"
#include "support/runtime.hpp"

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>

#include <future>
#include <thread>

namespace quorvik {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

asio::awaitable<WsReadResult::Kind> read_kind(std::shared_ptr<WsConnection> connection) {
    co_return (co_await connection->read()).kind;
}

asio::awaitable<void> close_in_turn(std::shared_ptr<WsConnection> connection) {
    auto guard = connection->write_mutex().try_lock();
    co_await connection->send_close();
}

asio::awaitable<void> nothing() {
    co_return;
}

// A close that fails before its teardown (the server's close frame was taken
// in first) leaves the close's time bound armed. When the last owner lets go
// of the connection while the bound's expiry is already queued behind that,
// the expiry must find the connection gone instead of reading it (a read of
// freed memory, which the sanitizer build reports).
TEST(WsConnection, TheClosesBoundFiringAfterTheLastOwnerLetGoTouchesNothing) {
    test::FakePlatformServer server;
    auto opened =
        asio::co_spawn(runtime().executor(), WsConnection::open(server.url()), asio::use_future)
            .get();
    ASSERT_TRUE(std::holds_alternative<std::shared_ptr<WsConnection>>(opened))
        << std::get<std::string>(opened);
    auto connection = std::get<std::shared_ptr<WsConnection>>(std::move(opened));
    opened = std::string();
    auto session = server.accept();
    ASSERT_TRUE(session);
    auto strand = connection->strand();

    // The server closes; the read answers its close frame and ends.
    auto read = asio::co_spawn(strand, read_kind(connection), asio::use_future);
    session->close(1000, "bye");
    ASSERT_EQ(read.get(), WsReadResult::Kind::Closed);
    // The closing handshake is over, its own bound disarmed.
    ASSERT_TRUE(session->wait_closed());
    asio::co_spawn(strand, nothing(), asio::use_future).get();
    // The stream is closed now: this close fails at once, and only its bound
    // is left.
    asio::co_spawn(strand, close_in_turn(connection), asio::use_future).get();

    // The connection's one thread is held past the bound. Meanwhile the last
    // owner's release goes in line on the strand, ahead of the bound's expiry.
    std::promise<void> holding, released;
    asio::post(strand.get_inner_executor(), [&holding] {
        holding.set_value();
        std::this_thread::sleep_for(kCloseBound + 1s);
    });
    holding.get_future().wait();
    asio::post(strand, [last = std::move(connection), &released]() mutable {
        last.reset();
        released.set_value();
    });
    released.get_future().wait();
    // Whatever came behind the release has run once this has.
    asio::co_spawn(strand, nothing(), asio::use_future).get();
}

}  // namespace
}  // namespace quorvik
