// The capture thread against ALSA devices made for the test: a `file` PCM
// over the null device delivers a prepared file as fast as it is read, so
// every chunk can be compared with the conversion of its share of the input.
#include <alsa/asoundlib.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <asio/io_context.hpp>

#include "audio/capture.hpp"
#include "audio/convert.hpp"
#include "audio/device.hpp"
#include "audio/stderr_guard.hpp"
#include "test_support.hpp"

namespace quorl::audio::capture {
namespace {

// The channels are only polled here: an executor that nothing runs will do.
asio::any_io_executor executor() {
  // A function-local static, so every call returns an executor of the same io_context, which lives
  // for the whole process and is never run.
  static asio::io_context unused;
  return unused.get_executor();
}

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The test's ALSA devices, added to the system configuration through
// ALSA_CONFIG_PATH, and no reachable sound server.
const char* const kTestConfig = R"(
pcm.quorl_file {
  @args [ FILE ]
  @args.FILE { type string }
  type file
  slave.pcm "null"
  file "/dev/null"
  infile $FILE
  format "raw"
}
# The devices below restrict what the null device offers; the file PCM on
# top reads the file in whatever the capture chose.
# One channel only.
pcm.quorl_mono {
  @args [ FILE ]
  @args.FILE { type string }
  type file
  slave.pcm { type multi slaves.a { pcm "null" channels 1 } bindings.0 { slave a channel 0 } }
  file "/dev/null"
  infile $FILE
  format "raw"
}
# Integer formats only.
pcm.quorl_integer {
  @args [ FILE ]
  @args.FILE { type string }
  type file
  slave.pcm { type route slave { pcm "null" format S16_LE channels 2 } ttable.0.0 1 ttable.1.1 1 }
  file "/dev/null"
  infile $FILE
  format "raw"
}
# mu-law only, which the capture refuses.
pcm.quorl_mulaw {
  @args [ FILE ]
  @args.FILE { type string }
  type file
  slave.pcm { type mulaw slave { pcm "null" format S16_LE } }
  file "/dev/null"
  infile $FILE
  format "raw"
}
)";

// A process-wide singleton that writes the test configuration once and points ALSA at it. Every
// test reaches get(), directly or through write_raw, before starting a capture, so the environment
// is set before ALSA first reads its configuration.
class AlsaDevices {
 public:
  static AlsaDevices& get() {
    // Allocated with new and never deleted, so it survives static destruction and the atexit
    // handler can still reach it through get().
    static AlsaDevices* devices = new AlsaDevices();
    return *devices;
  }
  fs::path file(const std::string& name) const { return dir_ / name; }

