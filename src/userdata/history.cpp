/*
 * Loads, edits and saves the history list. read_record turns each element of the file's JSON array
 * into a HistoryEntry for parse_list, and to_json writes an entry back in its declared key order.
 * Every change goes through update: the path step creates the directory, then one locked
 * load-change-save applies the lambda to the loaded list and rewrites the whole file. Reads
 * through load_entries never fail. history_clear_all skips update and deletes files directly,
 * under the same per-file lock.
 */
#include "userdata/history.hpp"

#include <algorithm>
#include <system_error>

#include "userdata/list_file.hpp"

namespace quorl::history {
namespace {

constexpr const char* kLogTarget = "quorl::history";

// The fields are read in this order, and the first one that fails fails the record; parse_list
// then fails the whole file, so one bad record makes load_entries return nothing.
Result<HistoryEntry> read_record(const json::Json& value) {
  auto record =
      json::Record::open(value, "HistoryEntry", {"id", "text", "input", "mode", "timestamp_ms"});
  if (!record) return fail(record.error());
  HistoryEntry entry;
  auto id = record->text("id");
  if (!id) return fail(id.error());
  auto text = record->text("text");
  if (!text) return fail(text.error());
  auto input = record->optional_text("input");
  if (!input) return fail(input.error());
  auto mode = record->text("mode");
  if (!mode) return fail(mode.error());
  auto timestamp = record->i64("timestamp_ms");
  if (!timestamp) return fail(timestamp.error());
  bool unanswered = false;
  // Only records written as objects carry the mark; the array form keeps
  // its five places.
  if (value.is_object() && value.contains("unanswered")) {
    const auto& mark = value.at("unanswered");
    if (!mark.is_boolean()) return fail("invalid type for `unanswered`, expected a boolean");
    unanswered = mark.get<bool>();
  }
  return HistoryEntry{std::move(*id),   std::move(*text), std::move(*input),
                      std::move(*mode), *timestamp,       unanswered};
}

// One locked load-change-save of the history file.
template <class Change>
Status update(const std::filesystem::path& data_dir, Change change) {
  // A directory that cannot be created fails here, before any lock is taken or any file is
  // touched.
  auto file = history_file_path(data_dir);
  if (!file) return fail(file.error());
  return userdata::detail::update_file<HistoryEntry>(*file, parse_file, change, kLogTarget);
}

}  // namespace

// The keys go into an ordered object, so they are written in this order. "input" is written only
// when present and "unanswered" only when true, which keeps those keys out of records that lack
// them.
void to_json(json::Ordered& out, const HistoryEntry& entry) {
  out = json::Ordered::object();
  out["id"] = entry.id;
  out["text"] = entry.text;
  if (entry.input) out["input"] = *entry.input;
  out["mode"] = entry.mode;
  out["timestamp_ms"] = entry.timestamp_ms;
  if (entry.unanswered) out["unanswered"] = true;
}

Result<std::vector<HistoryEntry>> parse_file(std::string_view bytes) {
  return userdata::detail::parse_list<HistoryEntry>(bytes, read_record);
}

std::string serialize_file(const std::vector<HistoryEntry>& entries) {
  return userdata::detail::serialize_list(entries);
}

Result<std::filesystem::path> history_file_path(const std::filesystem::path& data_dir) {
  if (auto made = userdata::detail::prepare_dir(data_dir); !made) return fail(made.error());
  return data_dir / kFileName;
}

std::vector<HistoryEntry> load_entries(const std::filesystem::path& data_dir) {
  auto file = history_file_path(data_dir);
  if (!file) return {};
  return userdata::detail::load_file<HistoryEntry>(*file, parse_file).entries;
}

Status save_entries(const std::filesystem::path& data_dir,
                    const std::vector<HistoryEntry>& entries) {
  return update(data_dir, [&](std::vector<HistoryEntry>& list) { list = entries; });
}

Status add_entry(const std::filesystem::path& data_dir, const HistoryEntry& entry) {
  return update(data_dir, [&](std::vector<HistoryEntry>& list) {
    // The newest record goes in front, and resize drops the oldest ones from the tail. For
    // example, 500 records plus this one makes 501, and the last record is cut.
    list.insert(list.begin(), entry);
    if (list.size() > kMaxEntries) list.resize(kMaxEntries);
  });
}

std::vector<HistoryEntry> history_get_entries(const std::filesystem::path& data_dir,
                                              const std::optional<std::string>& mode,
                                              std::optional<std::uint64_t> limit,
                                              std::optional<std::uint64_t> offset) {
  std::vector<HistoryEntry> entries = load_entries(data_dir);
  if (mode) std::erase_if(entries, [&](const HistoryEntry& e) { return e.mode != *mode; });
  // Clamping skip to the size keeps entries.size() - skip from wrapping. With 10 records left
  // after the mode filter, offset 15 gives skip 10 and take 0, an empty page; offset 5 with the
  // default limit gives take min(50, 5) = 5.
  const std::uint64_t skip = std::min<std::uint64_t>(offset.value_or(0), entries.size());
  const std::uint64_t take =
      std::min<std::uint64_t>(limit.value_or(kDefaultLimit), entries.size() - skip);
  const auto first = entries.begin() + static_cast<std::ptrdiff_t>(skip);
  return {std::make_move_iterator(first),
          std::make_move_iterator(first + static_cast<std::ptrdiff_t>(take))};
}

Status history_delete_entry(const std::filesystem::path& data_dir, const std::string& id) {
  return update(data_dir, [&](std::vector<HistoryEntry>& list) {
    // A missing id removes nothing, but update still rewrites the file.
    std::erase_if(list, [&](const HistoryEntry& e) { return e.id == id; });
  });
}

Status history_clear_all(const std::filesystem::path& data_dir) {
  auto file = history_file_path(data_dir);
  if (!file) return fail(file.error());
  // This is the lock update takes, so an add cannot land between deleting the copies and deleting
  // the file.
  std::lock_guard lock(datafile::lock_for(*file));
  namespace fs = std::filesystem;
  std::error_code ec;
  // The user asked for all of it to go: the copies kept of history files
  // that could not be read as well. A directory in such a place is only ever
  // moved aside, never deleted with whatever it holds.
  for (const auto& copy : datafile::unreadable_copies(*file)) {
    if (fs::symlink_status(copy, ec).type() == fs::file_type::directory) continue;
    // remove returns false without an error when the copy is already gone; only a real error stops
    // the loop, leaving the later copies and the file in place.
    if (!fs::remove(copy, ec) && ec) return fail(ec.message());
  }
  const auto status = fs::symlink_status(*file, ec);
  if (ec || status.type() == fs::file_type::not_found) {
    return {};  // nothing there, or nothing we can examine: already clear
  }
  if (status.type() == fs::file_type::directory) {
    datafile::set_aside_unreadable(*file, kLogTarget);
    return {};
  }
  // A file removed by someone else since the status check is not an error.
  if (!fs::remove(*file, ec) && ec) return fail(ec.message());
  return {};
}

}  // namespace quorl::history
