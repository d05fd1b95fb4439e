#pragma once
// The package and its installation: the gzip-compressed program file, and
// the atomic replacement of the running program's file, so that a crash at
// any moment leaves either the old program or the new one in place.
#include <filesystem>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace quorl::updater {

// The bytes a gzip file holds (members one after another are joined); an
// error for anything that is not a complete gzip file.
Result<std::string> gunzip(std::string_view data);

// Whether a new file can be made beside the program (a probe file is made
// and removed again): a program installed where its user may not write is
// found out before anything is downloaded.
Status check_writable(const std::filesystem::path& program);

// The new program goes to a fresh file in the program's folder with the old
// file's permissions, is synced, and takes the program's name; the folder is
// synced after. On failure the old program is left as it was and the fresh
// file is removed.
Status replace_program(const std::filesystem::path& program, std::string_view contents);

}  // namespace quorl::updater
