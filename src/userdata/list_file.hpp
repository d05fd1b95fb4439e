#pragma once
// What the three stores share: a file holding one JSON array of records,
// read whole by a strict reader, rewritten whole and atomically under the
// file's own lock. Private to this module.
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/datafile.hpp"
#include "core/json.hpp"
#include "core/result.hpp"

namespace quorl::userdata::detail {

// Creates the data directory with its missing parents and makes it 0700;
// the error is the operating-system error's text.
Status prepare_dir(const std::filesystem::path& dir);

// The milliseconds since the epoch of the system clock; 0 before the epoch.
std::int64_t now_ms();

// The whole text of a list file: one JSON array whose elements `read_record`
// turns into records. Any error anywhere fails the whole file.
template <class T, class ReadRecord>
Result<std::vector<T>> parse_list(std::string_view bytes, ReadRecord read_record) {
  auto document = json::parse_strict(bytes);
  if (!document) return fail(document.error());
  if (!document->is_array()) {
    return fail("invalid type: {}, expected a sequence", json::type_name(*document));
  }
  std::vector<T> entries;
  entries.reserve(document->size());
  for (const auto& value : *document) {
    auto entry = read_record(value);
    if (!entry) return fail(entry.error());
    entries.push_back(std::move(*entry));
  }
  return entries;
}

// Compact, members in declared order, UTF-8 written as it is.
template <class T>
std::string serialize_list(const std::vector<T>& entries) {
  json::Ordered array = json::Ordered::array();
  for (const auto& entry : entries) array.push_back(entry);
  return json::dump(array);
}

enum class FileState { Missing, Readable, Unreadable };

template <class T>
struct Loaded {
  std::vector<T> entries;
  FileState state = FileState::Missing;
};

// Reads without logging: a file that cannot be read or understood is the
// empty list, marked so that it is kept aside before being overwritten.
template <class T, class Parse>
Loaded<T> load_file(const std::filesystem::path& file, Parse parse) {
  auto bytes = datafile::read(file);
  if (!bytes) return {{}, FileState::Unreadable};
  if (!bytes->has_value()) return {{}, FileState::Missing};
  auto entries = parse(**bytes);
  if (!entries) return {{}, FileState::Unreadable};
  return {std::move(*entries), FileState::Readable};
}

// A list as read from its file, shared by every reader until the file
// changes.
template <class T>
struct SharedList {
  std::shared_ptr<const std::vector<T>> entries = std::make_shared<const std::vector<T>>();
  // Differs whenever the file's bytes do ("" for a missing file), so that a
  // reader of part of the list can tell whether the rest is still the list
  // it read.
  std::string version;
};

// Names the bytes of a list file, for SharedList::version.
std::string version_of(std::string_view bytes);

// The last list parsed from each file with the bytes it was parsed from;
// one cache per kind of record, for the whole process.
template <class T>
class ListCache {
 public:
  static ListCache& instance() {
    static ListCache* cache = new ListCache;
    return *cache;
  }
  std::optional<SharedList<T>> find(const std::filesystem::path& file, std::string_view bytes) {
    std::lock_guard lock(mutex_);
    const auto it = lists_.find(file.string());
    if (it == lists_.end() || it->second.first != bytes) return std::nullopt;
    return it->second.second;
  }
  void keep(const std::filesystem::path& file, std::string bytes, SharedList<T> list) {
    std::lock_guard lock(mutex_);
    lists_[file.string()] = {std::move(bytes), std::move(list)};
  }

 private:
  std::mutex mutex_;
  std::map<std::string, std::pair<std::string, SharedList<T>>> lists_;
};

// The list as load_file reads it, parsed again only when the file's bytes
// differ from the last ones parsed: a session start takes a large
// dictionary without parsing it again, and a change by anyone, in place or
// not, within the same clock tick or not, is seen at the next read.
template <class T, class Parse>
SharedList<T> load_file_shared(const std::filesystem::path& file, Parse parse) {
  auto bytes = datafile::read(file);
  if (!bytes || !bytes->has_value()) return {};
  auto& cache = ListCache<T>::instance();
  if (auto kept = cache.find(file, **bytes)) return std::move(*kept);
  auto entries = parse(**bytes);
  SharedList<T> list{
      std::make_shared<const std::vector<T>>(entries ? std::move(*entries) : std::vector<T>{}),
      version_of(**bytes)};
  cache.keep(file, std::move(**bytes), list);
  return list;
}

// One load, change and save of the whole file under the file's lock, so
// that concurrent changes never lose one another. `change` edits the loaded
// list (empty when the file is missing or unreadable). Returns the write
// error's text.
template <class T, class Parse, class Change>
Status update_file(const std::filesystem::path& file, Parse parse, Change change,
                   std::string_view log_target) {
  std::lock_guard lock(datafile::lock_for(file));
  Loaded<T> loaded = load_file<T>(file, parse);
  change(loaded.entries);
  if (loaded.state == FileState::Unreadable) datafile::set_aside_unreadable(file, log_target);
  return datafile::write_atomic(file, serialize_list(loaded.entries));
}

}  // namespace quorl::userdata::detail
