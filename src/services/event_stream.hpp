#pragma once
// The reader of the agent creator's server-sent events: text goes in as it
// arrives, the "data: " lines of every completed block come out.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace quorl::agents {

class EventStreamReader {
 public:
  // The data texts of the blocks this piece completes, in order. A block
  // ends at a blank line; lines end at "\n", "\r\n" or "\r", so a service
  // that frames with CRLF (or CR alone) is read as well as one that uses
  // LF. Only lines that begin with "data: " (one blank) count; event names,
  // ids, comments and "data:" without its blank are skipped.
  std::vector<std::string> feed(std::string_view text);
  // What is held of a block whose blank line has not arrived yet; at the end
  // of the stream it is dropped.
  std::string_view pending() const { return buffer_; }

 private:
  std::string buffer_;  // line ends already made "\n"
  std::size_t scanned_ = 0;
  bool after_cr_ = false;
};

}  // namespace quorl::agents
