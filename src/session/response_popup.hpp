#pragma once
// The response window's controller: it opens, places, remembers and closes
// the window through the shell. popup.hpp holds the placement maths.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "session/popup.hpp"
#include "session/ports.hpp"
#include "session/types.hpp"

namespace quorl::session {

class ResponsePopup : public std::enable_shared_from_this<ResponsePopup> {
 public:
  // The delayed closes run on `executor`.
  static std::shared_ptr<ResponsePopup> create(asio::any_io_executor executor,
                                               std::shared_ptr<Windows> windows,
                                               const Timings& timings);
  ResponsePopup(const ResponsePopup&) = delete;
  ResponsePopup& operator=(const ResponsePopup&) = delete;

  // Opens the window for the session kind where it was last left (on a
  // monitor still there), else at the top right of the monitor it opens
  // on; one still open is closed first. A failure is logged only.
  asio::awaitable<void> show(SessionKind kind);
  // Remembers where the window is and how large, for the next one.
  asio::awaitable<void> save_geometry();
  std::optional<popup::Rect> saved_geometry() const;
  // The place remembered and the window closed, so the focus goes back to
  // the application it came from.
  asio::awaitable<void> close_keeping_place();
  // The page's close: the window is hidden at once, and closed a moment
  // later unless a newer one was opened meanwhile.
  asio::awaitable<void> dismiss();
  // A close request for a window left open; not awaited.
  void close();

 private:
  ResponsePopup(asio::any_io_executor executor, std::shared_ptr<Windows> windows,
                const Timings& timings);
  asio::awaitable<bool> open();
  static asio::awaitable<void> close_later(std::shared_ptr<ResponsePopup> self,
                                           std::uint64_t serial);

  const asio::any_io_executor executor_;
  const std::shared_ptr<Windows> windows_;
  const Duration close_delay_;
  const Duration gone_poll_;
  const Duration gone_wait_;
  mutable std::mutex mutex_;
  std::optional<popup::Rect> geometry_;
  std::uint64_t serial_ = 0;  // counts created windows
};

}  // namespace quorl::session
