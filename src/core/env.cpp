/*
 * Reads environment variables and loads a .env file into the environment. load_dotenv walks up
 * from a start directory to the nearest .env and refuses it if it cannot be read, another user
 * owns it or anyone may write it. It then hands each line to parse_line, which handles an export
 * prefix and single-quoted, double-quoted and unquoted values; substitute expands $NAME and
 * ${NAME} from the current environment. Only allowed keys that are not already set are applied,
 * and every key is reported as taken, preset or ignored.
 */
#include "core/env.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <sstream>
#include <system_error>

#include "core/c_ptr.hpp"
#include "core/text.hpp"

namespace quorl::env {
namespace {

// Keys may contain '.', but a substituted name stops before a dot, so "$a.b" expands only "a".
bool is_key_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '.';
}

std::string substitute(std::string_view value) {
  // "$NAME" and "${NAME}" take the value already in the environment.
  std::string out;
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (value[i] == '\\' && i + 1 < value.size() && value[i + 1] == '$') {
      out += '$';
      ++i;
      continue;
    }
    if (value[i] != '$') {
      out += value[i];
      continue;
    }
    std::size_t j = i + 1;
    bool braced = j < value.size() && value[j] == '{';
    if (braced) ++j;
    std::size_t start = j;
    while (j < value.size() && is_key_char(value[j]) && value[j] != '.') ++j;
    // A bare "$", "$-" or an unclosed "${X" is copied literally, and scanning resumes after the
    // '$'.
    if (j == start || (braced && (j >= value.size() || value[j] != '}'))) {
      out += value[i];
      continue;
    }
    const std::string name(value.substr(start, j - start));
    // An unset variable expands to nothing.
    if (const char* found = std::getenv(name.c_str())) out += found;
    // i lands on the last character consumed ('}' or the name's end); the loop's ++i steps past
    // it.
    i = braced ? j : j - 1;
  }
  return out;
}

// Parses one logical line; false on a malformed line.
bool parse_line(std::string_view line, std::string* key, std::string* value) {
  auto skip_blanks = [&] {
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
  };
  skip_blanks();
  // The prefix counts only when a blank follows it: "exportX=1" is the key exportX.
  if (line.substr(0, 7) == "export " || line.substr(0, 7) == "export\t") {
    line.remove_prefix(7);
    skip_blanks();
  }
  std::size_t k = 0;
  while (k < line.size() && is_key_char(line[k])) ++k;
  // A false result makes load_dotenv stop at this line; lines already applied stay set.
  if (k == 0) return false;
  *key = std::string(line.substr(0, k));
  line.remove_prefix(k);
  skip_blanks();
  if (line.empty() || line.front() != '=') return false;
  line.remove_prefix(1);
  skip_blanks();
  // Single quotes take the text literally, with no escapes or substitution; anything after the
  // closing quote is dropped.
  if (!line.empty() && line.front() == '\'') {
    const auto end = line.find('\'', 1);
    if (end == std::string_view::npos) return false;
    *value = std::string(line.substr(1, end - 1));
    return true;
  }
  if (!line.empty() && line.front() == '"') {
    std::string raw;
    std::size_t i = 1;
    for (; i < line.size() && line[i] != '"'; ++i) {
      if (line[i] == '\\' && i + 1 < line.size()) {
        const char next = line[++i];
        switch (next) {
          case 'n':
            raw += '\n';
            break;
          case 't':
            raw += '\t';
            break;
          case 'r':
            raw += '\r';
            break;
          case '$':
            raw += "\\$";
            break;
          default:
            raw += next;
            break;
        }
      } else {
        raw += line[i];
      }
    }
    // With no closing quote the line is malformed; values cannot span lines, since the file is
    // split at newlines.
    if (i >= line.size()) return false;
    *value = substitute(raw);
    return true;
  }
  // Unquoted: up to an inline comment, trailing blanks dropped.
  std::size_t end = line.size();
  for (std::size_t i = 0; i < line.size(); ++i) {
    // '#' starts a comment only at the start or after a blank: "a#b" stays "a#b", while "a #b"
    // gives "a".
    if (line[i] == '#' && (i == 0 || line[i - 1] == ' ' || line[i - 1] == '\t')) {
      end = i;
      break;
    }
  }
  std::string_view raw = line.substr(0, end);
  while (!raw.empty() && (raw.back() == ' ' || raw.back() == '\t' || raw.back() == '\r')) {
    raw.remove_suffix(1);
  }
  *value = substitute(raw);
  return true;
}

}  // namespace

std::optional<std::string> get(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  std::string text(value);
  // A value that is not valid UTF-8 is treated as unset.
  if (!text::is_valid_utf8(text)) return std::nullopt;
  return text;
}

std::optional<DotenvFile> load_dotenv(const std::filesystem::path& start_dir,
                                      std::span<const std::string_view> allowed) {
  std::error_code ec;
  std::filesystem::path dir = std::filesystem::absolute(start_dir, ec);
  if (ec) return std::nullopt;
  DotenvFile found;
  while (true) {
    const auto candidate = dir / ".env";
    if (std::filesystem::is_regular_file(candidate, ec)) {
      found.file = candidate;
      break;
    }
    if (!dir.has_parent_path() || dir.parent_path() == dir) return std::nullopt;
    dir = dir.parent_path();
  }
  // O_NONBLOCK keeps a FIFO from holding the caller; the fstat on the descriptor checks the file
  // actually opened.
  const UniqueFd fd(::open(found.file.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  struct stat st {};
  if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    found.refused = "it cannot be read";
    return found;
  }
  if (st.st_uid != ::geteuid()) {
    found.refused = "another user owns it";
    return found;
  }
  if ((st.st_mode & S_IWOTH) != 0) {
    found.refused = "any user may write it";
    return found;
  }
  std::string bytes;
  char buffer[4096];
  for (ssize_t n; (n = ::read(fd.get(), buffer, sizeof buffer)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      found.refused = "it cannot be read";
      return found;
    }
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  std::istringstream in(bytes);
  std::string line;
  // Lines are split at '\n', and the '\r' of a CRLF line is removed.
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::string_view view(line);
    while (!view.empty() && (view.front() == ' ' || view.front() == '\t')) view.remove_prefix(1);
    if (view.empty() || view.front() == '#') continue;
    std::string key;
    std::string value;
    if (!parse_line(view, &key, &value)) break;
    if (std::find(allowed.begin(), allowed.end(), key) == allowed.end()) {
      found.ignored.push_back(std::move(key));
    } else if (std::getenv(key.c_str()) != nullptr) {
      found.preset.push_back(std::move(key));
    } else {
      ::setenv(key.c_str(), value.c_str(), /*overwrite=*/0);
      found.taken.push_back(std::move(key));
    }
  }
  return found;
}

}  // namespace quorl::env
