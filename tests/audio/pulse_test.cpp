// Real paced capture: run inside the desktop harness with --pulse, where
// ALSA's default device is the monitor of a null sink on PipeWire's Pulse
// server. The test plays a synthesised tone into the sink and records it
// through the capture.
#include <alsa/asoundlib.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <fcntl.h>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <asio/io_context.hpp>

#include "audio/capture.hpp"
#include "core/proc.hpp"
#include "test_support.hpp"
#include "tone.hpp"

extern char** environ;

namespace quorl::audio::capture {
namespace {

// The channels are only polled here: an executor that nothing runs will do.
asio::any_io_executor executor() {
  static asio::io_context unused;
  return unused.get_executor();
}

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct Received {
  std::vector<std::string> chunks;
  std::vector<Clock::time_point> times;
};

// Receives until `until`, `at_most` chunks or the channel's end.
Received receive_until(ChunkChannel& channel, Clock::time_point until,
                       std::size_t at_most = SIZE_MAX) {
  Received got;
  while (Clock::now() < until && got.chunks.size() < at_most) {
    if (auto chunk = channel.try_receive()) {
      got.chunks.push_back(std::move(*chunk));
      got.times.push_back(Clock::now());
    } else if (channel.closed()) {
      break;
    } else {
      std::this_thread::sleep_for(1ms);
    }
  }
  return got;
}

// Takes what is queued now, without waiting.
std::size_t drain(ChunkChannel& channel) {
  std::size_t count = 0;
  while (channel.try_receive()) ++count;
  return count;
}

std::vector<std::int16_t> samples_of(const std::vector<std::string>& chunks) {
  std::vector<std::int16_t> out;
  for (const auto& chunk : chunks) test::append_samples(out, chunk);
  return out;
}

class PulseCapture : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("PULSE_RUNTIME_PATH") == nullptr) {
      GTEST_SKIP() << "needs the desktop harness with --pulse";
    }
    tone_ = dir_ / "tone.wav";
    // 3 s of 440 Hz at half scale, 48 kHz stereo: the sink's own format.
    proc::Options options;
    options.capture_stderr = true;
    const auto made = proc::run({"sox", "-n", "-r", "48000", "-c", "2", "-b", "16", tone_.string(),
                                 "synth", "3", "sine", "440", "vol", "0.5"},
                                options);
    ASSERT_TRUE(made && made->success()) << (made ? made->err : made.error());
  }

  std::future<Result<proc::Outcome>> play() {
    return std::async(std::launch::async, [file = tone_.string()] {
      proc::Options options;
      options.capture_stderr = true;
      options.timeout = std::chrono::seconds(30);
      return proc::run({"paplay", "-d", "virt", file}, options);
    });
  }

  test::TempDir dir_;
  std::filesystem::path tone_;
};

TEST_F(PulseCapture, RecordsAPlayedToneInRealTimeAndStopsPromptly) {
  test::LogCapture log;
  auto capture = start_capture(1, executor());
  auto& audio = *capture.audio();

  // The capture is live once the monitor's silence arrives.
  const auto opened = receive_until(audio, Clock::now() + 10s, 1);
  ASSERT_FALSE(opened.chunks.empty()) << ::testing::PrintToString(log.messages());
  // The first chunk is the device's first period (32 bytes a millisecond
  // at 16 kHz), however long the chunks that follow.
  EXPECT_EQ(opened.chunks[0].size(), 32u * kPeriodMs);
  EXPECT_TRUE(log.contains("Device native config: 48000Hz, 2 ch, format F32"));
  EXPECT_TRUE(log.contains("Audio capture started (resampling 48000Hz 2ch → 16kHz mono)"));
  EXPECT_TRUE(log.contains("Using input device: default"));

  auto player = play();
  const auto got = receive_until(audio, Clock::now() + 4s);
  const auto played = player.get();
  ASSERT_TRUE(played && played->success()) << (played ? played->err : played.error());

  const auto stop_at = Clock::now();
  capture.stop();
  drain(audio);  // what was sent before the stop
  while (!audio.closed() && Clock::now() - stop_at < 10s) std::this_thread::sleep_for(1ms);
  const auto stop_took = Clock::now() - stop_at;
  ASSERT_TRUE(audio.closed());
  EXPECT_FALSE(audio.try_receive().has_value()) << "a chunk came after the stop";
  RecordProperty(
      "stop_to_closed_ms",
      std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(stop_took).count()));
  // Generous: the device closes within a period plus what a loaded machine
  // adds to the thread's wake-up.
  EXPECT_LT(stop_took, 2s);
  EXPECT_TRUE(log.contains("Audio capture stopped"));

  // The later chunks are whole chunks of periods, 3 s of them and more.
  ASSERT_GE(got.chunks.size(), 3000 / kChunkMs);
  std::size_t bytes = 0;
  for (std::size_t i = 0; i < got.chunks.size(); ++i) {
    ASSERT_EQ(got.chunks[i].size(), 32u * kChunkMs) << "chunk " << i;
    if (i > 0) bytes += got.chunks[i].size();
  }
  const double seconds =
      std::chrono::duration<double>(got.times.back() - got.times.front()).count();
  const double rate = static_cast<double>(bytes) / seconds;
  RecordProperty("bytes_per_second", std::to_string(static_cast<int>(rate)));
  EXPECT_GT(rate, 32000 * 0.8);
  EXPECT_LT(rate, 32000 * 1.2);

  const double frequency = test::tone_frequency(samples_of(got.chunks), 4000);
  RecordProperty("tone_hz", std::to_string(frequency));
  EXPECT_NEAR(frequency, 440.0, 5.0);
  EXPECT_TRUE(capture.errors()->closed());
  EXPECT_FALSE(capture.errors()->try_receive().has_value());
}

