#pragma once
// The history of finished voice sessions: "history.json" in the application
// data directory, newest record first, at most 500 records. Every change
// reads, changes and rewrites the whole file under the file's lock, so a
// session's add and a page's delete never lose each other's change.
//
// Every function takes the application data directory (the app passes
// paths::app_data_dir(); tests pass a temporary one). The directory is
// created (0700) on every call, reads included.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"

namespace quorl::history {

inline constexpr const char* kFileName = "history.json";
inline constexpr std::size_t kMaxEntries = 500;
inline constexpr std::uint64_t kDefaultLimit = 50;

// One finished session, keys in the file in this order.
struct HistoryEntry {
  std::string id;                    // creation time, ms since the epoch, decimal
  std::string text;                  // the delivered text, after snippet expansion
  std::optional<std::string> input;  // the raw transcript; absent for dictation
  std::string mode;                  // "dictation", "agent" or "command"
  std::int64_t timestamp_ms = 0;     // creation time, ms since the epoch (UTC)
  // The answer never came: `text` holds the words the gateway heard. In the
  // file as "unanswered": true after the other keys, absent otherwise, so
  // that entries without it read as before.
  bool unanswered = false;

  bool operator==(const HistoryEntry&) const = default;
};

// {"id","text"[,"input"],"mode","timestamp_ms"[,"unanswered"]}; "input" is
// left out when absent, "unanswered" unless true. Lets `json::Ordered j = entry;` (and vectors of
// entries) work.
void to_json(json::Ordered& out, const HistoryEntry& entry);

// The path of "history.json", the directory created on the way; fails with
// the operating-system error's text when it cannot be created.
Result<std::filesystem::path> history_file_path(const std::filesystem::path& data_dir);

// The whole list, newest first. Never fails: a missing or unreadable file
// (bad JSON, a bad record, not UTF-8) reads as the empty list.
std::vector<HistoryEntry> load_entries(const std::filesystem::path& data_dir);

// Replaces the whole list (atomically, 0600).
Status save_entries(const std::filesystem::path& data_dir,
                    const std::vector<HistoryEntry>& entries);

// Puts the record in front and drops the oldest beyond 500. Called by the
// session once per session that ended with a text; the error text is the
// directory or write error.
Status add_entry(const std::filesystem::path& data_dir, const HistoryEntry& entry);

// Command "history_get_entries": records whose mode equals `mode` exactly
// (all when nullopt), skipping `offset` (default 0), at most `limit`
// (default 50), newest first. Never fails.
std::vector<HistoryEntry> history_get_entries(const std::filesystem::path& data_dir,
                                              const std::optional<std::string>& mode,
                                              std::optional<std::uint64_t> limit,
                                              std::optional<std::uint64_t> offset);

// Command "history_delete_entry": removes every record with this id (none is
// no error) and rewrites the file.
Status history_delete_entry(const std::filesystem::path& data_dir, const std::string& id);

// Command "history_clear_all": removes the file and the copies kept of
// unreadable ones ("history.json.unreadable", ".unreadable.1", …); a missing
// file is success.
Status history_clear_all(const std::filesystem::path& data_dir);

// The strict reader, exposed for tests: the entries of a whole file's text,
// or the first error met.
Result<std::vector<HistoryEntry>> parse_file(std::string_view bytes);
// The exact bytes written for a list.
std::string serialize_file(const std::vector<HistoryEntry>& entries);

}  // namespace quorl::history
