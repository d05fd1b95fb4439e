#pragma once
// A client of WebKit's remote inspector, for driving a page of the real
// program from a test: the program is started with
// WEBKIT_INSPECTOR_HTTP_SERVER=127.0.0.1:<port>, WebKit lists its pages on
// that port and speaks the inspector protocol over a WebSocket per page.
// The client runs its own GLib main context on the calling thread.
#include <chrono>
#include <memory>
#include <string>

#include "core/json.hpp"
#include "core/result.hpp"

namespace quorl::test {

// A port on 127.0.0.1 that was free a moment ago.
int free_local_port();

class PageInspector {
 public:
  // Connects to the page whose address contains `page`, waiting for the
  // program to list it.
  static Result<std::unique_ptr<PageInspector>> connect(
      int port, const std::string& page,
      std::chrono::milliseconds limit = std::chrono::seconds(60));
  ~PageInspector();
  PageInspector(const PageInspector&) = delete;
  PageInspector& operator=(const PageInspector&) = delete;

  // Runs the expression in the page's own world; a promise is waited for.
  // The value (passed through JSON), or the text of what was thrown.
  Result<json::Json> evaluate(const std::string& expression,
                              std::chrono::milliseconds limit = std::chrono::seconds(120));

  // Runs the expression without waiting for its answer, for one that ends
  // the page: returns once the page is gone (false when it stays past the
  // limit).
  bool run_to_the_end(const std::string& expression,
                      std::chrono::milliseconds limit = std::chrono::seconds(60));

  // Runs the expression without waiting for its answer, for one that takes
  // the page elsewhere: returns once the program lists a page whose address
  // contains `next_page` (false when none comes within the limit). The
  // connection stays the page's: WebKit lists a web view as one target
  // whatever it shows, and takes one inspector at a time for it, so a second
  // connection opened as this one closes could be set up before the close
  // is handled and then be torn down with it, never naming its page.
  bool run_until_listed(const std::string& expression, int port, const std::string& next_page,
                        std::chrono::milliseconds limit = std::chrono::seconds(60));

  struct State;

 private:
  PageInspector();
  // One attempt; `superseded` when the page's socket closed before it named
  // its target (the page was still moving to the process it ends up in).
  static Result<std::unique_ptr<PageInspector>> open(int port, const std::string& page,
                                                     std::chrono::steady_clock::time_point deadline,
                                                     bool& superseded);
  std::unique_ptr<State> state_;
};

}  // namespace quorl::test
