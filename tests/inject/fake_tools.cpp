/*
 * Sets up the outside programs the injection tests run against. ToolPath links a chosen set of
 * real programs into its own temporary folder and passes that folder to the fake-program set's
 * isolate, so fakes added later sit beside only those programs. add_fake_ydotool writes a shell
 * script shaped by a FakeYdotool, and Keyboard spawns the virtual keyboard helper. The script and
 * Keyboard::press share one exchange: write "key <chord>" to the folder's cmd, then read one line
 * from ack that must be "ok".
 */
#include "fake_tools.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "core/proc.hpp"
#include "core/text.hpp"

extern char** environ;

namespace quorl::inject::testing {
namespace {

// Asks `which` on the current PATH; a failing or unstartable `which` yields an empty path, which
// the caller skips. Trailing newlines are dropped, so "/bin/sh\n" becomes "/bin/sh".
std::string real_path(const std::string& name) {
  proc::Options options;
  options.capture_stdout = true;
  auto found = proc::run({"which", name}, options);
  if (!found || !found->success()) return {};
  std::string path = found->out;
  while (!path.empty() && path.back() == '\n') path.pop_back();
  return path;
}

// Single-quotes text for sh, turning each embedded quote into '\'' (close, escaped quote, reopen):
// it's becomes 'it'\''s'.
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
  // Lookups run before isolate, so they still see the caller's PATH; a name given twice, even one
  // of the five always kept, makes create_symlink throw because the link already exists.
  for (const auto& name : names) {
    const std::string path = real_path(name);
    if (!path.empty()) std::filesystem::create_symlink(path, tools_ / name);
  }
  fakes_.isolate({tools_.path().string()});
}

void add_fake_ydotool(ToolPath& path, const FakeYdotool& fake) {
  const std::string dir = quoted(path.dir().string());
  std::string script = "dir=" + dir + "\n";
  // The help probe is answered before the logging below, so it never shows in ydotool.calls.
  script += "if [ \"$1\" = type ] && [ \"$2\" = --help ]; then\n";
  script +=
      fake.reads_stdin
          ? "  echo 'Usage: type [--delay ms] [--key-delay ms] [--file <filepath>] <things>'\n"
          : "  echo 'Usage: type [--delay ms] [--key-delay ms] <things to type>'\n";
  script += "  exit 0\nfi\n";
  // One line per call, every argument bracketed: `key ctrl+v` logs "[key][ctrl+v]".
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
  // The clipboard is read only when the window pastes, no keyboard presses the chord, and the
  // chord is not ctrl+c; otherwise "if false" leaves the block dead.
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

std::string mixed_text(std::size_t count) {
  static const std::u32string kPattern =
      U"Gr\u00fc\u00dfe, \u4e16\u754c! \u041f\u0440\u0438\u0432\u0435\u0442 \u03b1\u03b2 "
      U"\u0645\u0631\u062d\u0628\u0627 \u2211 \u20ac \U0001F600 (x) \"q\" abc ";
  std::u32string points;
  while (points.size() < count) points += kPattern;
  points.resize(count);
  return text::encode_utf8(points);
}

Keyboard::Keyboard() {
  int in[2];
  int out[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  std::string path = QUORL_TEST_VKBD_PATH;
  std::string folder = dir_.path().string();
  char* argv[] = {path.data(), folder.data(), nullptr};
  const int error = posix_spawn(&pid_, path.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  // The parent keeps only the write end of the helper's standard input, open until the destructor;
  // with out[1] closed here, the read below sees EOF if the helper exits.
  to_ = in[1];
  if (error != 0) throw std::runtime_error("cannot start the keyboard");
  std::string said;
  char c;
  while (said.find('\n') == std::string::npos && ::read(out[0], &c, 1) == 1) said += c;
  ::close(out[0]);
  if (said != "ready\n") throw std::runtime_error("the keyboard said: " + said);
}

// Closing to_ gives the helper EOF on its standard input; waitpid then reaps it.
Keyboard::~Keyboard() {
  ::close(to_);
  int status = 0;
  ::waitpid(pid_, &status, 0);
}

// The inner scope closes cmd, flushing the command, before ack is opened; an empty answer at EOF
// also throws.
void Keyboard::press(const std::string& chord) const {
  {
    std::ofstream command(dir_ / "cmd");
    command << "key " << chord << "\n";
  }
  std::ifstream ack(dir_ / "ack");
  std::string answer;
  std::getline(ack, answer);
  if (answer != "ok") throw std::runtime_error("the keyboard answered: " + answer);
}

}  // namespace quorl::inject::testing
