#pragma once
// Words of the user's (what was dictated, selected, typed, or answered by an
// agent) as a log line shows them. The log is kept on disk and shared in bug
// reports.
#include <string>
#include <string_view>

namespace quorl::log {

// The text itself (cut as outside text, log::outside) only where `target`
// logs at debug level, otherwise just its length, "<N bytes>".
std::string user_text(std::string_view target, std::string_view text);

}  // namespace quorl::log
