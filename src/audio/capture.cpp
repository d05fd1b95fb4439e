#include "audio/capture.hpp"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <span>
#include <system_error>
#include <utility>
#include <vector>

#include "audio/convert.hpp"
#include "audio/device.hpp"
#include "audio/stderr_guard.hpp"
#include "core/c_ptr.hpp"
#include "core/log.hpp"
#include "core/result.hpp"

namespace quorl::audio::capture {

namespace {
constexpr const char* kTarget = "quorl::audio::capture";
}  // namespace

// What a capture's thread and its stop token share. The stop flag is
// changed and the audio chunks are sent under one lock, so that no chunk can
// follow a stop that has returned. The eventfd wakes the reader at once.
class StopState {
 public:
  explicit StopState(std::uint64_t generation)
      : generation_(generation), wake_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

  std::uint64_t generation() const { return generation_; }
  bool stop_requested() const { return stop_.load(); }
  // -1 when no eventfd could be made: the reader then notices a stop at its
  // next poll time-out instead.
  int wake_fd() const { return wake_fd_.get(); }

  void request_stop() {
    {
      std::lock_guard lock(send_mutex_);
      stop_.store(true);
    }
    if (wake_fd_) {
      const std::uint64_t one = 1;
      [[maybe_unused]] const auto written = ::write(wake_fd_.get(), &one, sizeof one);
    }
  }

  // Sends unless a stop was requested.
  void send_chunk(ChunkChannel& channel, std::string chunk) {
    std::lock_guard lock(send_mutex_);
    if (stop_.load()) return;
    channel.send(std::move(chunk));
  }

