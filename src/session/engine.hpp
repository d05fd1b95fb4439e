#pragma once
// The voice session engine: one session at a time, from the key press to the
// delivered text. The rest of the program uses this facade only; its rooms
// are the session lock with the generations and stops (lock.hpp), the
// streaming of one call (streaming.hpp), the delivery of the answer
// (delivery.hpp) with the typing (typing.hpp) and the response window
// (response_popup.hpp), and the hotkey action loop with the agent key's
// hold (hotkey_loop.cpp). The wand start (wand.hpp) is registered with it
// and reaches it only through the steps a start is made of (wand_steps.hpp).
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "core/json.hpp"
#include "core/result.hpp"
#include "hotkey/injection.hpp"
#include "session/delivery.hpp"
#include "session/hotkey_action.hpp"
#include "session/hotkey_loop.hpp"
#include "session/lock.hpp"
#include "session/popup.hpp"
#include "session/ports.hpp"
#include "session/response_popup.hpp"
#include "session/streaming.hpp"
#include "session/types.hpp"
#include "session/typing.hpp"
#include "session/wand_steps.hpp"

namespace quorl::session {

// The start message of a session from its kind, the language settings, the
// dictionary words and the location.
StartMessage build_start_message(const SessionMode& mode, const LanguageSettings& language,
                                 std::vector<std::string> dictionary_words, double latitude,
                                 double longitude);

class SessionEngine : public std::enable_shared_from_this<SessionEngine>, private WandSteps {
 public:
  // The engine's tasks run on `executor`, each on a strand of its own.
  static std::shared_ptr<SessionEngine> create(asio::any_io_executor executor, Ports ports,
                                               Timings timings = {});
  SessionEngine(const SessionEngine&) = delete;
  SessionEngine& operator=(const SessionEngine&) = delete;

  // --- read by the rest of the program (tray, portal toggles, start-up
  // bubble, key listener)
  bool recording() const { return lock_.held(); }
  bool injection_in_progress() const { return typing_.in_progress(); }
  // The flag the key listeners read on every key event; it lives as long as
  // the engine.
  const hotkey::Injection& injection() const { return typing_.injection(); }
  const Timings& timings() const { return timings_; }
  const asio::any_io_executor& executor() const override { return executor_; }
  // The most recently asked-for session (0: none yet).
  std::uint64_t latest_generation() const { return lock_.latest(); }

  // --- stop, language
  // A stop made for the given session: sent when it runs, remembered while
  // its start is pending, dropped when it has ended or never started.
  void stop_session_for(std::uint64_t generation, bool quiet = false);
  // Body of the command "stop_session" and of the stop actions: stops the
  // latest session.
  asio::awaitable<void> stop_session();
  // The tray's stop (stop_request_task): the same without log lines.
  void stop_request();
  // Body of the command "update_language_settings".
  void update_language_settings(std::string mode, std::string input_lang, std::string output_lang,
                                std::optional<std::string> dictation_mode);
  LanguageSettings language_settings() const;

  // --- starts (commands "start_session", "start_agent_session" and
  // "start_wand_session")
  asio::awaitable<Status> start_session();
  asio::awaitable<Status> start_agent_session();
  // The registered wand start; until one is registered, wand starts are
  // refused. It reaches the engine only through the steps a start is made
  // of (wand_steps.hpp); install_wand_start (wand.hpp) registers the real one.
  using WandStart = std::function<asio::awaitable<Status>(std::shared_ptr<WandSteps> steps,
                                                          std::uint64_t generation)>;
  void set_wand_start(WandStart start);
  asio::awaitable<Status> start_wand_session();

  // --- typing (commands "inject_text" and "response_popup_inject")
  asio::awaitable<void> inject_text(std::string text);
  asio::awaitable<void> response_popup_inject(std::string text);

  // --- the response popup and its commands ("close_response_popup",
  // "get_final_text", "stop_speaking")
  asio::awaitable<void> show_response_popup(SessionKind kind);
  asio::awaitable<void> close_response_popup();
  // The delivered text of the latest session, taken out.
  std::optional<std::string> get_final_text();
  // How the latest agent session ended, for a response window whose page
  // started listening only after the answer was sent: {"kind": "result" or
  // "error", "text": ...}, none while the session is still running.
  // Emptied when a session starts; read without taking it out, so a reload
  // of the page shows the answer again.
  std::optional<json::Ordered> get_agent_outcome() const;
  // Why the latest text could not be typed (the response window shows it
  // beside the text); nullopt when it was typed or not tried.
  std::optional<std::string> get_untyped_reason() const;
  asio::awaitable<void> stop_speaking();
  std::optional<popup::Rect> saved_popup_geometry() const;

  // --- the hotkey action loop (hotkey_loop.cpp): runs until the channel is
  // closed
  asio::awaitable<void> hotkey_action_loop(std::shared_ptr<ActionChannel> actions);
  void handle_action(HotkeyAction action);

