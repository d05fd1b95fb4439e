// Method choice, ydotool typing and the failure paths of the paste, with
// fake programs on an isolated PATH.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include "fake_tools.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "core/datafile.hpp"
#include "inject/injector.hpp"
#include "inject/offer_watch.hpp"
#include "private_bus.hpp"
#include "test_support.hpp"

namespace quorl::inject::injector::linux_impl {
namespace {

using namespace std::chrono_literals;
using testing::add_fake_ydotool;
using testing::FakeYdotool;
using testing::lines_of;
using testing::ToolPath;

// Cuts the waits after the chord and before the restore to 1 ms; every other Timings field keeps
// its default.
Timings quick() {
  Timings t;
  t.after_chord = 1ms;
  t.before_restore = 1ms;
  return t;
}

// A buffer as wl-copy leaves it in /tmp, removed at the end.
class Buffer {
 public:
  // The buffer list is taken before the folder exists, so Watch::find can tell this buffer from
  // ones already there; mkdtemp fills the XXXXXX in place. watch_ stays empty when find matches
  // nothing.
  explicit Buffer(const std::string& bytes) {
    const auto before = offer::buffers();
    std::string name = "/tmp/wl-copy-buffer-XXXXXX";
    if (mkdtemp(name.data()) == nullptr) throw std::runtime_error("mkdtemp");
    dir_ = name;
    if (!datafile::write_atomic(dir_ / "stdin", bytes)) throw std::runtime_error("write");
    watch_ = offer::Watch::find(before, bytes);
  }
  // Removes the folder even when an assertion fails partway through a test.
  ~Buffer() { std::filesystem::remove_all(dir_); }
  std::optional<offer::Watch>& watch() { return watch_; }
  // A reader of the buffer, as the `cat` that serves a paste.
  int open_reader() const { return ::open((dir_ / "stdin").c_str(), O_RDONLY | O_CLOEXEC); }

 private:
  std::filesystem::path dir_;
  std::optional<offer::Watch> watch_;
};

TEST(InjectPaste, APasteIsAReadOfTheOfferedBufferBegunAfterTheChord) {
  Buffer buffer("the text");
  ASSERT_TRUE(buffer.watch());
  auto& watch = *buffer.watch();
  // A clipboard manager copying the new text while the chord is pressed.
  const int manager = buffer.open_reader();
  ASSERT_GE(manager, 0);
  watch.arm();
  ::close(manager);
  EXPECT_FALSE(watch.served_by(std::chrono::steady_clock::now()));
  // The window's paste.
  ::close(buffer.open_reader());
  // A read both opened and closed after arm serves the offer; the 10 s deadline only bounds the
  // wait.
  EXPECT_TRUE(watch.served_by(std::chrono::steady_clock::now() + 10s));
  // A second read under way keeps the reads from going quiet.
  const int again = buffer.open_reader();
  ASSERT_GE(again, 0);
  // While a reader stays open, 1 ms of quiet cannot come before the 20 ms deadline; once it is
  // closed, it does.
  EXPECT_FALSE(watch.quiet_for(1ms, std::chrono::steady_clock::now() + 20ms));
  ::close(again);
  EXPECT_TRUE(watch.quiet_for(1ms, std::chrono::steady_clock::now() + 10s));
}

TEST(InjectPaste, OnlyTheBufferOfThisTextIsWatched) {
  Buffer other("another text");
  // A match needs the same contents and absence from the before list: with an empty list only
  // "another text" is found, and passing the current buffers excludes it.
  EXPECT_FALSE(offer::Watch::find({}, "the text"));
  // A buffer that was there before the text was offered is not this one.
  EXPECT_FALSE(offer::Watch::find(offer::buffers(), "another text"));
  EXPECT_TRUE(offer::Watch::find({}, "another text"));
}

// What the fake ydotools answer: 0.1.8 takes "--version" for a tool.
constexpr const char* kYdotool018 =
    "case \"$1\" in --version) echo 'ydotool: Unknown tool: --version' >&2;"
    " echo \"Run 'ydotool help' if you want a tools list\" >&2; exit 1;;"
    " help) printf 'Usage: ydotool <cmd> <args>\nAvailable commands:\n  type\n  recorder\n"
    "  mousemove\n  key\n  click\n'; exit 0;; esac; exit 0";
// Version 1.x answers --version on standard output; any other call exits 0.
constexpr const char* kYdotool1 =
    "case \"$1\" in --version) echo 'ydotool 1.0.4'; exit 0;; esac; exit 0";

// A socket at the path, as ydotoold leaves one.
class Socket {
 public:
  // Binding alone creates the socket file at the path; it never listens. strncpy stops one short
  // of sun_path, leaving the zeroed last byte as terminator, and a failing socket() leaves fd_ at
  // -1, so bind throws.
  explicit Socket(const std::filesystem::path& path) : fd_(::socket(AF_UNIX, SOCK_STREAM, 0)) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      throw std::runtime_error("bind");
    }
  }
  ~Socket() { ::close(fd_); }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

