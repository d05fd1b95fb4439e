// The account state: its tokens, its user and its generation change in one
// step, so that no reader ever sees one account's tokens beside another's
// user or generation, and a renewal begun before a sign-in or sign-out is
// refused.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "auth/state.hpp"

namespace quorl::auth {
namespace {

Tokens tokens_of(std::uint64_t generation) {
  return Tokens{"id-" + std::to_string(generation), "refresh-" + std::to_string(generation), 0};
}
UserInfo user_of(std::uint64_t generation) {
  return UserInfo{"uid-" + std::to_string(generation), "", std::nullopt, "password"};
}

TEST(AccountState, ARenewalOfAnEarlierAccountIsRefused) {
  AuthState state(IdentitySettings{});
  const std::uint64_t ann = state.replace(tokens_of(1), user_of(1));
  const auto before = state.snapshot();
  EXPECT_EQ(before.generation, ann);

  const std::uint64_t out = state.replace(std::nullopt, std::nullopt);
  EXPECT_GT(out, ann);
  EXPECT_FALSE(state.renew(before.generation, tokens_of(7)));
  EXPECT_FALSE(state.replace_if(before.generation, tokens_of(7), user_of(7)));
  const auto after = state.snapshot();
  EXPECT_FALSE(after.tokens);
  EXPECT_FALSE(after.user);
  EXPECT_EQ(after.generation, out);

  // A renewal keeps the account's generation; a sign-in under it makes a new one.
  const std::uint64_t bo = state.replace(tokens_of(2), user_of(2));
  EXPECT_TRUE(state.renew(bo, tokens_of(3)));
  EXPECT_EQ(state.generation(), bo);
  EXPECT_EQ(state.tokens()->id_token, "id-3");
  EXPECT_EQ(state.user()->uid, "uid-2");
  const auto again = state.replace_if(bo, tokens_of(4), user_of(4));
  ASSERT_TRUE(again);
  EXPECT_GT(*again, bo);
}

TEST(AccountState, EveryReaderSeesOneAccountWhole) {
  AuthState state(IdentitySettings{});
  std::atomic<bool> done{false};
  // Sign-ins whose tokens and user are named after their generation, and
  // sign-outs, as fast as they come.
  std::thread changes([&] {
    for (int i = 0; i < 20000; ++i) {
      if (i % 2 == 0) {
        const std::uint64_t next = state.generation() + 1;
        state.replace(tokens_of(next), user_of(next));
      } else {
        state.replace(std::nullopt, std::nullopt);
      }
    }
    done = true;
  });
  std::size_t mixed = 0;
  std::size_t seen = 0;
  while (!done) {
    const auto now = state.snapshot();
    ++seen;
    if (now.tokens.has_value() != now.user.has_value()) ++mixed;
    if (now.tokens && (now.tokens->id_token != "id-" + std::to_string(now.generation) ||
                       now.user->uid != "uid-" + std::to_string(now.generation))) {
      ++mixed;
    }
  }
  changes.join();
  EXPECT_EQ(mixed, 0u) << "of " << seen;
}

}  // namespace
}  // namespace quorl::auth