TEST_F(PulseCapture, AnOlderSessionsStopLeavesTheNewerMicrophoneOpen) {
  auto older = start_capture(1, executor());
  auto newer = start_capture(2, executor());
  ASSERT_FALSE(receive_until(*older.audio(), Clock::now() + 10s, 1).chunks.empty());
  ASSERT_FALSE(receive_until(*newer.audio(), Clock::now() + 10s, 1).chunks.empty());

  // The older session's clean-up only ever names its own generation.
  EXPECT_FALSE(newer.stop_token().request_stop(1));
  EXPECT_TRUE(older.stop_token().request_stop(1));
  older.join();
  EXPECT_TRUE(older.audio()->closed());

  drain(*newer.audio());
  // At least 200 ms of audio in half a second.
  const auto later = receive_until(*newer.audio(), Clock::now() + 500ms);
  EXPECT_GE(later.chunks.size(), 200u / kChunkMs);
  EXPECT_FALSE(newer.audio()->closed());

  // And the device opens again for the session after.
  newer.join();
  auto next = start_capture(3, executor());
  EXPECT_FALSE(receive_until(*next.audio(), Clock::now() + 10s, 1).chunks.empty());
  EXPECT_FALSE(next.errors()->try_receive().has_value());
}

// A Pulse server of the test's own, which the test can kill: a second
// pipewire-pulse on the harness's PipeWire, with its own socket, reached
// through an ALSA device "quorl_private".
class PrivateServer {
 public:
  PrivateServer() {
    const auto runtime = dir_ / "runtime";
    const auto socket = runtime / "native";
    // Made here: pipewire-pulse fails when the pactl waiting for it makes
    // the folder between its own look and its mkdir.
    std::filesystem::create_directories(runtime);
    std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
    // Off the harness's session bus, where its server holds the Pulse
    // server's name; a bus that is not there starts none either.
    std::vector<std::string> env{
        "PULSE_RUNTIME_PATH=" + runtime.string(),
        "DBUS_SESSION_BUS_ADDRESS=unix:path=" + (dir_ / "no-bus").string()};
    for (char** entry = environ; *entry != nullptr; ++entry) {
      const std::string_view text(*entry);
      if (!text.starts_with("PULSE_RUNTIME_PATH=") &&
          !text.starts_with("DBUS_SESSION_BUS_ADDRESS=")) {
        env.emplace_back(text);
      }
    }
    std::vector<std::string> args{"pipewire-pulse"};
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& entry : env) envp.push_back(entry.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    const auto log = (dir_ / "pulse.log").string();
    posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT, 0600);
    if (posix_spawnp(&pid_, "pipewire-pulse", &actions, nullptr, argv.data(), envp.data()) != 0) {
      pid_ = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    proc::Options quiet;
    quiet.timeout = std::chrono::seconds(5);
    const std::string server = "unix:" + socket.string();
    const auto deadline = Clock::now() + 20s;
    while (pid_ > 0 && Clock::now() < deadline) {
      const auto info = proc::run({"pactl", "-s", server, "info"}, quiet);
      if (info && info->success()) break;
      std::this_thread::sleep_for(50ms);
    }
    if (pid_ > 0 && Clock::now() >= deadline) kill();
    // Its own sink, which goes with it.
    if (pid_ > 0) {
      const auto loaded = proc::run(
          {"pactl", "-s", server, "load-module", "module-null-sink", "sink_name=private"}, quiet);
      if (!loaded || !loaded->success()) kill();
    }
    test::write_file(dir_ / "alsa.conf", "pcm.quorl_private { type pulse server \"" + server +
                                             "\" device \"private.monitor\" }\n");
    alsa_path_.emplace("ALSA_CONFIG_PATH", std::string(snd_config_topdir()) +
                                               "/alsa.conf:" + (dir_ / "alsa.conf").string());
  }
  ~PrivateServer() { kill(); }
  PrivateServer(const PrivateServer&) = delete;
  PrivateServer& operator=(const PrivateServer&) = delete;

  bool running() const { return pid_ > 0; }
  std::string log() const { return test::read_file(dir_ / "pulse.log"); }
  void kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  test::TempDir dir_;
  pid_t pid_ = -1;
  std::optional<test::ScopedEnv> alsa_path_;
};

TEST_F(PulseCapture, ALostServerIsAStreamErrorAndTheCaptureStillStops) {
  PrivateServer server;
  ASSERT_TRUE(server.running()) << server.log();
  test::LogCapture log;
  auto capture = start_capture(1, executor(), {.device = "quorl_private"});
  ASSERT_EQ(receive_until(*capture.audio(), Clock::now() + 20s, 20).chunks.size(), 20u)
      << ::testing::PrintToString(log.messages()) << server.log();

  server.kill();
  std::optional<std::string> error;
  const auto deadline = Clock::now() + 20s;
  while (!error && Clock::now() < deadline) {
    error = capture.errors()->try_receive();
    drain(*capture.audio());
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_TRUE(error.has_value());
  EXPECT_TRUE(error->starts_with("Audio stream error: ")) << *error;
  EXPECT_FALSE(is_no_input_device(*error));

  // The capture waits for its session's stop, then ends cleanly.
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(capture.audio()->closed());
  capture.join();
  EXPECT_TRUE(capture.audio()->closed());
  EXPECT_TRUE(capture.errors()->closed());
  EXPECT_FALSE(capture.errors()->try_receive().has_value());
  EXPECT_TRUE(log.contains("Audio capture stopped"));
}

}  // namespace
}  // namespace quorl::audio::capture