 private:
  SessionEngine(asio::any_io_executor executor, Ports ports, Timings timings);

  // --- generations (see lock.hpp)
  // A new session is asked for: the generation its start and stops carry.
  std::uint64_t reserve_generation() { return lock_.reserve(); }
  // The start of that session was given up; a stop remembered for it is
  // dropped.
  void abandon(std::uint64_t generation) { lock_.abandon(generation); }
  // The starts of a session with the generation the hotkey loop reserved.
  asio::awaitable<Status> start_session(std::uint64_t generation);
  asio::awaitable<Status> start_agent_session(std::uint64_t generation);
  asio::awaitable<Status> start_wand_session(std::uint64_t generation);
  // Ends the session: releases the lock, resets the held keys (unless a
  // newer session was asked for meanwhile), hides the bubble and emits
  // "idle". Does nothing for a session that no longer holds the lock.
  void cleanup_session(const SessionTicket& ticket);
  void stop_speaking_sync();

  // --- the steps of a start, for the wand start (wand_steps.hpp)
  asio::awaitable<Result<SessionTicket>> acquire_session_lock(std::uint64_t generation) override;
  void discard_stale_stops(const SessionTicket& ticket) override;
  void start_focus_check(const SessionTicket& ticket, std::string log_prefix) override;
  std::optional<bool> terminal_hint(const SessionTicket& ticket) const override;
  void show_bubble_with_state(std::string_view word) override;
  Result<AudioChannels> start_capture(const SessionTicket& ticket) override;
  void spawn_session_with_audio(const SessionTicket& ticket, SessionMode mode,
                                std::optional<AudioChannels> audio) override;
  const std::shared_ptr<Selection>& selection() const override { return ports_.selection; }
  const std::shared_ptr<Screenshot>& screenshot() const override { return ports_.screenshot; }

  static asio::awaitable<void> action_loop(std::shared_ptr<SessionEngine> self,
                                           std::shared_ptr<ActionChannel> actions);
  static asio::awaitable<void> start_task(std::shared_ptr<SessionEngine> self,
                                          std::uint64_t generation, HotkeyAction action);
  static asio::awaitable<void> agent_hold_task(std::shared_ptr<SessionEngine> self,
                                               std::uint64_t hold_id,
                                               std::shared_ptr<Signal> cancel);
  static asio::awaitable<void> focus_check_task(std::shared_ptr<SessionEngine> self,
                                                SessionTicket ticket, std::string log_prefix);
  static asio::awaitable<void> session_task(std::shared_ptr<SessionEngine> self,
                                            SessionTicket ticket, SessionMode mode,
                                            std::optional<AudioChannels> audio);

  asio::awaitable<Result<streaming::Completion>> run_session(const SessionTicket& ticket,
                                                             const SessionMode& mode,
                                                             std::optional<AudioChannels> audio);
  // The capture's verdict (its failure, none when it works), with
  // "listening" said as soon as it works.
  asio::awaitable<std::optional<std::string>> hear_microphone(const AudioChannels& channels);
  // The fresh token, then the call to the gateway in effect.
  asio::awaitable<Result<std::unique_ptr<GatewayStream>>> open_call(bool agent_session);
  // A microphone that cannot be used: the user is told, and the session
  // waits for its stop with the error on screen. Ends with no text.
  asio::awaitable<Result<streaming::Completion>> microphone_failed(const SessionTicket& ticket,
                                                                   const std::string& error);
  asio::awaitable<Result<streaming::Completion>> stream_session(const SessionTicket& ticket,
                                                                const SessionMode& mode,
                                                                const AudioChannels& audio,
                                                                GatewayStream& stream);
  // The lock, then "connecting" and the bubble: the opening of a start.
  asio::awaitable<Result<SessionTicket>> open_session(std::uint64_t generation,
                                                      const char* log_line);
  // The bubble hidden and "idle": a session has let go of the lock.
  void announce_idle();

  void emit(std::string_view name, const json::Ordered& payload);
  void emit_state(std::string_view word);
  // A session's first state word with the bubble shown, ordered after a
  // failed session's late "idle".
  void announce(std::string_view word, bool show_first);
  // A failed session's end: "idle" and the bubble hidden after the error
  // has been on screen, unless another session holds the lock by then.
  static asio::awaitable<void> linger_task(std::shared_ptr<SessionEngine> self);
  void show_window(const std::string& label);
  void hide_window(const std::string& label);

  const asio::any_io_executor executor_;
  const Ports ports_;
  const Timings timings_;
  SessionLock lock_;
  Typing typing_;
  const std::shared_ptr<ResponsePopup> popup_;
  LatestResult latest_;
  Delivery delivery_;
  AgentHold agent_hold_;

  // Orders a failed session's late "idle" against the next session's first
  // state word.
  std::mutex bubble_order_;
  // Guards the two below, held only for a copy or a swap.
  mutable std::mutex mutex_;
  std::optional<LanguageSettings> language_;
  WandStart wand_start_;
};

}  // namespace quorl::session
