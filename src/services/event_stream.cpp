#include "services/event_stream.hpp"

namespace quorl::agents {
namespace {

constexpr std::string_view kData = "data: ";

void read_block(std::string_view block, std::vector<std::string>& out) {
  while (true) {
    const auto end = block.find('\n');
    const std::string_view line = block.substr(0, end);
    if (line.starts_with(kData)) out.emplace_back(line.substr(kData.size()));
    if (end == std::string_view::npos) return;
    block.remove_prefix(end + 1);
  }
}

}  // namespace

std::vector<std::string> EventStreamReader::feed(std::string_view text) {
  // A "\r" at the end of one piece and the "\n" at the start of the next
  // are one line end.
  for (const char c : text) {
    if (c == '\n' && after_cr_) {
      after_cr_ = false;
      continue;
    }
    after_cr_ = c == '\r';
    buffer_.push_back(after_cr_ ? '\n' : c);
  }
  std::vector<std::string> out;
  std::size_t start = 0;
  // The separator may straddle what was scanned before and what came now.
  std::size_t from = scanned_ > 0 ? scanned_ - 1 : 0;
  while (true) {
    const auto blank = buffer_.find("\n\n", from);
    if (blank == std::string::npos) break;
    read_block(std::string_view(buffer_).substr(start, blank - start), out);
    start = blank + 2;
    from = start;
  }
  buffer_.erase(0, start);
  scanned_ = buffer_.size();
  return out;
}

}  // namespace quorl::agents