 private:
  AlsaDevices() {
    test::write_file(dir_ / "test.conf", kTestConfig);
    // ALSA_CONFIG_PATH replaces the default file list. Naming the system alsa.conf first and
    // appending the test file keeps standard devices such as null while adding the quorl_* ones.
    const std::string system = std::string(snd_config_topdir()) + "/alsa.conf";
    ::setenv("ALSA_CONFIG_PATH", (system + ":" + (dir_ / "test.conf").string()).c_str(), 1);
    // Nothing answers here, so ALSA's pulse hook finds no server.
    ::setenv("PULSE_SERVER", "unix:/nonexistent/quorl-no-sound-server", 1);
    // The devices live as long as the process (ALSA keeps the configuration
    // it read), so their files go when it ends.
    std::atexit(+[] {
      // Runs at process exit; the error_code overload keeps a failed removal from throwing inside
      // an atexit handler.
      std::error_code ec;
      std::filesystem::remove_all(get().dir_.path(), ec);
    });
  }
  // The object is never destroyed, so the atexit handler is what removes this folder.
  test::TempDir dir_;
};

template <class Sample>
fs::path write_raw(const std::string& name, const std::vector<Sample>& samples) {
  const auto path = AlsaDevices::get().file(name);
  // The samples' bytes are written as they lie in memory, with no header, to match the raw format
  // the file PCMs read.
  test::write_file(path, std::string(reinterpret_cast<const char*>(samples.data()),
                                     samples.size() * sizeof(Sample)));
  return path;
}

// One second of a stereo 48 kHz signal whose channels differ.
std::vector<float> stereo_signal() {
  // Interleaved left and right: 48000 frames give 96000 floats. Left is 440 Hz at 0.6 and right is
  // 1000 Hz at 0.3 with a phase shift, so a downmix that dropped or swapped a channel would not
  // match.
  std::vector<float> samples;
  for (int j = 0; j < 48000; ++j) {
    const double t = j / 48000.0;
    samples.push_back(static_cast<float>(0.6 * std::sin(2 * M_PI * 440 * t)));
    samples.push_back(static_cast<float>(0.3 * std::sin(2 * M_PI * 1000 * t + 0.5)));
  }
  return samples;
}

// Takes chunks until `count` arrived or the channel closed.
std::vector<std::string> take(ChunkChannel& channel, std::size_t count) {
  std::vector<std::string> chunks;
  // The capture fills the channel from its own thread and nothing runs the executor, so this loop
  // polls every millisecond for at most 30 s.
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (chunks.size() < count && std::chrono::steady_clock::now() < deadline) {
    if (auto chunk = channel.try_receive()) {
      chunks.push_back(std::move(*chunk));
    } else if (channel.closed()) {
      // A closed channel with nothing queued ends the wait early; the caller then sees fewer
      // chunks than asked for, and its ASSERT prints the errors.
      break;
    } else {
      std::this_thread::sleep_for(1ms);
    }
  }
  return chunks;
}

std::vector<std::string> drain(ChunkChannel& channel) {
  // Takes only what is already queued, without waiting.
  std::vector<std::string> chunks;
  while (auto chunk = channel.try_receive()) chunks.push_back(std::move(*chunk));
  return chunks;
}

// Polls every millisecond for up to 30 s and returns whether the channel closed.
bool wait_closed(const ChunkChannel& channel) {
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!channel.closed() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  return channel.closed();
}

bool process_has_open(const fs::path& file) {
  // Each entry of /proc/self/fd links to what the descriptor has open. A match means the file PCM
  // still holds its input file, which stands for the device being open.
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (fs::read_symlink(entry.path(), ec) == file) return true;
  }
  return false;
}

// The error texts the capture sent, after it ended.
std::vector<std::string> errors_of(const Capture& capture) {
  std::vector<std::string> texts;
  while (auto text = capture.errors()->try_receive()) texts.push_back(std::move(*text));
  return texts;
}

// How long each chunk is, in milliseconds: the first chunk a period, every
// later one kChunkMs.
std::size_t ms_in(std::size_t chunk) {
  return chunk == 0 ? kPeriodMs : kChunkMs;
}

template <class Sample, class Convert>
void expect_chunks(const std::vector<std::string>& chunks, const std::vector<Sample>& input,
                   std::size_t channels, Convert convert) {
  // Offset in samples, not frames, into the interleaved input.
  std::size_t offset = 0;
  for (std::size_t k = 0; k < chunks.size(); ++k) {
    // 48 frames a millisecond.
    const std::size_t size = 48 * ms_in(k) * channels;
    // The chunk's share is 48 frames a millisecond times its length times the channels; a 10 ms
    // stereo chunk would take 48 × 10 × 2 = 960 samples.
    ASSERT_LE(offset + size, input.size()) << "more chunks than the input holds";
    // Each chunk must equal the conversion of exactly its own span taken alone, so no frame may be
    // lost or repeated and no state may carry from one chunk to the next.
    const auto expected = convert(std::span(input).subspan(offset, size));
    // Compared as a whole: a byte dump of a mismatch helps nobody.
    ASSERT_TRUE(chunks[k] == expected) << "chunk " << k << " differs";
    offset += size;
  }
}

// As many chunks as a second of input fills.
constexpr std::size_t kChunksInASecond = 1 + (1000 - kPeriodMs) / kChunkMs;

