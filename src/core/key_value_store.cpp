/*
 * Keeps JSON key-value files in memory, one shared store per file. KeyValueStores::open checks the
 * name, returns the store already open for that path, or creates one and loads it while holding
 * the file's lock from lock_for. After that, get, set, remove and keys work only on the in-memory
 * object under the store's mutex. save writes the whole object back under both locks. A file that
 * failed to load is set aside on the first save instead of being silently replaced.
 */
#include "core/key_value_store.hpp"

#include "core/datafile.hpp"
#include "core/log.hpp"

namespace quorl::datafile {
namespace {
constexpr const char* kTarget = "quorl::datafile";
}

KeyValueStore::KeyValueStore(std::filesystem::path file) : file_(std::move(file)) {}

// A read error or a file that is not a JSON object leaves values_ as an empty object and marks the
// file to be set aside; a missing file opens empty without marking. load runs only from open,
// before the store is shared.
void KeyValueStore::load() {
  auto bytes = read(file_);
  if (!bytes) {
    QLOG_WARN(kTarget, "{}", bytes.error());
    unreadable_on_disk_ = true;
    return;
  }
  if (!*bytes) return;
  auto parsed = json::parse_strict_ordered(**bytes);
  if (!parsed || !parsed->is_object()) {
    unreadable_on_disk_ = true;
    return;
  }
  values_ = std::move(*parsed);
}

std::optional<json::Ordered> KeyValueStore::get(std::string_view key) const {
  std::lock_guard lock(mutex_);
  const auto it = values_.find(key);
  if (it == values_.end()) return std::nullopt;
  return *it;
}

void KeyValueStore::set(const std::string& key, json::Ordered value) {
  std::lock_guard lock(mutex_);
  values_[key] = std::move(value);
}

bool KeyValueStore::remove(std::string_view key) {
  std::lock_guard lock(mutex_);
  return values_.erase(std::string(key)) > 0;
}

std::vector<std::string> KeyValueStore::keys() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  // Keys come back in stored order, with new keys last.
  for (const auto& [key, value] : values_.items()) out.push_back(key);
  return out;
}

// Takes the store mutex before the file lock. The flag is cleared after setting aside so later
// saves write directly, and a failure to prepare the directory returns before anything is moved.
Status KeyValueStore::save() {
  std::lock_guard lock(mutex_);
  std::lock_guard file_lock(lock_for(file_));
  if (auto ok = ensure_private_dir(file_.parent_path()); !ok) return ok;
  if (unreadable_on_disk_) {
    set_aside_unreadable(file_, kTarget);
    unreadable_on_disk_ = false;
  }
  return write_atomic(file_, json::dump(values_));
}

Result<std::shared_ptr<KeyValueStore>> KeyValueStores::open(const std::filesystem::path& dir,
                                                            std::string_view name) {
  const std::filesystem::path as_path(name);
  // The checks refuse "", ".", "..", any name with a separator such as "a/b", whose file name
  // differs from the whole, and embedded NUL bytes.
  if (name.empty() || name == "." || name == ".." || as_path.filename() != as_path ||
      name.find('\0') != std::string_view::npos) {
    return fail("Invalid store name `{}`: a plain file name is expected", name);
  }
  const std::filesystem::path file = dir / as_path;
  std::lock_guard lock(mutex_);
  // An open store is returned as it is, without reading the file again.
  if (auto it = stores_.find(file); it != stores_.end()) return it->second;
  // make_shared cannot reach the private constructor, so the store is built with new.
  std::shared_ptr<KeyValueStore> store(new KeyValueStore(file));
  {
    std::lock_guard file_lock(lock_for(store->file_));
    store->load();
  }
  stores_.emplace(file, store);
  return store;
}

}  // namespace quorl::datafile
