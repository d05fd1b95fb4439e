/*
 * Unpacks a gzip package into a file made beside the program and then renames that file over the
 * program. gunzip pulls input through a read callback, inflates it in 64 KiB output chunks and
 * pushes each chunk to a write callback, counting bytes against a limit; unpack_beside connects it
 * to the package descriptor and to FreshFile::write. FreshFile holds a locked file whose path it
 * unlinks when destroyed or move-assigned over, until replace clears that path after a successful
 * rename. The calls go in this order: beside, write, finish (mode, fsync, close), then replace;
 * replace_program runs all four for contents already in memory.
 */
#include "updater/install.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <limits>

#include "core/datafile.hpp"

namespace quorl::updater {
namespace {

std::string errno_text(int error) {
  return std::strerror(error);
}

// An empty parent, as for a bare name like "quorl", stands for the current directory, so "." is
// returned both for messages and for opening the folder to sync it.
std::string folder_of(const std::filesystem::path& program) {
  const auto parent = program.parent_path();
  return parent.empty() ? std::string(".") : parent.string();
}

// A new file of a unique name beside the program, mode 0600 until the
// caller sets the program's own; none with errno on failure.
UniqueFd make_beside(const std::filesystem::path& program, std::string& name) {
  // For /opt/bin/quorl the template is /opt/bin/.quorl.update-XXXXXX, which keeps the file in the
  // program's own folder so that the later rename stays within one filesystem.
  name = (program.parent_path() / ("." + program.filename().string() + ".update-XXXXXX")).string();
  // Locked while open, so that a start that clears leftovers leaves a
  // download under way alone.
  return datafile::make_locked_temp(name);
}

Status folder_error(const std::filesystem::path& program, int error) {
  // A folder the user may not write is, almost always, a system-wide
  // installation: say who updates it.
  const bool not_ours = error == EACCES || error == EPERM || error == EROFS;
  return fail(
      "The program's folder {} cannot be written: {}{}", folder_of(program), errno_text(error),
      not_ours ? "; a Quorl installed by the system's package manager is updated by it" : "");
}

Result<mode_t> mode_of(const std::filesystem::path& program) {
  struct stat old {};
  if (::stat(program.c_str(), &old) != 0) {
    return fail("The program {} cannot be found: {}", program.string(), errno_text(errno));
  }
  // Keeps the permission, setuid, setgid and sticky bits and drops the file-type bits, so the
  // result can go straight to fchmod.
  return old.st_mode & 07777;
}

}  // namespace

Status gunzip(const std::function<Result<std::string_view>()>& read,
              const std::function<Status(std::string_view)>& write, std::uint64_t limit) {
  z_stream z{};
  // 16 + MAX_WBITS: a gzip header and trailer, nothing else.
  if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) return fail("zlib could not be initialised");
  const CPtr<z_stream, inflateEnd> end(&z);
  std::array<unsigned char, 64 * 1024> buffer{};
  std::uint64_t total = 0;
  // The output buffer was filled: zlib may hold more of it without input.
  bool more_output = false;
  bool member_ended = false;
  while (true) {
    // New input is read only when zlib has used all it was given and the last call did not fill
    // the buffer; a full buffer may mean zlib still holds output, so inflate runs again first.
    if (z.avail_in == 0 && !more_output) {
      auto piece = read();
      if (!piece) return fail(std::move(piece.error()));
      // An empty piece ends the input, and only a finished member counts as success after the
      // loop.
      if (piece->empty()) break;
      // avail_in is a uInt, so a piece longer than it can hold cannot be handed to zlib in one go.
      if (piece->size() > std::numeric_limits<uInt>::max()) return fail("a piece is too large");
      z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(piece->data()));
      z.avail_in = static_cast<uInt>(piece->size());
    }
    // Reached only with input still present after Z_STREAM_END, so trailing bytes start a new
    // member; when input ends, no reset happens and member_ended stays true for the final check.
    if (member_ended) {
      // Input after a complete member: another member follows.
      if (inflateReset(&z) != Z_OK) return fail("zlib could not be reset");
      member_ended = false;
    }
    z.next_out = buffer.data();
    z.avail_out = buffer.size();
    const int rc = inflate(&z, Z_NO_FLUSH);
    const std::size_t produced = buffer.size() - z.avail_out;
    more_output = z.avail_out == 0;
    if (produced > 0) {
      total += produced;
      // Checked before writing, so no byte past the limit reaches write: with a limit of 100000,
      // the first 65536-byte chunk is written, and the second brings the total to 131072 and fails
      // unwritten.
      if (total > limit) return fail("its program is larger than {} bytes", limit);
      auto written =
          write(std::string_view(reinterpret_cast<const char*>(buffer.data()), produced));
      if (!written) return written;
    }
    if (rc == Z_STREAM_END) {
      member_ended = true;
      more_output = false;
    } else if (rc != Z_OK && rc != Z_BUF_ERROR) {
      return fail("the package is not a gzip file ({})", z.msg != nullptr ? z.msg : "corrupt");
    }
  }
  // Input that stops inside a member fails here, and so does empty input, which never starts a
  // member.
  if (!member_ended) return fail("the package ends before its last byte");
  return {};
}

Result<std::string> gunzip(std::string_view data) {
  bool given = false;
  std::string out;
  auto done = gunzip(
      [&]() -> Result<std::string_view> {
        // exchange returns the old flag, so the first call yields all of data and every later call
        // an empty view that ends the input.
        if (std::exchange(given, true)) return std::string_view();
        return data;
      },
      [&](std::string_view bytes) -> Status {
        out.append(bytes);
        return {};
      },
      std::numeric_limits<std::uint64_t>::max());
  if (!done) return fail(std::move(done.error()));
  return out;
}