TEST(Capture, DeliversAFirstPeriodThenWholeChunksConvertedAndInOrder) {
  const auto input = stereo_signal();
  const auto file = write_raw("stereo.raw", input);
  test::LogCapture log("debug");
  // The generation given at start is reported back by the handle; the device string passes the
  // file as the FILE argument of quorl_file.
  auto capture = start_capture(7, executor(), {.device = "quorl_file:FILE=" + file.string()});
  EXPECT_EQ(capture.generation(), 7u);

  const auto chunks = take(*capture.audio(), kChunksInASecond);
  ASSERT_EQ(chunks.size(), kChunksInASecond)
      << "errors: " << ::testing::PrintToString(errors_of(capture));
  // 16 kHz mono 16-bit: 32 bytes a millisecond.
  for (std::size_t k = 0; k < chunks.size(); ++k) {
    ASSERT_EQ(chunks[k].size(), 32u * ms_in(k)) << "chunk " << k;
  }
  expect_chunks(chunks, input, 2, [](std::span<const float> samples) {
    return convert_to_16khz_mono_f32(samples, 2, 48000);
  });
  // While the capture runs, its input file is open; after join it must no longer be.
  EXPECT_TRUE(process_has_open(file));

  // Once join returns the thread has ended: both channels are closed and no error was queued.
  capture.join();
  EXPECT_FALSE(process_has_open(file));
  EXPECT_TRUE(capture.audio()->closed());
  EXPECT_TRUE(capture.errors()->closed());
  EXPECT_TRUE(errors_of(capture).empty());

  EXPECT_TRUE(log.contains("Audio host: Alsa"));
  EXPECT_TRUE(log.contains("Using input device: quorl_file:FILE=" + file.string()));
  EXPECT_TRUE(log.contains("Device native config: 48000Hz, 2 ch, format F32"));
  EXPECT_TRUE(log.contains("Audio capture started (resampling 48000Hz 2ch → 16kHz mono)"));
  EXPECT_TRUE(log.contains("Audio capture stopped"));
  // Only the prefix and the null device are checked, since the rest of the list depends on the
  // machine's ALSA configuration.
  bool listed = false;
  for (const auto& message : log.messages()) {
    if (message.starts_with("Available input devices: [") &&
        message.find("\"null\"") != std::string::npos) {
      listed = true;
    }
  }
  EXPECT_TRUE(listed);
}

TEST(Capture, ChoosesSixteenBitWhereTheDeviceOffersNoFloat) {
  std::vector<std::int16_t> input;
  for (int j = 0; j < 48000; ++j) {
    // Left runs over −32768 to 32767 and right over −15999 to 16000 at different steps, so the
    // channels differ and the full 16-bit range is used.
    input.push_back(static_cast<std::int16_t>((j * 37) % 65536 - 32768));
    input.push_back(static_cast<std::int16_t>(16000 - (j * 11) % 32000));
  }
  const auto file = write_raw("integer.raw", input);
  test::LogCapture log;
  // quorl_integer's route slave offers only S16_LE stereo, so the capture has to choose I16.
  auto capture = start_capture(1, executor(), {.device = "quorl_integer:FILE=" + file.string()});
  const auto chunks = take(*capture.audio(), kChunksInASecond);
  ASSERT_EQ(chunks.size(), kChunksInASecond) << ::testing::PrintToString(errors_of(capture));
  expect_chunks(chunks, input, 2, [](std::span<const std::int16_t> samples) {
    return convert_to_16khz_mono_i16(samples, 2, 48000);
  });
  capture.join();
  EXPECT_TRUE(log.contains("Device native config: 48000Hz, 2 ch, format I16"));
}

TEST(Capture, TakesTheOneChannelOfAMonoDevice) {
  std::vector<float> input;
  for (int j = 0; j < 48000; ++j) input.push_back(static_cast<float>(std::sin(j * 0.01)));
  const auto file = write_raw("mono.raw", input);
  test::LogCapture log;
  // quorl_mono's multi slave has a single channel, so the capture must take one channel rather
  // than two.
  auto capture = start_capture(1, executor(), {.device = "quorl_mono:FILE=" + file.string()});
  const auto chunks = take(*capture.audio(), kChunksInASecond);
  ASSERT_EQ(chunks.size(), kChunksInASecond) << ::testing::PrintToString(errors_of(capture));
  expect_chunks(chunks, input, 1, [](std::span<const float> samples) {
    return convert_to_16khz_mono_f32(samples, 1, 48000);
  });
  capture.join();
  EXPECT_TRUE(log.contains("Device native config: 48000Hz, 1 ch, format F32"));
}

