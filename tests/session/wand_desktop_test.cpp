// A wand session on a real X server with the program's own modules: the
// selection read from a GTK window, the screen captured and encoded, the
// focus check over AT-SPI, the XTest typing, and a real gRPC call
// to the fake gateway. The microphone is a fake that numbers its chunks, so
// that every one of them can be accounted for; the shell's windows, the
// account and the user's files are fakes too.
#include <gtest/gtest.h>

#include <thread>

#include "app/gateway_port.hpp"
#include "app/session_wiring.hpp"
#include "atspi_probe.hpp"
#include "client.hpp"
#include "core/proc.hpp"
#include "fake_gateway/fake_gateway.hpp"
#include "fakes.hpp"
#include "gateway/client.hpp"
#include "inject/clipboard.hpp"
#include "jpeg_check.hpp"
#include "session/screen_context.hpp"
#include "session/wand.hpp"
#include "test_support.hpp"
#include "x11_support.hpp"

namespace quorl::session::test {
namespace {

namespace pb = quorl::test::pb;

// One connection for the whole test process, as the program has one.
gateway::client::Connection& connection() {
  static auto* made = new gateway::client::Connection(runtime::Runtime::global().executor());
  return *made;
}
using quorl::test::FakeGateway;
using quorl::test::Script;
namespace responses = quorl::test::responses;

constexpr std::uint8_t kAltRight = 108;  // the default wand key
const std::string kUsersClipboard = "the user's own clipboard \xE2\x80\x94 kept";
const std::string kRewritten = "Please fix this sentence.";

// xclip owns the selection once this returns.
void put_on(const std::string& selection, const std::string& bytes) {
  auto copied = selection == "primary" ? inject::clipboard::write_primary_selection(bytes, 10s)
                                       : inject::clipboard::write_clipboard(bytes, 10s);
  ASSERT_TRUE(copied) << copied.error().render();
}

std::string selection_now(const char* selection) {
  proc::Options options;
  options.capture_stdout = true;
  options.timeout = 10s;
  auto read = proc::run({"xclip", "-selection", selection, "-o"}, options);
  return read && read->success() ? read->out : "<unreadable>";
}

std::string clipboard_now() {
  return selection_now("clipboard");
}

std::string primary_now() {
  return selection_now("primary");
}

class WandOnX11 : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { app_ = quorl::test::GtkTestApp::start().release(); }
  static void TearDownTestSuite() {
    delete app_;
    app_ = nullptr;
  }

  void SetUp() override {
    ASSERT_TRUE(keys_.ok());
    put_on("clipboard", kUsersClipboard);
    gateway_.push_script(Script()
                             .wait_for_stop()
                             .send(responses::final_transcript(kRewritten, "fix the typo"))
                             .send(responses::event(pb::EVENT_TYPE_LLM_COMPLETE)));
    const std::string url = gateway_.url();
    rig_ = std::make_unique<Rig>(Timings{}, true, [url](Ports& p) {
      p.gateway = app::gateway_port(*p.events, connection());
      p.focus = app::focus_port();
      p.injector = app::injector_port();
      p.selection = app::selection_port();
      p.screenshot = app::screenshot_port();
      p.gateway_url = [url] { return url; };
    });
    install_wand_start(rig_->engine, {}, screen_);
  }
  void TearDown() override {
    keys_.release(kAltRight);
    rig_.reset();
  }

  // Holds the wand key for a wand session until its start message has
  // reached the gateway, then lets go; waits for the session's end. The
  // call as the gateway recorded it.
  quorl::test::RecordedCall run_session() {
    keys_.press(kAltRight);
    rig_->keys->press('W');
    const bool started = gateway_.wait_until([&] {
      return gateway_.call_count() == 1 &&
             gateway_.call(0).count(pb::AudioRequest::kStartRequest) == 1;
    });
    EXPECT_TRUE(started);
    captured_during_setup_ = rig_->capture->capture(1)->produced.load();
    std::this_thread::sleep_for(600ms);  // the instruction
    keys_.release(kAltRight);
    rig_->keys->release('W');
    EXPECT_TRUE(rig_->wait_idle(40s));
    EXPECT_TRUE(gateway_.wait_for_call_end(0));
    return gateway_.call(0);
  }

