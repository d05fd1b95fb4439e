#pragma once
// What a session puts into the gateway's start message, one record from the
// session that builds it to the gateway client that sends it. The message's
// other fields are fixed (audio format 16 kHz mono 16-bit, the constant
// flags).
#include <string>
#include <vector>

namespace quorl::core {

struct Location {
  double latitude = 0.0;
  double longitude = 0.0;

  bool operator==(const Location&) const = default;
};

struct StartMessage {
  std::string language_code = "en-US";
  // "AGENT", "WAND" or the dictation style.
  std::string mode_word = "CHAT";
  // Empty unless a dictation or an agent request is translated.
  std::string target_language;
  // Wand sessions: the selected text and the screenshot, its JPEG bytes in
  // the message's own bytes type.
  std::string context_text;
  std::string screenshot_jpeg;
  std::vector<std::string> dictionary_words;
  Location location;
  bool first_start_flag = true;
  bool false_start_flag = false;
  bool command_mode = false;

  bool operator==(const StartMessage&) const = default;
};

}  // namespace quorl::core
