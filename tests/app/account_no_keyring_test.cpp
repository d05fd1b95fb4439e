// The account commands on a desktop without a secret service: a sign-in
// holds for this run, says that it will not be remembered, and leaves no
// record, not even an older one, for the next start.
#include <gtest/gtest.h>

#include "account_desktop.hpp"
#include "auth/account.hpp"

namespace quorl::test {
namespace {

using Json = json::Ordered;
using json::Ordered;

TEST(AccountWithoutKeyring, ASignInHoldsForThisRunOnly) {
  AccountDesktop desktop;
  ASSERT_EQ(desktop.error, "");
  desktop.identity.add_account({"ann@example.com", "secret-ann", "uid-ann", std::nullopt});
  // Another account's record from an older program, its token in the clear.
  write_file(
      desktop.auth_file(),
      R"({"auth":{"refresh_token":"old","email":"old@example.com","uid":"uid-old","provider":"password"}})");

  const Json user = value_of(desktop.sign_in("ann@example.com", "secret-ann"));
  EXPECT_EQ(user.dump(), Json({{"uid", "uid-ann"},
                               {"email", "ann@example.com"},
                               {"display_name", nullptr},
                               {"provider", "password"},
                               {"warning", auth::kNotRememberedWarning}})
                             .dump());
  EXPECT_EQ(value_of(desktop.call("auth_get_user"))["uid"], "uid-ann");
  EXPECT_TRUE(value_of(desktop.call("auth_get_token")).is_string());
  EXPECT_TRUE(desktop.stored_entry().is_null());
  EXPECT_EQ(read_file(desktop.auth_file()).find("old"), std::string::npos);
  EXPECT_EQ(desktop.logged_prefix("The sign-in of ann@example.com holds for this run only"), 1u);
  EXPECT_TRUE(desktop.logged("Email sign-in successful for ann@example.com"));

  // Renewals still work; they just cannot be kept.
  desktop.expire_tokens();
  EXPECT_TRUE(value_of(desktop.call("auth_get_token")).is_string());

  desktop.restart();
  EXPECT_TRUE(value_of(desktop.call("auth_check_saved")).is_null());
  EXPECT_TRUE(desktop.logged("No saved auth found"));
  EXPECT_TRUE(desktop.identity.requests_to(FakeIdentity::kToken).size() == 1u);
  // Signing out needs no keyring either.
  EXPECT_TRUE(value_of(desktop.call("auth_sign_out")).is_null());
}

}  // namespace
}  // namespace quorl::test