 private:
  const std::uint64_t generation_;
  std::atomic<bool> stop_{false};
  std::mutex send_mutex_;
  const UniqueFd wake_fd_;
};

std::uint64_t StopToken::generation() const {
  return state_ ? state_->generation() : 0;
}

bool StopToken::stop_requested() const {
  return state_ && state_->stop_requested();
}

bool StopToken::request_stop(std::uint64_t generation) const {
  if (!state_ || state_->generation() != generation) return false;
  state_->request_stop();
  return true;
}

bool is_no_input_device(std::string_view error_text) {
  return error_text.find("No input device") != std::string_view::npos;
}

namespace {

// A bracketed list of quoted names, as the device list is logged.
std::string quoted_list(const std::vector<std::string>& names) {
  std::string out = "[";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += '"';
    for (char c : names[i]) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    out += '"';
  }
  return out + "]";
}

// The data callback: one period of interleaved samples.
template <class Sample>
void on_audio_data(StopState& state, ChunkChannel& audio, std::span<const Sample> buffer,
                   std::uint16_t channels, std::uint32_t rate) {
  if (state.stop_requested()) return;
  std::string chunk;
  if constexpr (std::is_same_v<Sample, float>) {
    chunk = convert_to_16khz_mono_f32(buffer, channels, rate);
  } else {
    chunk = convert_to_16khz_mono_i16(buffer, channels, rate);
  }
  if (chunk.empty()) return;
  state.send_chunk(audio, std::move(chunk));
}

// The error callback: the stream broke.
void on_stream_error(ErrorChannel& errors, std::string_view reason) {
  const std::string text = fmt::format("Audio stream error: {}", reason);
  QLOG_ERROR(kTarget, "{}", text);
  errors.send(text);
}

// Overruns (the reader fell behind) and suspends lose a little audio but
// leave the stream usable; everything else has broken it. Returns 0 when
// the stream runs again, else the error that ended it. (snd_pcm_recover
// would do the same but prints to standard error when it fails.)
int restart(snd_pcm_t* pcm, int error) {
  if (error == -ESTRPIPE) {
    QLOG_WARN(kTarget, "Audio device was suspended; resuming the stream");
    int resumed = -EAGAIN;
    for (int tries = 0; tries < 100 && resumed == -EAGAIN; ++tries) {
      resumed = snd_pcm_resume(pcm);
      if (resumed == -EAGAIN) ::poll(nullptr, 0, 10);
    }
    if (resumed == 0) return 0;
  } else if (error == -EPIPE) {
    QLOG_WARN(kTarget, "Audio input overrun, some audio was lost; restarting the stream");
  } else {
    return error;
  }
  if (const int err = snd_pcm_prepare(pcm); err < 0) return err;
  if (const int err = snd_pcm_start(pcm); err < 0) return err;
  return 0;
}

// Waits on the device (and the stop's eventfd), gathers whole chunks and
// hands each to the data callback, until a stop is requested. The first
// chunk is one period, so that the session's first audio comes as soon as
// the device has any; the later ones are `later_frames` long, and the
// device wakes the reader only once one is there.
template <class Sample>
void read_until_stopped(snd_pcm_t* pcm, StopState& state, const AudioChannels& channels,
                        const device::Config& config, std::size_t period_frames,
                        std::size_t later_frames) {
  const std::size_t width = config.channels;
  std::vector<Sample> buffer(later_frames * width);
  std::size_t chunk_frames = period_frames;
  std::size_t filled = 0;

  const int count = std::max(snd_pcm_poll_descriptors_count(pcm), 0);
  std::vector<pollfd> fds(static_cast<std::size_t>(count) + 1);
  const int device_fds = std::max(snd_pcm_poll_descriptors(pcm, fds.data(), count), 0);
  fds[device_fds] = pollfd{state.wake_fd(), POLLIN, 0};
  const auto nfds = static_cast<nfds_t>(device_fds + 1);
  pollfd* wake = &fds[device_fds];

  bool broken = false;
  bool waited = false;
  while (!state.stop_requested()) {
    if (broken) {
      // Nothing more to read; keep the device until the session stops us.
      ::poll(wake, 1, 1000);
      continue;
    }
    if (chunk_frames == later_frames && filled == 0 && !waited) {
      // ALSA's Pulse plug-in makes the device ready with every period,
      // whatever it was asked: wait out most of the chunk on the stop alone,
      // once a chunk, then for what is still missing on the device.
      waited = true;
      const snd_pcm_sframes_t there = snd_pcm_avail_update(pcm);
      if (there >= 0 && static_cast<std::size_t>(there) < chunk_frames) {
        const auto missing = chunk_frames - static_cast<std::size_t>(there);
        ::poll(wake, 1, static_cast<int>(missing * 1000 / config.rate));
        continue;
      }
    }
    const int ready = ::poll(fds.data(), nfds, 100);
    if (ready < 0) {
      if (errno == EINTR) continue;
      on_stream_error(*channels.error_rx, std::strerror(errno));
      broken = true;
      continue;
    }
    if (ready == 0 || wake->revents != 0) continue;

    unsigned short revents = 0;
    snd_pcm_poll_descriptors_revents(pcm, fds.data(), static_cast<unsigned>(device_fds), &revents);
    bool got_any = false;
    while (!state.stop_requested()) {
      const snd_pcm_sframes_t got =
          snd_pcm_readi(pcm, buffer.data() + filled * width, chunk_frames - filled);
      if (got == -EAGAIN || got == 0) break;
      if (got < 0) {
        filled = 0;
        if (const int err = restart(pcm, static_cast<int>(got)); err < 0) {
          on_stream_error(*channels.error_rx, snd_strerror(err));
          broken = true;
        }
        break;
      }
      got_any = true;
      filled += static_cast<std::size_t>(got);
      if (filled == chunk_frames) {
        on_audio_data<Sample>(state, *channels.audio_rx,
                              std::span<const Sample>(buffer).first(chunk_frames * width),
                              config.channels, config.rate);
        filled = 0;
        waited = false;
        if (chunk_frames != later_frames) {
          chunk_frames = later_frames;
          // A device that keeps waking every period still fills whole chunks.
          if (auto woken = device::ready_after(pcm, later_frames); !woken) {
            QLOG_DEBUG(kTarget, "The device wakes the reader every period: {}", woken.error());
          }
        }
      }
    }
    // An error flag with nothing to read: do not spin on it.
    if (!got_any && (revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) ::poll(wake, 1, 10);
  }
}

// The device list, as the log shows it. ALSA and its plugins write their
// own diagnostics to standard error while they read their configuration and
// open devices.
void log_input_devices() {
  std::vector<std::string> inputs;
  {
    const auto quiet = SuppressStderr::make();
    inputs = device::list_input_devices();
  }
  QLOG_INFO(kTarget, "Audio host: {}", device::kHostName);
  if (!inputs.empty()) {
    QLOG_INFO(kTarget, "Available input devices: {}", quoted_list(inputs));
  } else {
    QLOG_WARN(kTarget, "No input devices found by audio host");
  }
}

Status run_capture(StopState& state, const AudioChannels& channels, const Options& options) {
  if (state.stop_requested()) return {};
  QLOG_DEBUG(kTarget, "Opening input device {} for session {}", options.device, state.generation());

  // The device is opened and started first, and listed while it fills its
  // first period: reading the whole device list takes a good part of a
  // period, which the session's first audio need not wait for. The log
  // tells it all in the usual order.
  Result<device::Pcm> pcm = fail("not opened");
  {
    const auto quiet = SuppressStderr::make();
    pcm = device::open_capture(options.device);
  }
  if (!pcm) {
    log_input_devices();
    QLOG_WARN(kTarget, "Cannot open input device {}: {}", options.device, pcm.error());
    return fail(std::string(kNoInputDeviceText));
  }

  const auto config = device::default_config(pcm->get());
  std::string format;
  Result<std::size_t> installed = fail("not configured");
  // At 48000 Hz and 44100 Hz a chunk gives a whole number of 16 kHz
  // samples. The buffer holds four of the later chunks: room enough that a
  // busy machine does not overrun the device between two reads.
  std::size_t period_frames = 0;
  std::size_t later_frames = 0;
  if (config) {
    format = device::format_name(config->format);
    period_frames = std::max<std::size_t>(config->rate * kPeriodMs / 1000, 1);
    later_frames = std::max<std::size_t>(config->rate * kChunkMs / 1000, 1);
    if (device::is_accepted(config->format)) {
      installed = device::configure_and_start(pcm->get(), *config, period_frames,
                                              4 * later_frames / period_frames);
    }
  }

  log_input_devices();
  QLOG_INFO(kTarget, "Using input device: {}", options.device);
  if (!config) return fail(config.error());
  QLOG_INFO(kTarget, "Device native config: {}Hz, {} ch, format {}", config->rate, config->channels,
            format);
  if (!device::is_accepted(config->format)) return fail("Unsupported sample format: {}", format);
  if (!installed) return fail(installed.error());
  QLOG_DEBUG(kTarget, "Device period {} frames, reading {} frames, then {} per buffer", *installed,
             period_frames, later_frames);
  QLOG_INFO(kTarget, "Audio capture started (resampling {}Hz {}ch → 16kHz mono)", config->rate,
            config->channels);

  if (config->format == SND_PCM_FORMAT_FLOAT) {
    read_until_stopped<float>(pcm->get(), state, channels, *config, period_frames, later_frames);
  } else {
    read_until_stopped<std::int16_t>(pcm->get(), state, channels, *config, period_frames,
                                     later_frames);
  }

  QLOG_INFO(kTarget, "Audio capture stopped");
  pcm->reset();
  QLOG_DEBUG(kTarget, "Input device closed for session {}", state.generation());
  return {};
}

void report_failure(const AudioChannels& channels, const std::string& reason) {
  const std::string text = fmt::format("Audio capture failed: {}", reason);
  QLOG_ERROR("quorl", "{}", text);
  channels.error_rx->send(text);
}

void close_channels(const AudioChannels& channels) {
  channels.audio_rx->close();
  channels.error_rx->close();
}

void capture_thread(const std::shared_ptr<StopState>& state, const AudioChannels& channels,
                    const Options& options) {
  // Named, so that what the capture costs shows apart in top and /proc; the
  // sound server's client thread, started from here, names itself.
  pthread_setname_np(pthread_self(), "audio-capture");
  Status result;
  try {
    result = run_capture(*state, channels, options);
  } catch (const std::exception& e) {
    result = fail(e.what());
  } catch (...) {
    result = fail("unknown error");
  }
  if (!result) report_failure(channels, result.error());
  close_channels(channels);
}

}  // namespace

Capture::~Capture() {
  join();
}

Capture& Capture::operator=(Capture&& other) noexcept {
  if (this != &other) {
    join();
    token_ = std::move(other.token_);
    channels_ = std::move(other.channels_);
    thread_ = std::move(other.thread_);
  }
  return *this;
}

void Capture::stop() {
  if (token_.state_) token_.state_->request_stop();
}

void Capture::join() {
  stop();
  if (thread_.joinable()) thread_.join();
}

Capture start_capture(std::uint64_t generation, asio::any_io_executor executor, Options options) {
  Capture capture;
  auto state = std::make_shared<StopState>(generation);
  capture.token_ = StopToken(state);
  capture.channels_ = {std::make_shared<ChunkChannel>(executor),
                       std::make_shared<ErrorChannel>(executor)};
  try {
    capture.thread_ =
        std::thread([state, channels = capture.channels_, options = std::move(options)] {
          capture_thread(state, channels, options);
        });
  } catch (const std::system_error& e) {
    report_failure(capture.channels_, e.what());
    close_channels(capture.channels_);
  }
  return capture;
}

}  // namespace quorl::audio::capture
