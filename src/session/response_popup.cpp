/*
 * Controls the response popup through the Windows port. show closes any popup still open, polls
 * until it is gone or gone_wait_ passes, creates the window with the remembered or default size,
 * and then places and shows it. save_geometry records the window's rectangle in logical pixels for
 * the next show. dismiss hides the window at once and spawns close_later, which closes it after
 * close_delay_ only if serial_, bumped on each successful create, is unchanged. mutex_ guards
 * geometry_ and serial_ and is never held across an await.
 */
#include "session/response_popup.hpp"

#include <utility>
#include <vector>

#include "core/log.hpp"
#include "runtime/runtime.hpp"
#include "session/detail.hpp"

namespace quorl::session {

using namespace detail;

// Awaited calls' arguments are named locals here: see "g++ 12 and
// coroutines" in docs/architecture.md.

std::shared_ptr<ResponsePopup> ResponsePopup::create(asio::any_io_executor executor,
                                                     std::shared_ptr<Windows> windows,
                                                     const Timings& timings) {
  // The constructor is private and the class uses shared_from_this, so instances are built here
  // into a shared_ptr; make_shared could not reach the private constructor.
  return std::shared_ptr<ResponsePopup>(
      new ResponsePopup(std::move(executor), std::move(windows), timings));
}

ResponsePopup::ResponsePopup(asio::any_io_executor executor, std::shared_ptr<Windows> windows,
                             const Timings& timings)
    : executor_(std::move(executor)),
      windows_(std::move(windows)),
      close_delay_(timings.popup_close_delay),
      gone_poll_(timings.popup_gone_poll),
      gone_wait_(timings.popup_gone_wait) {}

void ResponsePopup::close() {
  windows_->close(kPopup);
}

asio::awaitable<bool> ResponsePopup::open() {
  co_return co_await windows_->exists(kPopup);
}

asio::awaitable<void> ResponsePopup::show(SessionKind kind) {
  bool open_now = co_await open();
  if (open_now) {
    close();
    // The shell refuses a second window with the same label: wait until
    // the old one is gone.
    const auto give_up = Clock::now() + gone_wait_;
    // Polls every gone_poll_; on timeout it goes on anyway, and a create refused because the old
    // window still exists is logged below.
    while (open_now) {
      if (Clock::now() >= give_up) {
        QLOG_WARN(kLog, "Previous response popup did not close in time");
        break;
      }
      co_await runtime::sleep_for(gone_poll_);
      open_now = co_await open();
    }
  }

  const std::optional<popup::Rect> saved = saved_geometry();
  const popup::Size size = popup::popup_size(saved, kind);
  Windows::WindowSpec spec{kPopup, popup::page_url(kind), std::string(popup::kTitle), size,
                           popup::Size{popup::kMinWidth, popup::kMinHeight}};
  const Status created = co_await windows_->create(std::move(spec));
  if (!created) {
    QLOG_ERROR(kLog, "Failed to create response popup: {}", created.error());
    co_return;
  }
  {
    std::lock_guard lock(mutex_);
    // Bumped only after a successful create, so a close_later pending from an earlier dismiss sees
    // a new serial and leaves this window alone.
    ++serial_;
  }

  windows_->set_visible_on_all_workspaces(kPopup);
  std::vector<popup::Rect> monitors;
  // Monitors are fetched only for a saved place; without one, place never consults them.
  if (saved) monitors = co_await windows_->monitors();
  // First pass without the current monitor: a saved place still on a monitor is restored and the
  // current_monitor query is skipped; otherwise a second pass computes the default place on the
  // monitor the window opened on.
  auto placement = popup::place(saved, size, std::nullopt, monitors);
  if (!placement.restored) {
    const auto monitor = co_await windows_->current_monitor(kPopup);
    placement = popup::place(saved, size, monitor, monitors);
  }
  if (placement.restored) {
    windows_->set_position(kPopup, *placement.position);
    QLOG_INFO(kLog, "Response popup restored at ({}, {}) size {}x{}", placement.position->x,
              placement.position->y, size.width, size.height);
  } else {
    if (placement.saved_place_dropped) {
      QLOG_INFO(kLog, "Saved response popup place is on no monitor, using the default place");
    }
    if (placement.position) windows_->set_position(kPopup, *placement.position);
    QLOG_INFO(kLog, "Response popup created (default top-right)");
  }
  windows_->show(kPopup);
  windows_->focus(kPopup);
}

asio::awaitable<void> ResponsePopup::save_geometry() {
  // When the shell cannot read the geometry, the earlier remembered rectangle is kept.
  const std::optional<popup::WindowGeometry> geometry = co_await windows_->geometry(kPopup);
  if (!geometry) co_return;
  const popup::Rect saved = popup::saved_geometry(*geometry);
  QLOG_DEBUG(kLog, "Saving popup geometry: ({}, {}) {}x{}", saved.x, saved.y, saved.width,
             saved.height);
  std::lock_guard lock(mutex_);
  geometry_ = saved;
}

std::optional<popup::Rect> ResponsePopup::saved_geometry() const {
  std::lock_guard lock(mutex_);
  return geometry_;
}

asio::awaitable<void> ResponsePopup::close_keeping_place() {
  const bool open_now = co_await open();
  if (!open_now) co_return;
  co_await save_geometry();
  close();
}

asio::awaitable<void> ResponsePopup::dismiss() {
  const bool open_now = co_await open();
  if (open_now) {
    co_await save_geometry();
    windows_->hide(kPopup);
  }
  std::uint64_t serial = 0;
  {
    std::lock_guard lock(mutex_);
    serial = serial_;
  }
  // Passing shared_from_this keeps this object alive until the delayed close has run.
  runtime::spawn(executor_, close_later(shared_from_this(), serial), "close popup");
}

asio::awaitable<void> ResponsePopup::close_later(std::shared_ptr<ResponsePopup> self,
                                                 std::uint64_t serial) {
  co_await runtime::sleep_for(self->close_delay_);
  {
    // A window created meanwhile is not the one the page asked to close.
    std::lock_guard lock(self->mutex_);
    // E.g. dismiss captured serial 3 and a new show created window 4 during the delay: this close
    // is skipped.
    if (self->serial_ != serial) co_return;
  }
  // The window may already be gone, so close is requested only while it still exists.
  const bool open_now = co_await self->open();
  if (open_now) self->close();
}

}  // namespace quorl::session