TEST(Capture, RefusesAFormatItCannotConvertAndClosesTheDevice) {
  // The content is never converted, because the capture refuses the format before reading.
  const auto file = write_raw("mulaw.raw", std::vector<std::int16_t>(48000, 0));
  test::LogCapture log;
  auto capture = start_capture(3, executor(), {.device = "quorl_mulaw:FILE=" + file.string()});
  ASSERT_TRUE(wait_closed(*capture.audio()));
  // The device is closed on this failure too, and no chunk was sent.
  EXPECT_FALSE(process_has_open(file));
  EXPECT_TRUE(drain(*capture.audio()).empty());
  EXPECT_EQ(errors_of(capture),
            std::vector<std::string>{"Audio capture failed: Unsupported sample format: MU_LAW"});
  EXPECT_TRUE(log.contains("Device native config: 48000Hz, 2 ch, format MU_LAW"));
}

TEST(Capture, NoChunkFollowsAStopAndBothChannelsClose) {
  const auto file = write_raw("stop.raw", stereo_signal());
  // Round r stops after r + 1 chunks, so across the rounds the stop lands at each point of the
  // second of input.
  for (std::size_t round = 0; round < kChunksInASecond; ++round) {
    auto capture = start_capture(5, executor(), {.device = "quorl_file:FILE=" + file.string()});
    ASSERT_EQ(take(*capture.audio(), 1 + round).size(), 1u + round);
    capture.stop();
    // The stop is visible on the token at once, before the thread has reacted.
    EXPECT_TRUE(capture.stop_token().stop_requested());
    drain(*capture.audio());  // what was queued before the stop
    // Once the channel has closed, a second drain finds nothing, which proves no chunk was sent
    // after the stop.
    ASSERT_TRUE(wait_closed(*capture.audio()));
    EXPECT_TRUE(drain(*capture.audio()).empty()) << "round " << round;
    capture.join();
    EXPECT_TRUE(capture.errors()->closed());
    EXPECT_TRUE(errors_of(capture).empty());
  }
}

TEST(Capture, DestroyingTheHandleClosesTheDevice) {
  const auto file = write_raw("drop.raw", stereo_signal());
  std::shared_ptr<ChunkChannel> audio;
  {
    auto capture = start_capture(9, executor(), {.device = "quorl_file:FILE=" + file.string()});
    // A shared pointer to the audio channel keeps it reachable after the handle is gone.
    audio = capture.audio();
    ASSERT_EQ(take(*audio, 1).size(), 1u);
    EXPECT_TRUE(process_has_open(file));
    // Moving hands the running capture on; the moved-from handle is inert.
    Capture moved = std::move(capture);
    ASSERT_EQ(take(*audio, 1).size(), 1u);
  }
  // Destroying the handle that holds the capture ends it without an explicit stop or join: the
  // file is closed and the channel with it.
  EXPECT_FALSE(process_has_open(file));
  EXPECT_TRUE(audio->closed());
}

TEST(Capture, AStopFromAnotherGenerationLeavesTheCaptureRunning) {
  const auto file = write_raw("generations.raw", stereo_signal());
  const std::string device = "quorl_file:FILE=" + file.string();
  auto older = start_capture(1, executor(), {.device = device});
  // Two captures of the same file run side by side as generations 1 and 2.
  auto newer = start_capture(2, executor(), {.device = device});
  const StopToken older_token = older.stop_token();
  const StopToken newer_token = newer.stop_token();
  EXPECT_EQ(older_token.generation(), 1u);
  EXPECT_EQ(newer_token.generation(), 2u);

  // The old session's clean-up holds on to the newest token it saw.
  EXPECT_FALSE(newer_token.request_stop(1));
  // A token honours only a request naming its own generation; a default-made token stops nothing,
  // not even with 0.
  EXPECT_FALSE(older_token.request_stop(2));
  EXPECT_FALSE(StopToken().request_stop(0));
  EXPECT_FALSE(newer_token.stop_requested());

  // The matching generation stops the older capture, while the newer one keeps delivering chunks.
  EXPECT_TRUE(older_token.request_stop(1));
  ASSERT_TRUE(wait_closed(*older.audio()));
  // What the newer capture queued meanwhile is dropped; ten further chunks then show it is still
  // running.
  drain(*newer.audio());
  EXPECT_EQ(take(*newer.audio(), 10).size(), 10u);
  EXPECT_FALSE(newer.audio()->closed());
  newer.stop();
  ASSERT_TRUE(wait_closed(*newer.audio()));
}

