#pragma once
// The package and its installation: the gzip-compressed program file, and
// the atomic replacement of the running program's file, so that a crash at
// any moment leaves either the old program or the new one in place.
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "core/c_ptr.hpp"
#include "core/result.hpp"

namespace quorl::updater {

// Unpacks a gzip file read piece by piece: `read` gives the next piece (an
// empty one at the end), `write` takes the bytes it holds (members one after
// another are joined), at most `limit` of them. An error for anything that
// is not a complete gzip file, or that holds more than the limit.
Status gunzip(const std::function<Result<std::string_view>()>& read,
              const std::function<Status(std::string_view)>& write, std::uint64_t limit);
// The bytes a gzip file holds, whole.
Result<std::string> gunzip(std::string_view data);

// Whether a new file can be made beside the program (a probe file is made
// and removed again): a program installed where its user may not write is
// found out before anything is downloaded.
Status check_writable(const std::filesystem::path& program);

// Whether a name in the program's folder is one of the files an update is
// written to before it replaces the program: ".<program>.update-" and six
// letters or digits.
bool is_download_name(const std::filesystem::path& program, std::string_view name);
// The same for a gateway client library's download or unpacked file beside
// the library folder's (".quorl-gateway-<version>.so.update-XXXXXX"), of
// whichever release.
bool is_library_download_name(std::string_view name);

// A new file of a unique name beside the program, open for writing: the
// package as it arrives, or the new program before it takes the old one's
// name. It is removed when it goes, unless it has taken that name.
class FreshFile {
 public:
  // The folder's error says who updates a program its user may not replace.
  static Result<FreshFile> beside(const std::filesystem::path& program);
  FreshFile(FreshFile&& other) noexcept;
  FreshFile& operator=(FreshFile&& other) noexcept;
  FreshFile(const FreshFile&) = delete;
  FreshFile& operator=(const FreshFile&) = delete;
  ~FreshFile();

  int fd() const { return fd_.get(); }
  const std::string& path() const { return path_; }

  // All of the bytes, at the end of what was written.
  Status write(std::string_view bytes);
  // Gives it the mode, syncs it to disk and closes it; the last step before
  // it takes the program's name.
  Status finish(mode_t mode);
  // Renames it over the program and syncs the folder: from here on it is
  // the program, and nothing removes it.
  Status replace(const std::filesystem::path& program);

 private:
  FreshFile(UniqueFd fd, std::string path) : fd_(std::move(fd)), path_(std::move(path)) {}
  Status give_up(const char* what, int error);

  UniqueFd fd_;
  std::string path_;
};

// The new program, unpacked from the gzip package open at `package` (read
// from its start), in a fresh file beside the program with the old one's
// permissions, synced; at most `limit` bytes.
Result<FreshFile> unpack_beside(const std::filesystem::path& program, int package,
                                std::uint64_t limit);

// The new program goes to a fresh file in the program's folder with the old
// file's permissions, is synced, and takes the program's name; the folder is
// synced after. On failure the old program is left as it was and the fresh
// file is removed.
Status replace_program(const std::filesystem::path& program, std::string_view contents);

}  // namespace quorl::updater
