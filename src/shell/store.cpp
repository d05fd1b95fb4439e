/*
 * Keeps a JSON object of named values in memory for one file and writes it back whole, while
 * StoreRegistry hands out one shared Store per plain file name in its directory. The registry
 * loads each store once, under the file's lock, on its first open. get, set, remove and keys touch
 * only memory, under the store's mutex; save writes it. A file that could not be read or parsed is
 * moved aside by the first save instead of being overwritten.
 */
#include "shell/store.hpp"

#include "core/datafile.hpp"
#include "core/log.hpp"

namespace quorl::shell {
namespace {
constexpr const char* kTarget = "quorl::shell::store";
}

Store::Store(std::filesystem::path file) : file_(std::move(file)) {}

void Store::load() {
  auto bytes = datafile::read(file_);
  if (!bytes) {
    QLOG_WARN(kTarget, "{}", bytes.error());
    unreadable_on_disk_ = true;
    return;
  }
  // No data leaves values_ as constructed, with the unreadable flag still clear.
  if (!*bytes) return;
  auto parsed = json::parse_strict_ordered(**bytes);
  if (!parsed || !parsed->is_object()) {
    unreadable_on_disk_ = true;
    return;
  }
  values_ = std::move(*parsed);
}

std::optional<json::Ordered> Store::get(std::string_view key) const {
  std::lock_guard lock(mutex_);
  const auto it = values_.find(key);
  if (it == values_.end()) return std::nullopt;
  return *it;
}

void Store::set(const std::string& key, json::Ordered value) {
  std::lock_guard lock(mutex_);
  values_[key] = std::move(value);
}

bool Store::remove(std::string_view key) {
  std::lock_guard lock(mutex_);
  return values_.erase(std::string(key)) > 0;
}

std::vector<std::string> Store::keys() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const auto& [key, value] : values_.items()) out.push_back(key);
  return out;
}

Status Store::save() {
  std::lock_guard lock(mutex_);
  std::lock_guard file_lock(datafile::lock_for(file_));
  if (auto ok = datafile::ensure_private_dir(file_.parent_path()); !ok) return ok;
  // Cleared after one set-aside, so later saves overwrite the file written here.
  if (unreadable_on_disk_) {
    datafile::set_aside_unreadable(file_, kTarget);
    unreadable_on_disk_ = false;
  }
  return datafile::write_atomic(file_, json::dump(values_));
}

Result<std::shared_ptr<Store>> StoreRegistry::open(std::string_view name) {
  const std::filesystem::path as_path(name);
  // For example "a/b" has the filename "b", which differs from the whole name, so it is refused.
  if (name.empty() || name == "." || name == ".." || as_path.filename() != as_path ||
      name.find('\0') != std::string_view::npos) {
    return fail("Invalid store name `{}`: a plain file name is expected", name);
  }
  std::lock_guard lock(mutex_);
  // A second open of the same name returns the same Store without reloading the file.
  if (auto it = stores_.find(name); it != stores_.end()) return it->second;
  std::shared_ptr<Store> store(new Store(dir_ / as_path));
  {
    std::lock_guard file_lock(datafile::lock_for(store->file_));
    store->load();
  }
  stores_.emplace(std::string(name), store);
  return store;
}

}  // namespace quorl::shell
