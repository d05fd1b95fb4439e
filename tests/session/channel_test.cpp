// The select-safe wait of the runtime's unbounded channel, which the
// streaming loop races against the stop, the errors and the deadline.
#include <gtest/gtest.h>

#include <asio/experimental/awaitable_operators.hpp>

#include "fakes.hpp"

namespace quorl::session::test {
namespace {

using namespace asio::experimental::awaitable_operators;

asio::awaitable<std::size_t> race(std::shared_ptr<AudioQueue> a, std::shared_ptr<AudioQueue> b) {
  auto which = co_await (a->wait_ready() || b->wait_ready());
  co_return which.index();
}

TEST(ChannelReady, LosingASelectLosesNoItem) {
  auto a = std::make_shared<AudioQueue>(executor());
  auto b = std::make_shared<AudioQueue>(executor());
  a->send(make_chunk(1, 0));
  b->send(make_chunk(2, 0));
  for (int i = 0; i < 20; ++i) block_on(race(a, b));  // both ready: either wins, each time
  ASSERT_TRUE(a->try_receive().has_value());
  ASSERT_TRUE(b->try_receive().has_value());
  EXPECT_FALSE(a->try_receive().has_value());
}

TEST(ChannelReady, WakesForALaterItemAndForTheClose) {
  auto a = std::make_shared<AudioQueue>(executor());
  auto b = std::make_shared<AudioQueue>(executor());
  std::thread late([&] {
    std::this_thread::sleep_for(30ms);
    b->send(make_chunk(2, 7));
  });
  EXPECT_EQ(block_on(race(a, b)), 1u);
  late.join();
  EXPECT_EQ(chunk_seq(*b->try_receive()), 7u);

  EXPECT_FALSE(a->finished());
  a->send(make_chunk(1, 1));
  a->close();
  EXPECT_FALSE(a->finished());  // closed, but an item is still waiting
  EXPECT_EQ(block_on(race(a, b)), 0u);
  a->try_receive();
  EXPECT_TRUE(a->finished());
}

}  // namespace
}  // namespace quorl::session::test