  static quorl::test::GtkTestApp* app_;
  quorl::test::ScopedEnv session_type_{"XDG_SESSION_TYPE", "x11"};
  hotkey::testing::XTestKeys keys_;
  FakeGateway gateway_;
  std::unique_ptr<Rig> rig_;
  // The user's screen-context choice.
  std::shared_ptr<ScreenContext> screen_ = std::make_shared<ScreenContext>();
  std::uint32_t captured_during_setup_ = 0;
};
quorl::test::GtkTestApp* WandOnX11::app_ = nullptr;

const pb::StartRequest& start_of(const quorl::test::RecordedCall& call) {
  return call.requests.front().message.start_request();
}

TEST_F(WandOnX11, TheSelectedTextAndTheScreenReachTheGatewayAndTheAnswerIsTyped) {
  quorl::test::LogCapture log;
  screen_->set(true);
  const std::string selected = "Plese fix thsi sentence \xE2\x82\xAC";
  app_->set_entry_text(selected);
  app_->focus("entry");
  ASSERT_TRUE(quorl::test::wait_for_focused_role("text"));
  app_->select_entry();

  const auto call = run_session();

  ASSERT_FALSE(call.requests.empty());
  ASSERT_TRUE(call.requests.front().message.has_start_request());
  const auto& start = start_of(call);
  EXPECT_EQ(start.context_text(), selected);
  EXPECT_TRUE(start.command_mode());
  EXPECT_EQ(start.mode_word(), "WAND");
  EXPECT_EQ(start.target_language(), "");

  // The 2560 x 1440 screen, fitted into 1920 x 1920.
  const std::string& jpeg = start.screenshot_jpeg();
  auto decoded = screenshot::test::decode(std::vector<std::uint8_t>(jpeg.begin(), jpeg.end()));
  ASSERT_TRUE(decoded.has_value()) << decoded.error();
  EXPECT_EQ(decoded->width, 1920u);
  EXPECT_EQ(decoded->height, 1080u);
  EXPECT_EQ(decoded->components, 3);
  EXPECT_LE(jpeg.size(), 512000u);
  EXPECT_TRUE(log.contains(fmt::format("Screenshot captured: {} bytes", jpeg.size())));

  // The microphone was open from the start: what it heard while the
  // selection and the screen were gathered reached the gateway first, every
  // chunk in order.
  EXPECT_GE(captured_during_setup_, 10u);
  std::vector<PcmChunk> chunks;
  for (const auto& r : call.requests) {
    if (!r.message.has_audio_chunk()) continue;
    const std::string& pcm = r.message.audio_chunk().pcm_data();
    chunks.emplace_back(pcm.begin(), pcm.end());
  }
  ASSERT_GE(chunks.size(), captured_during_setup_);
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    ASSERT_EQ(chunks[i].size(), 8u);
    ASSERT_EQ(chunk_seq(chunks[i]), i) << "chunk " << i << " lost or out of order";
  }
  EXPECT_EQ(call.count(pb::AudioRequest::kStopRequest), 1u);
  EXPECT_TRUE(rig_->events->payloads_of("gateway-error").empty());

  // The answer replaced the selection; the user's clipboard was not touched.
  std::string shown;
  for (int i = 0; i < 100 && shown != kRewritten; ++i) {
    std::this_thread::sleep_for(50ms);
    shown = app_->entry_text();
  }
  EXPECT_EQ(shown, kRewritten);
  EXPECT_EQ(rig_->events->payloads_of("result-text"), std::vector<std::string>{kRewritten});
  EXPECT_EQ(clipboard_now(), kUsersClipboard);
  EXPECT_TRUE(log.contains("Selection read from the focused element"));
}