bool is_download_name(const std::filesystem::path& program, std::string_view name) {
  return datafile::is_unique_name(name, "." + program.filename().string() + ".update-");
}

bool is_library_download_name(std::string_view name) {
  constexpr std::string_view kStart = ".quorl-gateway-";
  constexpr std::string_view kMark = ".so.update-";
  const auto at = name.find(kMark);
  if (!name.starts_with(kStart) || at == std::string_view::npos) return false;
  return datafile::is_unique_name(name, name.substr(0, at + kMark.size()));
}

Status check_writable(const std::filesystem::path& program) {
  std::string probe;
  // errno is read right after make_beside fails, before any other call can change it.
  if (!make_beside(program, probe)) return folder_error(program, errno);
  ::unlink(probe.c_str());
  return {};
}

Result<FreshFile> FreshFile::beside(const std::filesystem::path& program) {
  std::string name;
  UniqueFd fd = make_beside(program, name);
  // folder_error always returns a failure; its error is moved into the Result<FreshFile>.
  if (!fd) return fail(folder_error(program, errno).error());
  return FreshFile(std::move(fd), std::move(name));
}

FreshFile::FreshFile(FreshFile&& other) noexcept
    : fd_(std::move(other.fd_)), path_(std::exchange(other.path_, {})) {}

FreshFile& FreshFile::operator=(FreshFile&& other) noexcept {
  if (this != &other) {
    // The file this object held is removed before it takes over the other's.
    if (!path_.empty()) ::unlink(path_.c_str());
    fd_ = std::move(other.fd_);
    path_ = std::exchange(other.path_, {});
  }
  return *this;
}

FreshFile::~FreshFile() {
  if (!path_.empty()) ::unlink(path_.c_str());
}

Status FreshFile::give_up(const char* what, int error) {
  return fail("Failed to {} {}: {}", what, path_, errno_text(error));
}

Status FreshFile::write(std::string_view bytes) {
  while (!bytes.empty()) {
    // write may take fewer bytes than asked; the loop goes on with the rest and retries after
    // EINTR.
    const ssize_t n = ::write(fd_.get(), bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return give_up("write", errno);
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Status FreshFile::finish(mode_t mode) {
  if (::fchmod(fd_.get(), mode) != 0) return give_up("set the permissions of", errno);
  if (::fsync(fd_.get()) != 0) return give_up("write", errno);
  // The last close is checked: it can still report a failed write.
  if (::close(fd_.release()) != 0) return give_up("write", errno);
  return {};
}

Status FreshFile::replace(const std::filesystem::path& program) {
  // rename replaces the program in one step, because the fresh file lies in the same folder.
  if (::rename(path_.c_str(), program.c_str()) != 0) return give_up("rename", errno);
  // With the path cleared, the destructor leaves the file, now the program, in place.
  path_.clear();
  // The rename itself lasts once the folder is synced.
  if (const UniqueFd dir(::open(folder_of(program).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      dir) {
    ::fsync(dir.get());
  }
  return {};
}

Result<FreshFile> unpack_beside(const std::filesystem::path& program, int package,
                                std::uint64_t limit) {
  // The mode is read first, so a missing program fails before any file is made.
  auto mode = mode_of(program);
  if (!mode) return fail(std::move(mode.error()));
  auto out = FreshFile::beside(program);
  if (!out) return out;
  // The package may already have been read, so it is rewound; lseek must return the new offset 0.
  if (::lseek(package, 0, SEEK_SET) != 0) {
    return fail("the package cannot be read again: {}", errno_text(errno));
  }
  std::array<char, 64 * 1024> buffer{};
  auto unpacked = gunzip(
      [&]() -> Result<std::string_view> {
        while (true) {
          const ssize_t n = ::read(package, buffer.data(), buffer.size());
          // read returns 0 at end of file, which becomes the empty piece that ends gunzip's input;
          // the buffer is reused only once gunzip has used the previous piece.
          if (n >= 0) return std::string_view(buffer.data(), static_cast<std::size_t>(n));
          if (errno != EINTR)
            return fail("the package cannot be read again: {}", errno_text(errno));
        }
      },
      [&](std::string_view bytes) { return out->write(bytes); }, limit);
  if (!unpacked) return fail(std::move(unpacked.error()));
  struct stat written {};
  // If fstat fails, the empty check is skipped and the file is finished anyway.
  if (::fstat(out->fd(), &written) == 0 && written.st_size == 0) {
    return fail("its program is empty");
  }
  if (auto finished = out->finish(*mode); !finished) return fail(std::move(finished.error()));
  // The returned file is closed and has its mode; the caller's replace completes the install, and
  // dropping it removes the file.
  return out;
}

Status replace_program(const std::filesystem::path& program, std::string_view contents) {
  auto mode = mode_of(program);
  if (!mode) return fail(std::move(mode.error()));
  auto fresh = FreshFile::beside(program);
  if (!fresh) return fail(std::move(fresh.error()));
  // On any failure, fresh goes out of scope and its destructor unlinks the partial file.
  if (auto written = fresh->write(contents); !written) return written;
  if (auto finished = fresh->finish(*mode); !finished) return finished;
  return fresh->replace(program);
}

}  // namespace quorl::updater