TEST(Capture, AStopBeforeTheDeviceOpensEndsWithoutAnError) {
  const auto file = write_raw("early.raw", stereo_signal());
  // Ten rounds, so the stop meets the thread at different points before and around opening the
  // device.
  for (int round = 0; round < 10; ++round) {
    auto capture = start_capture(4, executor(), {.device = "quorl_file:FILE=" + file.string()});
    capture.stop();
    capture.join();
    // On a busy machine the thread may open the device and read a period
    // before the stop lands; what matters is that it ends cleanly.
    EXPECT_TRUE(capture.audio()->closed());
    drain(*capture.audio());
    EXPECT_TRUE(errors_of(capture).empty());
    EXPECT_FALSE(process_has_open(file));
  }
}

// Points descriptor 2 at a file for the scope.
class StderrToFile {
 public:
  explicit StderrToFile(fs::path file) : file_(std::move(file)) {
    // The current descriptor 2 is saved with dup and then replaced by the truncated file; the
    // file's own descriptor can be closed because 2 now refers to it.
    saved_ = ::dup(STDERR_FILENO);
    const int fd = ::open(file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fd, STDERR_FILENO);
    ::close(fd);
  }
  ~StderrToFile() {
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
  }
  std::string text() const { return test::read_file(file_); }

 private:
  fs::path file_;
  int saved_ = -1;
};

void write_stderr(const std::string& text) {
  // Writes straight to descriptor 2, bypassing stdio buffers, so only the descriptor's redirection
  // decides where the text goes.
  [[maybe_unused]] const auto written = ::write(STDERR_FILENO, text.data(), text.size());
}

TEST(Capture, MissingDeviceIsReportedAsNoInputDeviceWithoutAlsaNoise) {
  // Makes sure ALSA_CONFIG_PATH and PULSE_SERVER are set before ALSA is touched, so default finds
  // no sound server.
  AlsaDevices::get();
  test::TempDir dir;
  // "default" has nothing behind it without a sound card or server; a name
  // ALSA does not know fails the same way everywhere.
  for (const std::string device : {"default", "quorl_missing"}) {
    StderrToFile err(dir / "stderr.txt");
    test::LogCapture log;
    auto capture = start_capture(1, executor(), {.device = device});
    ASSERT_TRUE(wait_closed(*capture.audio()));
    // Chunks arriving mean default works on this machine, and the check is skipped.
    if (!drain(*capture.audio()).empty()) {
      GTEST_SKIP() << "this machine has a working default input device";
    }
    const auto errors = errors_of(capture);
    ASSERT_EQ(errors.size(), 1u) << device;
    EXPECT_EQ(errors[0], "Audio capture failed: " + std::string(kNoInputDeviceText));
    EXPECT_TRUE(errors[0].starts_with("Audio capture failed: No input device available."));
    // is_no_input_device recognises this text, while a stream error with another text is not taken
    // for it.
    EXPECT_TRUE(is_no_input_device(errors[0]));
    EXPECT_EQ(errors[0].find("Windows"), std::string::npos);
    EXPECT_FALSE(is_no_input_device("Audio stream error: No such device"));

    bool reported = false;
    for (const auto& line : log.lines()) {
      // Log lines carry level and target, so this match shows the failure was logged at error
      // level.
      if (line.find("ERROR quorl] Audio capture failed: No input device available.") !=
          std::string::npos) {
        reported = true;
      }
    }
    EXPECT_TRUE(reported);
    EXPECT_TRUE(log.contains("Audio host: Alsa"));
    // The device never opened, so no "Using input device" line was logged.
    EXPECT_FALSE(log.contains("Using input device: " + device));
    // ALSA's own library messages must not reach descriptor 2 while the capture fails.
    EXPECT_EQ(err.text().find("ALSA lib"), std::string::npos) << err.text();
  }
}