TEST_F(WandOnX11, ASelectionLeftInAnotherWindowIsNeverSentNorRewritten) {
  quorl::test::LogCapture log;
  screen_->set(false);
  const std::string elsewhere = "words selected in another window";
  auto other = quorl::test::GtkTestApp::start();
  other->set_entry_text(elsewhere);
  other->select_entry();
  ASSERT_EQ(primary_now(), elsewhere);
  // Back to our window, its field empty: nothing is selected where the
  // user is now, but the other window still holds the primary selection.
  app_->set_entry_text("");
  app_->focus("entry");
  ASSERT_TRUE(quorl::test::wait_until([] {
    const auto focused = quorl::test::find_focused_object();
    return focused && focused->role == "text" && quorl::test::accessible_text(*focused) == "";
  })) << "our empty field never took the focus";
  ASSERT_EQ(primary_now(), elsewhere);

  const auto call = run_session();

  ASSERT_FALSE(call.requests.empty());
  EXPECT_EQ(start_of(call).context_text(), "");
  EXPECT_TRUE(log.contains("The focused element has no text selected"));
  EXPECT_TRUE(
      log.contains("Primary selection not used (it belongs to another window than the "
                   "focused one), copying the selection"));
  EXPECT_TRUE(quorl::test::wait_until([&] { return app_->entry_text() == kRewritten; }))
      << app_->entry_text();
  EXPECT_EQ(other->entry_text(), elsewhere);
  EXPECT_EQ(clipboard_now(), kUsersClipboard);
}

TEST_F(WandOnX11, WithoutAccessibilityThePrimarySelectionOfTheFocusedWindowIsUsed) {
  quorl::test::LogCapture log;
  screen_->set(false);
  const std::string selected = "selected where accessibility is off";
  // An application that the accessibility bus never sees.
  auto hidden = quorl::test::GtkTestApp::start({{"NO_AT_BRIDGE", "1"}, {"GTK_A11Y", "none"}});
  hidden->set_entry_text(selected);
  hidden->select_entry();
  ASSERT_EQ(primary_now(), selected);

  const auto call = run_session();

  ASSERT_FALSE(call.requests.empty());
  EXPECT_EQ(start_of(call).context_text(), selected);
  EXPECT_TRUE(log.contains("Selection read from the primary selection"));
  EXPECT_TRUE(quorl::test::wait_until([&] { return hidden->entry_text() == kRewritten; }))
      << hidden->entry_text();
  EXPECT_EQ(clipboard_now(), kUsersClipboard);
}

TEST_F(WandOnX11, ATerminalWithNothingSelectedIsSentNoCopyChord) {
  quorl::test::LogCapture log;
  screen_->set(false);
  app_->focus("terminal");
  ASSERT_TRUE(quorl::test::wait_for_focused_role("terminal"));
  const std::string before = app_->terminal_input();
  put_on("primary", "");  // no text selected anywhere

  const auto call = run_session();

  ASSERT_FALSE(call.requests.empty());
  const auto& start = start_of(call);
  EXPECT_EQ(start.context_text(), "");
  EXPECT_TRUE(start.command_mode());
  EXPECT_EQ(start.screenshot_jpeg(), "");  // the screen context is off
  EXPECT_TRUE(log.contains("The focused terminal has no selection: nothing to copy"));

  // Nothing but the typed answer reached the program in the terminal: no
  // Ctrl+C, and no ESC Ctrl+C from a chord pressed with Alt held.
  std::string input;
  for (int i = 0; i < 100 && input.size() < before.size() + kRewritten.size(); ++i) {
    std::this_thread::sleep_for(50ms);
    input = app_->terminal_input();
  }
  const std::string sent = input.substr(before.size());
  EXPECT_EQ(sent.find('\x03'), std::string::npos);
  EXPECT_EQ(sent.find('\x1b'), std::string::npos);
  EXPECT_EQ(sent, kRewritten);
  EXPECT_EQ(clipboard_now(), kUsersClipboard);
}

}  // namespace
}  // namespace quorl::session::test
