#include "fake_tools.hpp"

#include <sstream>

#include "core/proc.hpp"

namespace quorl::inject::testing {
namespace {

std::string real_path(const std::string& name) {
  proc::Options options;
  options.capture_stdout = true;
  auto found = proc::run({"which", name}, options);
  if (!found || !found->success()) return {};
  std::string path = found->out;
  while (!path.empty() && path.back() == '\n') path.pop_back();
  return path;
}

std::string quoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

}  // namespace

ToolPath::ToolPath(const std::vector<std::string>& real) {
  std::vector<std::string> names = {"which", "sh", "cat", "rm", "sleep"};
  names.insert(names.end(), real.begin(), real.end());
  for (const auto& name : names) {
    const std::string path = real_path(name);
    if (!path.empty()) std::filesystem::create_symlink(path, tools_ / name);
  }
  fakes_.isolate({tools_.path().string()});
}

void add_fake_ydotool(ToolPath& path, const FakeYdotool& fake) {
  const std::string dir = quoted(path.dir().string());
  std::string script = "dir=" + dir + "\n";
  script += "if [ \"$1\" = type ] && [ \"$2\" = --help ]; then\n";
  script +=
      fake.reads_stdin
          ? "  echo 'Usage: type [--delay ms] [--key-delay ms] [--file <filepath>] <things>'\n"
          : "  echo 'Usage: type [--delay ms] [--key-delay ms] <things to type>'\n";
  script += "  exit 0\nfi\n";
  script += "for a in \"$@\"; do printf '[%s]' \"$a\"; done >> \"$dir/ydotool.calls\"\n";
  script += "echo >> \"$dir/ydotool.calls\"\n";
  script += "case \"$1\" in\n";
  script += "  type)\n";
  script += "    if [ \"$2\" = --file ]; then cat > \"$dir/typed\"; fi\n";
  script += "    printf '%s' " + quoted(fake.type_stderr) + " >&2\n";
  script += "    exit " + std::to_string(fake.type_status) + " ;;\n";
  script += "  key)\n";
  if (!fake.keyboard.empty()) {
    const std::string kbd = quoted(fake.keyboard);
    script += "    printf 'key %s\\n' \"$2\" > " + kbd + "/cmd\n";
    script += "    read -r answer < " + kbd + "/ack\n";
    script += "    [ \"$answer\" = ok ] || exit 1\n";
  }
  script += fake.pastes && fake.keyboard.empty() ? "    if [ \"$2\" != ctrl+c ]; then\n"
                                                 : "    if false; then\n";
  script +=
      "      { wl-paste --no-newline 2>/dev/null; printf '\\036'; } >> \"$dir/pasted.calls\"\n";
  script += "    fi\n";
  script += "    printf '%s' " + quoted(fake.key_stderr) + " >&2\n";
  script += "    exit " + std::to_string(fake.key_status) + " ;;\n";
  script += "esac\n";
  path.add("ydotool", script);
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

}  // namespace quorl::inject::testing
