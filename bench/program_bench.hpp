#pragma once
// What the whole-program benches share: failing with the program's log,
// ending a program with its WebKit processes, and a press of the dictation
// key held until audio reaches the gateway.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "fake_gateway/fake_gateway.hpp"
#include "program.hpp"
#include "x11_support.hpp"

namespace quorl::bench {

constexpr std::uint8_t kRightControl = 105;  // the dictation key under X11

[[noreturn]] inline void fail(const std::string& what, const test::Program* program = nullptr) {
  std::fprintf(stderr, "bench: %s\n", what.c_str());
  if (program != nullptr) std::fprintf(stderr, "%s\n", program->log().c_str());
  std::exit(1);
}

inline void finish(std::unique_ptr<test::Program>& program) {
  program->stop();
  program.reset();
  test::Program::wait_for_orphans();
}

struct Press {
  std::chrono::steady_clock::time_point at;  // once the X server took it
  std::size_t call = 0;                      // the gateway's index of its call
};

// Presses the dictation key and returns once audio of its session has
// reached the gateway; the key stays down.
inline Press press_until_audio(hotkey::testing::XTestKeys& keys, const test::FakeGateway& gateway,
                               const test::Program& program) {
  using Kind = test::pb::AudioRequest::RequestCase;
  Press press;
  press.call = gateway.call_count();
  keys.press(kRightControl);
  press.at = std::chrono::steady_clock::now();
  if (!gateway.wait_until([&] {
        return gateway.call_count() > press.call &&
               gateway.call(press.call).count(Kind::kAudioChunk) > 0;
      })) {
    fail("no audio reached the gateway", &program);
  }
  return press;
}

}  // namespace quorl::bench
