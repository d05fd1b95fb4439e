#pragma once
// The key-value store: a data file holding one JSON object that maps keys to
// values ("auth.json" keeps the sign-in record under "auth"). Every
// operation is whole under the store's lock; nothing is written until
// save() is called.
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"

namespace quorl::datafile {

class KeyValueStore {
 public:
  std::optional<json::Ordered> get(std::string_view key) const;
  // Replaces the value (a new key goes last).
  void set(const std::string& key, json::Ordered value);
  // False when the key was not there.
  bool remove(std::string_view key);
  std::vector<std::string> keys() const;
  // Writes the file now: atomically, 0600, in a 0700 directory. A file that
  // could not be read when the store opened is first kept beside itself as
  // "<name>.unreadable".
  Status save();
  const std::filesystem::path& file() const { return file_; }

 private:
  friend class KeyValueStores;
  explicit KeyValueStore(std::filesystem::path file);
  void load();

  std::filesystem::path file_;
  mutable std::mutex mutex_;
  json::Ordered values_ = json::Ordered::object();
  bool unreadable_on_disk_ = false;
};

// Opens stores by file name in a directory; two opens of one file share one
// store, so concurrent users never overwrite each other's changes. Its owner
// decides how long what was read stays: a new one reads the files again.
class KeyValueStores {
 public:
  // The name must be a plain file name ("auth.json"). A missing file opens
  // empty; so does one that is not a JSON object (it is set aside on save).
  Result<std::shared_ptr<KeyValueStore>> open(const std::filesystem::path& dir,
                                              std::string_view name);

 private:
  std::mutex mutex_;
  std::map<std::filesystem::path, std::shared_ptr<KeyValueStore>> stores_;
};

}  // namespace quorl::datafile
