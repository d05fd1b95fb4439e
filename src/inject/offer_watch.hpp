#pragma once
// Under Wayland, whether the text that wl-copy offers has been taken by a
// paste. wl-copy (2.1) keeps what it offers in a file of its own, in a
// folder "/tmp/wl-copy-buffer-*", and serves every paste by reading that
// file once, to its end, into the pasting window's pipe: a read of the file
// that ends says a paste was served, while wl-copy goes on offering the
// text for as long as it runs, so a paste is never lost to an earlier
// reader. Where the file cannot be found (another version, another tool),
// there is no watch and the caller falls back to its fixed waits.
#include <chrono>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "core/c_ptr.hpp"

namespace quorl::inject::offer {

// The buffer folders wl-copy has now.
std::set<std::string> buffers();

class Watch {
 public:
  // The buffer of a wl-copy started since `before` was listed whose file
  // holds exactly `bytes`; none when there is no such buffer.
  static std::optional<Watch> find(const std::set<std::string>& before, std::string_view bytes);

  // From here on a read of the buffer that ends counts as a paste; reads
  // already under way (a clipboard manager copying the new text) do not.
  void arm();

  // Waits until a read begun after arm() has ended, at most until
  // `deadline`; whether one did.
  bool served_by(std::chrono::steady_clock::time_point deadline);

  // Waits until no read has begun or been under way for `quiet`, at most
  // until `deadline`; whether the reads went quiet. A window may read the
  // text more than once for one paste.
  bool quiet_for(std::chrono::milliseconds quiet, std::chrono::steady_clock::time_point deadline);

 private:
  explicit Watch(UniqueFd fd) : fd_(std::move(fd)) {}
  // Reads the events waiting now.
  void take_events();

  UniqueFd fd_;
  int begun_ = 0;         // reads opened
  int ended_ = 0;         // reads closed
  int ended_at_arm_ = 0;  // reads closed by arm(), plus those under way then
};

}  // namespace quorl::inject::offer
