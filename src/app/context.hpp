#pragma once
// The built-in application configuration the shell is built from.
#include <string>

namespace quorl::app {

struct AppContext {
  std::string identifier = "com.quorl.mac";
  std::string product_name = "Quorl";
};

AppContext build_app_context();

}  // namespace quorl::app