 private:
  int fd_;
};

TEST(InjectMethod, ChosenFromTheDisplayServerAndWhatTheProgramsCanDo) {
  struct Case {
    const char* name;
    const char* session;
    const char* ydotool;  // its script; null: not installed
    std::vector<std::string> installed;
    bool uinput_writable;
    bool daemon;
    LinuxMethod method;
    const char* log_line;
  };
  // Traced rows: 0.1.8 with wl-copy but no wl-paste falls back to YdotoolType; 0.1.8 that may not
  // write to uinput falls to XdoType unless its daemon socket exists; 1.x needs the daemon whether
  // uinput is writable or not. Session names in any case, "WAYLAND" or "Wayland", count as
  // Wayland.
  const Case cases[] = {
      {"X11 with everything installed",
       "x11",
       kYdotool018,
       {"wl-copy", "wl-paste"},
       true,
       true,
       LinuxMethod::XdoType,
       "Linux injection method: XdoType"},
      {"Wayland without ydotool",
       "wayland",
       nullptr,
       {"wl-copy", "wl-paste"},
       true,
       false,
       LinuxMethod::XdoType,
       "Text reaches only XWayland windows: ydotool is not installed"},
      {"0.1.8 that may write to uinput, with wl-clipboard",
       "WAYLAND",
       kYdotool018,
       {"wl-copy", "wl-paste"},
       true,
       false,
       LinuxMethod::WaylandClipboard,
       "ydotool 0.1.x: can press keys"},
      {"0.1.8 without wl-paste",
       "wayland",
       kYdotool018,
       {"wl-copy"},
       true,
       false,
       LinuxMethod::YdotoolType,
       "Linux injection method: YdotoolType"},
      {"0.1.8 that may not write to uinput",
       "wayland",
       kYdotool018,
       {"wl-copy", "wl-paste"},
       false,
       false,
       LinuxMethod::XdoType,
       "ydotool 0.1.x cannot write to"},
      {"0.1.8 with its daemon instead",
       "wayland",
       kYdotool018,
       {"wl-copy", "wl-paste"},
       false,
       true,
       LinuxMethod::WaylandClipboard,
       "Linux injection method: WaylandClipboard"},
      {"1.x without its daemon, uinput or not",
       "Wayland",
       kYdotool1,
       {"wl-copy", "wl-paste"},
       true,
       false,
       LinuxMethod::XdoType,
       "ydotool 1.0.4 needs its daemon, which is not running"},
      {"1.x with its daemon",
       "wayland",
       kYdotool1,
       {"wl-copy", "wl-paste"},
       false,
       true,
       LinuxMethod::WaylandClipboard,
       "ydotool 1.0.4: can press keys"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ToolPath path;
    // Each case starts from an isolated PATH; the listed programs only need to exist, so they just
    // exit 0.
    if (c.ydotool != nullptr) path.add("ydotool", c.ydotool);
    for (const auto& program : c.installed) path.add(program, "exit 0");
    test::TempDir places_dir;
    // The places point into a temporary folder, so the host's own uinput device and ydotool socket
    // play no part.
    tools::Places places;
    // Tests run as root, whom no mode keeps out: a missing device stands
    // for one this user may not write to.
    places.uinput = places_dir / "uinput";
    if (c.uinput_writable) test::write_file(places.uinput, "");
    places.daemon_sockets = {places_dir / "ydotool_socket"};
    std::optional<Socket> daemon;
    // The socket is bound only for cases with a running daemon and is closed when the iteration
    // ends, before places_dir goes.
    if (c.daemon) daemon.emplace(places.daemon_sockets.front());
    test::ScopedEnv session("XDG_SESSION_TYPE", c.session);
    // WAYLAND_DISPLAY names a path that does not exist, so no compositor can be reached through
    // it.
    test::ScopedEnv no_compositor("WAYLAND_DISPLAY", "/nonexistent/wayland-0");
    test::LogCapture log;
    // Every case must log the chosen method's line and also a line starting with its log_line, a
    // prefix, so the rest of that message need not match.
    EXPECT_EQ(detect_method(places), c.method);
    EXPECT_TRUE(log.contains(fmt::format("Linux injection method: {}", method_name(c.method))));
    const auto messages = log.messages();
    EXPECT_TRUE(std::any_of(messages.begin(), messages.end(), [&](const std::string& m) {
      return m.starts_with(c.log_line);
    })) << c.log_line;
  }
  // The choice remembers the generation for every chord; the next tests
  // start without one.
  tools::remember_generation(tools::Generation::Unknown);
}

TEST(InjectTools, YdotoolsGenerationIsToldByWhatItAnswers) {
  struct Case {
    const char* name;
    const char* script;
    tools::Generation generation;
    const char* version;
  };
  // Generation and version come from --version when it prints one; 0.1.8 rejects --version and is
  // reported as "0.1.x", and the 1.x tool list from help, exiting 1, gives "1.x". A ydotool that
  // says nothing still counts as installed, of Unknown generation.
  const Case cases[] = {
      {"0.1.8", kYdotool018, tools::Generation::Legacy, "0.1.x"},
      {"a 0.x that prints its version", "[ \"$1\" = --version ] && echo 0.1.9",
       tools::Generation::Legacy, "0.1.9"},
      {"1.x that prints its version", kYdotool1, tools::Generation::Current, "1.0.4"},
      {"1.x known by its tools",
       "[ \"$1\" = help ] && printf 'Available commands:\\n  click\\n  key\\n  bakers\\n'; exit 1",
       tools::Generation::Current, "1.x"},
      {"one that says nothing", "exit 0", tools::Generation::Unknown, "unknown"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ToolPath path;
    path.add("ydotool", c.script);
    // probe_ydotool finds ydotool through the isolated PATH this iteration's ToolPath set up.
    const auto found = tools::probe_ydotool();
    EXPECT_TRUE(found.installed);
    EXPECT_EQ(found.generation, c.generation);
    EXPECT_EQ(found.version, c.version);
  }
}

TEST(InjectTools, EachGenerationGetsTheChordInItsOwnSyntax) {
  using G = tools::Generation;
  // Legacy and Unknown pass the chord by name; Current gets code:state pairs, pressing in the
  // chord's order and releasing in reverse, as the ctrl+c row shows.
  EXPECT_EQ(tools::chord_arguments(G::Legacy, "ctrl+shift+v"),
            (std::vector<std::string>{"key", "ctrl+shift+v"}));
  EXPECT_EQ(tools::chord_arguments(G::Unknown, "ctrl+v"),
            (std::vector<std::string>{"key", "ctrl+v"}));
  EXPECT_EQ(tools::chord_arguments(G::Current, "ctrl+shift+v"),
            (std::vector<std::string>{"key", "29:1", "42:1", "47:1", "47:0", "42:0", "29:0"}));
  EXPECT_EQ(tools::chord_arguments(G::Current, "ctrl+c"),
            (std::vector<std::string>{"key", "29:1", "46:1", "46:0", "29:0"}));
}

TEST(InjectMethod, ChosenOnceForTheProcess) {
  ToolPath path;
  test::ScopedEnv session("XDG_SESSION_TYPE", "x11");
  // linux_method keeps its first answer for the process: the later session type and tools leave it
  // at XdoType.
  const LinuxMethod first = linux_method();
  EXPECT_EQ(first, LinuxMethod::XdoType);
  // Installing the Wayland tools later changes nothing until the next start.
  test::ScopedEnv wayland("XDG_SESSION_TYPE", "wayland");
  for (const char* program : {"ydotool", "wl-copy", "wl-paste"}) path.add(program, "exit 0");
  EXPECT_EQ(linux_method(), first);
}

TEST(InjectYdotool, TextGoesThroughStandardInputWhenYdotoolReadsIt) {
  ToolPath path;
  add_fake_ydotool(path);
  test::LogCapture log;
  // A leading dash, quotes, non-ASCII and a newline, none of which may reach an argument vector.
  // It is 25 characters but 27 bytes, since ü and ß take two each, which is what the log check
  // below relies on.
  const std::string text =
      "-x secret \"quoted\" Gr\xC3\xBC\xC3\x9F"
      "e\n";
  ASSERT_TRUE(type_text_with(LinuxMethod::YdotoolType, text, std::nullopt));
  EXPECT_EQ(test::read_file(path.dir() / "typed"), text);
  // The text is in no argument vector.
  EXPECT_EQ(lines_of(test::read_file(path.dir() / "ydotool.calls")),
            std::vector<std::string>{"[type][--file][-]"});
  // Characters, not bytes.
  EXPECT_TRUE(log.contains("Injected 25 characters via ydotool type"));
}

TEST(InjectYdotool, OlderYdotoolGetsTheTextAfterTheDoubleDash) {
  ToolPath path;
  add_fake_ydotool(path, FakeYdotool::without_stdin());
  // Without --file in its help, the text goes as a single argument after "--", so "-x" is not read
  // as an option.
  ASSERT_TRUE(type_text_with(LinuxMethod::YdotoolType, "-x leading dash", true));
  EXPECT_EQ(lines_of(test::read_file(path.dir() / "ydotool.calls")),
            std::vector<std::string>{"[type][--][-x leading dash]"});
}

TEST(InjectYdotool, Failures) {
  {
    ToolPath path;
    // The 0xFF in ydotool's stderr is not valid UTF-8 and comes back as the replacement
    // character's three bytes.
    add_fake_ydotool(path, FakeYdotool::type_fails("no uinput \xFF"));
    auto result = type_text_with(LinuxMethod::YdotoolType, "hi", std::nullopt);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().render(), "ydotool type failed: no uinput \xEF\xBF\xBD");
  }
  {
    ToolPath path;
    // No ydotool is on the isolated PATH, so the spawn fails and the errno text becomes the
    // error's only cause.
    auto result = type_text_with(LinuxMethod::YdotoolType, "hi", std::nullopt);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, "Failed to run ydotool type");
    EXPECT_EQ(result.error().causes, std::vector<std::string>{"No such file or directory"});
  }
  {
    SCOPED_TRACE("a ydotool that never ends is stopped");
    ToolPath path;
    // The help probe succeeds, so only type hangs; with no per-byte time the limit is the 300 ms
    // base, as the message shows.
    path.add("ydotool", "[ \"$2\" = --help ] && exit 0; sleep 60");
    Timings t;
    t.typing_base = 300ms;
    t.typing_per_byte = 0ms;
    auto result = type_text_with(LinuxMethod::YdotoolType, "hi", std::nullopt, t);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().render(), "ydotool type failed: timed out after 300 ms");
  }
}

