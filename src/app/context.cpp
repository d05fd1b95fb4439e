/*
 * Builds the application context as a value-initialized shell AppContext.
 */
#include "app/context.hpp"

namespace quorl::app {

AppContext build_app_context() {
  return AppContext{};
}

}  // namespace quorl::app
