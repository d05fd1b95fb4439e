#pragma once
// What the three stores share: a file holding one JSON array of records,
// read whole by a strict reader, rewritten whole and atomically under the
// file's own lock. Private to this module.
#include <cstdint>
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

namespace quorl::userdata {
struct SnippetEntry;
}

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

// What tells one state of a file from another without reading it: which
// file is at the name (device and inode, so a replacing rename shows) and
// its size and times to the nanosecond.
struct FileStamp {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::int64_t size = 0;
  std::int64_t mtime_ns = 0;
  std::int64_t ctime_ns = 0;
  friend bool operator==(const FileStamp&, const FileStamp&) = default;
};

// The stamp of what is at the path now (links followed, as a read does);
// nullopt when nothing is there or it cannot be examined.
std::optional<FileStamp> stamp_of(const std::filesystem::path& file);

// Whether any later change to the file must show in its stamp: its times
// are older than the file system's clock step by a safe margin when
// measured at `now_ns` (before the stamp was taken). A file changed within
// that margin may change again within the same clock step, same size and
// in place (an editor writing twice, a copy keeping times), with the very
// same stamp: its bytes are compared instead.
bool settled(const FileStamp& stamp, std::int64_t now_ns);

// The system clock in nanoseconds since the epoch.
std::int64_t now_ns();

// The last list parsed from each file with the stamp it had and, while the
// stamp alone cannot be trusted, the bytes it was parsed from; one cache
// per kind of record, for the whole process.
template <class T>
class ListCache {
 public:
  static ListCache& instance() {
    static ListCache* cache = new ListCache;
    return *cache;
  }
  // The kept list when the file has the same stamp and the stamp was
  // settled when kept.
  std::optional<SharedList<T>> by_stamp(const std::filesystem::path& file, const FileStamp& stamp) {
    std::lock_guard lock(mutex_);
    const auto it = lists_.find(file.string());
    if (it == lists_.end() || !it->second.settled || it->second.stamp != stamp) {
      return std::nullopt;
    }
    return it->second.list;
  }
  // The kept list when it was parsed from these very bytes; the entry takes
  // the new stamp.
  std::optional<SharedList<T>> by_bytes(const std::filesystem::path& file, std::string_view bytes,
                                        const std::optional<FileStamp>& stamp, bool is_settled) {
    std::lock_guard lock(mutex_);
    const auto it = lists_.find(file.string());
    if (it == lists_.end() || !it->second.bytes || *it->second.bytes != bytes) return std::nullopt;
    restamp(it->second, stamp, is_settled);
    return it->second.list;
  }
  void keep(const std::filesystem::path& file, std::string bytes,
            const std::optional<FileStamp>& stamp, bool is_settled, SharedList<T> list) {
    std::lock_guard lock(mutex_);
    Kept& kept = lists_[file.string()];
    kept.bytes = std::move(bytes);
    kept.list = std::move(list);
    restamp(kept, stamp, is_settled);
  }

 private:
  struct Kept {
    FileStamp stamp;
    bool settled = false;
    // Only while the stamp is not settled: a large list's bytes are not
    // kept for nothing.
    std::optional<std::string> bytes;
    SharedList<T> list;
  };
  static void restamp(Kept& kept, const std::optional<FileStamp>& stamp, bool is_settled) {
    kept.settled = stamp.has_value() && is_settled;
    if (stamp) kept.stamp = *stamp;
    if (kept.settled) kept.bytes.reset();
  }
  std::mutex mutex_;
  std::map<std::string, Kept> lists_;
};

// The list as load_file reads it. A file whose stamp is the one it had at
// the last read, when it had already settled then, is not read at all: a
// session start takes a large dictionary without reading it. Otherwise the
// file is read, and parsed again only when its bytes differ from the last
// ones parsed. A change by anyone, in place or not, within the same clock
// step or not, is seen at the next read.
template <class T, class Parse>
SharedList<T> load_file_shared(const std::filesystem::path& file, Parse parse) {
  auto& cache = ListCache<T>::instance();
  // The clock before the stamp, the stamp before the bytes: a change after
  // either shows at the next call.
  const std::int64_t now = now_ns();
  const auto stamp = stamp_of(file);
  if (stamp) {
    if (auto kept = cache.by_stamp(file, *stamp)) return std::move(*kept);
  }
  const bool is_settled = stamp && settled(*stamp, now);
  auto bytes = datafile::read(file);
  if (!bytes || !bytes->has_value()) return {};
  if (auto kept = cache.by_bytes(file, **bytes, stamp, is_settled)) return std::move(*kept);
  auto entries = parse(**bytes);
  SharedList<T> list{
      std::make_shared<const std::vector<T>>(entries ? std::move(*entries) : std::vector<T>{}),
      version_of(**bytes)};
  cache.keep(file, std::move(**bytes), stamp, is_settled, list);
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

// The snippets of "snippets.json" as every reader shares them (an empty
// list when the folder or the file cannot be read).
SharedList<SnippetEntry> load_snippets_shared(const std::filesystem::path& data_dir);

}  // namespace quorl::userdata::detail