TEST(InjectXdo, NoDisplayIsAnError) {
  test::ScopedEnv display("DISPLAY", std::nullopt);
  // With a hint no terminal detection runs: a detection thread left running
  // would read the environment the next tests change.
  auto result = type_text_with(LinuxMethod::XdoType, "hi", false);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().render(), "Cannot open the X display to type the text");
}

// The paste's failures before anything is pasted: the chord is never
// pressed, so the user's clipboard is never pasted in place of the text.
TEST(InjectPaste, NothingIsPastedWhenTheTextCannotBeCopied) {
  struct Case {
    const char* name;
    const char* wl_copy;              // script body; null: not installed
    std::chrono::milliseconds limit;  // short only where the program is to outlast it
    std::string error;
  };
  // program_limit stays at its default where the program ends by itself; wl-paste holds 'private'
  // as the user's clipboard, and an empty ydotool.calls shows no chord was pressed in any case.
  const Case cases[] = {
      {"wl-copy fails", "cat >/dev/null; echo 'no seat' >&2; exit 1", Timings{}.program_limit,
       "wl-copy failed: exit status 1"},
      {"wl-copy never ends", "sleep 60", 400ms, "wl-copy failed: timed out after 400 ms"},
      {"wl-copy is missing", nullptr, Timings{}.program_limit,
       "Failed to spawn wl-copy: No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ToolPath path;
    add_fake_ydotool(path);
    path.add("wl-paste", "printf 'private'");
    if (c.wl_copy != nullptr) path.add("wl-copy", c.wl_copy);
    Timings t = quick();
    t.program_limit = c.limit;
    auto result = type_text_with(LinuxMethod::WaylandClipboard, "text", false, t);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().render(), c.error);
    EXPECT_EQ(test::read_file(path.dir() / "ydotool.calls"), "");
  }
}