TEST(SuppressStderr, DiscardsWhatIsWrittenWhileItLivesAndRestoresAfter) {
  test::TempDir dir;
  StderrToFile err(dir / "stderr.txt");
  write_stderr("before\n");
  {
    // make returns an optional guard; while it or an object it was moved into lives, descriptor 2
    // discards writes.
    auto guard = SuppressStderr::make();
    ASSERT_TRUE(guard.has_value());
    write_stderr("hidden\n");
    auto moved = std::move(*guard);
    write_stderr("still hidden\n");
  }
  write_stderr("after\n");
  // Only the writes made outside the guard's life reached the file.
  EXPECT_EQ(err.text(), "before\nafter\n");
}

TEST(SuppressStderr, GuardsOnManyThreadsNeverLoseStandardError) {
  test::TempDir dir;
  StderrToFile err(dir / "stderr.txt");
  std::vector<std::thread> threads;
  std::atomic<int> made{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        auto guard = SuppressStderr::make();
        if (guard) ++made;
        write_stderr("hidden\n");
      }
    });
  }
  for (auto& thread : threads) thread.join();
  // Every one of the 4 × 200 guards was made. Guards overlapped across threads, yet every hidden
  // line was discarded and descriptor 2 ended up pointing at the file again, since "end" is all
  // the file holds.
  EXPECT_EQ(made.load(), 800);
  write_stderr("end\n");
  EXPECT_EQ(err.text(), "end\n");
}

TEST(DeviceRule, PrefersFloatThenSixteenBitThenNamesWhatTheDeviceHas) {
  struct Case {
    std::vector<snd_pcm_format_t> offered;
    std::optional<snd_pcm_format_t> chosen;
    const char* name;
  };
  // FLOAT beats every other format and S16 beats the rest. Otherwise an offered format is still
  // chosen and named, even though only FLOAT and S16 count as accepted, and an empty list chooses
  // nothing.
  const std::vector<Case> cases{
      {{SND_PCM_FORMAT_U8, SND_PCM_FORMAT_S16, SND_PCM_FORMAT_FLOAT}, SND_PCM_FORMAT_FLOAT, "F32"},
      {{SND_PCM_FORMAT_U8, SND_PCM_FORMAT_S16, SND_PCM_FORMAT_S32}, SND_PCM_FORMAT_S16, "I16"},
      {{SND_PCM_FORMAT_U8}, SND_PCM_FORMAT_U8, "U8"},
      {{SND_PCM_FORMAT_S32, SND_PCM_FORMAT_FLOAT64}, SND_PCM_FORMAT_S32, "I32"},
      {{SND_PCM_FORMAT_FLOAT64}, SND_PCM_FORMAT_FLOAT64, "F64"},
      {{SND_PCM_FORMAT_S24_3LE}, SND_PCM_FORMAT_S24_3LE, "S24_3LE"},
      {{}, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    const auto chosen = device::choose_format(c.offered);
    EXPECT_EQ(chosen, c.chosen) << c.name;
    if (chosen) {
      // These names are the ones that appear in the "Device native config" log line.
      EXPECT_EQ(device::format_name(*chosen), c.name);
      EXPECT_EQ(device::is_accepted(*chosen),
                *chosen == SND_PCM_FORMAT_FLOAT || *chosen == SND_PCM_FORMAT_S16);
    }
  }
}

TEST(DeviceRule, PrefersTwoChannelsAndFortyEightKilohertzElseTheNearest) {
  // choose_channels gives 2 when the range holds it, else the nearer bound: 4 to 8 gives 4, and 1
  // to 1 gives 1.
  EXPECT_EQ(device::choose_channels(1, 32), 2);
  EXPECT_EQ(device::choose_channels(2, 2), 2);
  EXPECT_EQ(device::choose_channels(1, 1), 1);
  EXPECT_EQ(device::choose_channels(4, 8), 4);
  // choose_rate gives 48000 when it lies between the bounds, else the nearer bound: 8000 to 44100
  // gives 44100, and 96000 to 192000 gives 96000.
  EXPECT_EQ(device::choose_rate(1, 384000, true), 48000u);
  EXPECT_EQ(device::choose_rate(8000, 44100, false), 44100u);
  EXPECT_EQ(device::choose_rate(96000, 192000, false), 96000u);
  // A discrete set around 48000 (44100 and 96000): ALSA moves to the
  // nearest offered rate from there.
  EXPECT_EQ(device::choose_rate(44100, 96000, false), 48000u);
}

}  // namespace
}  // namespace quorl::audio::capture
