#include "support/outflow.hpp"

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

namespace quorvik {
namespace {

namespace asio = boost::asio;

// A producer that asks for room before each item: counts what it got out.
struct Producer {
    Outflow& flow;
    int handed = 0;
    asio::awaitable<void> run(int items, std::size_t size) {
        for (int i = 0; i < items; ++i) {
            co_await flow.room();
            flow.add(size);
            ++handed;
        }
    }
};

// The producer runs ahead only as far as the limit lets it, and goes on as
// soon as the reader takes something.
TEST(Outflow, AProducerWaitsWhileTheReaderIsBehindByMoreThanTheLimit) {
    asio::io_context ioc;
    Outflow flow(100);
    Producer producer{flow};
    asio::co_spawn(ioc, producer.run(10, 40), asio::detached);
    ioc.poll();
    // 40, 80 and 120 went out: the third crossed the limit, the fourth waits.
    EXPECT_EQ(producer.handed, 3);
    EXPECT_EQ(flow.outstanding(), 120u);
    flow.remove(10);  // still behind by 110
    ioc.restart();
    ioc.poll();
    EXPECT_EQ(producer.handed, 3);
    flow.remove(30);  // 80: room again
    ioc.restart();
    ioc.poll();
    EXPECT_EQ(producer.handed, 4);
    // A reader that is gone voids the backlog: the producer goes on from
    // nothing outstanding (three more items until it crosses the limit again).
    flow.clear();
    ioc.restart();
    ioc.poll();
    EXPECT_EQ(producer.handed, 7);
    EXPECT_EQ(flow.outstanding(), 120u);
    for (int i = 0; i < 10 && producer.handed < 10; ++i) {
        flow.clear();
        ioc.restart();
        ioc.poll();
    }
    EXPECT_EQ(producer.handed, 10);
}

}  // namespace
}  // namespace quorvik