TEST(InjectPaste, ChordFailurePutsTheOldClipboardBack) {
  ToolPath path;
  add_fake_ydotool(path, FakeYdotool::key_fails("failed to open uinput device"));
  path.add("wl-paste", "printf 'old'");
  const std::string copied = (path.dir() / "copied.calls").string();
  // wl-copy appends what it is given plus \036 on each call, so calls("copied") lists every copy
  // in order: the text, then the restore.
  path.add("wl-copy", "cat >> '" + copied + "'; printf '\\036' >> '" + copied + "'");
  auto result = type_text_with(LinuxMethod::WaylandClipboard, "new", true, quick());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().render(), "ydotool key failed: failed to open uinput device");
  // The text, then the old clipboard at once: the text was never pasted.
  EXPECT_EQ(path.fakes().calls("copied"), (std::vector<std::string>{"new", "old"}));
}

TEST(InjectPaste, MissingYdotoolAndMissingRestore) {
  {
    // No ydotool is installed here, so the paste fails at the chord after the copy succeeds.
    ToolPath path;
    path.add("wl-paste", "printf 'old'");
    path.add("wl-copy", "cat >/dev/null");
    auto result = type_text_with(LinuxMethod::WaylandClipboard, "new", false, quick());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().render(), "Failed to run ydotool key: No such file or directory");
  }
  {
    SCOPED_TRACE("wl-copy disappears before the restore");
    ToolPath path;
    add_fake_ydotool(path);
    path.add("wl-paste", "printf 'old'");
    // wl-copy deletes its own script ($0) on its first run, so copying the text succeeds and the
    // restore's spawn finds nothing.
    path.add("wl-copy", "cat >/dev/null; rm -f \"$0\"");
    auto result = type_text_with(LinuxMethod::WaylandClipboard, "new", false, quick());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().render(),
              "Failed to spawn wl-copy for restore: No such file or directory");
  }
}

