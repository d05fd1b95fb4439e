#pragma once
// What the whole-program benches share: failing with the program's log,
// ending a program with its WebKit processes, and a press of the dictation
// key held until audio reaches the gateway.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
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

// The snippets file of `count` snippets, as the program writes it (none:
// no file); no answer of the benches holds one of their titles.
inline void write_snippets(const std::filesystem::path& data_dir, int count) {
  if (count <= 0) return;
  std::filesystem::create_directories(data_dir);
  std::string out = "[";
  for (int i = 0; i < count; ++i) {
    const std::string id = std::to_string(1700000000000LL + count - i);
    const std::string n = std::to_string(i);
    if (i > 0) out += ",";
    out += R"({"id":")" + id + R"(","title":"my phrase )" + n +
           R"(","content":"the text that phrase number )" + n +
           R"( stands for, a sentence or two long, as snippets are","created_at":)" + id +
           R"(,"updated_at":)" + id + "}";
  }
  out += "]";
  test::write_file(data_dir / "snippets.json", out);
}

}  // namespace quorl::bench
