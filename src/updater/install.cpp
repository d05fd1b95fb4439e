#include "updater/install.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <limits>

#include "core/c_ptr.hpp"

namespace quorl::updater {
namespace {

std::string errno_text(int error) {
  return std::strerror(error);
}

std::string folder_of(const std::filesystem::path& program) {
  const auto parent = program.parent_path();
  return parent.empty() ? std::string(".") : parent.string();
}

// A new file of a unique name beside the program, mode 0600 until the
// caller sets the program's own; none with errno on failure.
UniqueFd make_beside(const std::filesystem::path& program, std::string& name) {
  name = (program.parent_path() / ("." + program.filename().string() + ".update-XXXXXX")).string();
  return UniqueFd(::mkostemp(name.data(), O_CLOEXEC));
}

Status folder_error(const std::filesystem::path& program, int error) {
  // A folder the user may not write is, almost always, a system-wide
  // installation: say who updates it.
  const bool not_ours = error == EACCES || error == EPERM || error == EROFS;
  return fail(
      "The program's folder {} cannot be written: {}{}", folder_of(program), errno_text(error),
      not_ours ? "; a Quorl installed by the system's package manager is updated by it" : "");
}

}  // namespace

Result<std::string> gunzip(std::string_view data) {
  if (data.size() > std::numeric_limits<uInt>::max()) return fail("the package is too large");
  z_stream z{};
  // 16 + MAX_WBITS: a gzip header and trailer, nothing else.
  if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) return fail("zlib could not be initialised");
  std::string out;
  std::array<unsigned char, 64 * 1024> buffer{};
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  int rc = Z_OK;
  while (true) {
    z.next_out = buffer.data();
    z.avail_out = buffer.size();
    rc = inflate(&z, Z_NO_FLUSH);
    out.append(reinterpret_cast<const char*>(buffer.data()), buffer.size() - z.avail_out);
    if (rc == Z_STREAM_END) {
      if (z.avail_in == 0) break;
      // Another member follows.
      if (inflateReset(&z) != Z_OK) break;
      continue;
    }
    if (rc != Z_OK) break;
    if (z.avail_in == 0 && z.avail_out != 0) break;  // the input ended inside a member
  }
  const char* message = z.msg;
  inflateEnd(&z);
  if (rc != Z_STREAM_END) {
    if (rc == Z_OK || rc == Z_BUF_ERROR) return fail("the package ends before its last byte");
    return fail("the package is not a gzip file ({})", message != nullptr ? message : "corrupt");
  }
  return out;
}

Status check_writable(const std::filesystem::path& program) {
  std::string probe;
  if (!make_beside(program, probe)) return folder_error(program, errno);
  ::unlink(probe.c_str());
  return {};
}

Status replace_program(const std::filesystem::path& program, std::string_view contents) {
  struct stat old {};
  if (::stat(program.c_str(), &old) != 0) {
    return fail("The program {} cannot be found: {}", program.string(), errno_text(errno));
  }
  std::string temp;
  UniqueFd fd = make_beside(program, temp);
  if (!fd) return folder_error(program, errno);
  const auto give_up = [&](const char* what, int error) -> Status {
    ::unlink(temp.c_str());
    return fail("Failed to {} {}: {}", what, temp, errno_text(error));
  };
  if (::fchmod(fd.get(), old.st_mode & 07777) != 0) return give_up("set the permissions of", errno);
  std::size_t done = 0;
  while (done < contents.size()) {
    const ssize_t n = ::write(fd.get(), contents.data() + done, contents.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return give_up("write", errno);
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd.get()) != 0) return give_up("write", errno);
  // The last close is checked: it can still report a failed write.
  if (::close(fd.release()) != 0) return give_up("write", errno);
  if (::rename(temp.c_str(), program.c_str()) != 0) return give_up("rename", errno);
  // The rename itself lasts once the folder is synced.
  if (const UniqueFd dir(::open(folder_of(program).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      dir) {
    ::fsync(dir.get());
  }
  return {};
}

}  // namespace quorl::updater