TEST(InjectPaste, TerminalHintChoosesTheChordAndItsLogLines) {
  struct Case {
    std::optional<bool> hint;
    const char* chord;
  };
  for (const auto& c : {Case{true, "[key][ctrl+shift+v]"}, Case{false, "[key][ctrl+v]"}}) {
    ToolPath path;
    add_fake_ydotool(path);
    // wl-paste exits 1, so the saved clipboard is 0 bytes and the restore must leave it empty; a
    // hint of true gives ctrl+shift+v, false gives ctrl+v.
    path.add("wl-paste", "exit 1");
    path.add("wl-copy", "cat >/dev/null");
    test::LogCapture log;
    ASSERT_TRUE(type_text_with(LinuxMethod::WaylandClipboard, "abc", c.hint, quick()));
    EXPECT_EQ(lines_of(test::read_file(path.dir() / "ydotool.calls")),
              std::vector<std::string>{c.chord});
    EXPECT_TRUE(log.contains(
        fmt::format("Using cached terminal hint: Some({})", *c.hint ? "true" : "false")));
    EXPECT_TRUE(log.contains("Wayland clipboard injection starting for 3 characters"));
    EXPECT_TRUE(log.contains("Old clipboard saved: 0 bytes"));
    EXPECT_TRUE(log.contains("Injected 3 characters via Wayland clipboard paste"));
    // The clipboard held nothing: it is emptied again, and checked so.
    EXPECT_TRUE(log.contains("Clipboard restored (empty, as it was)"));
  }
}

}  // namespace
}  // namespace quorl::inject::injector::linux_impl
