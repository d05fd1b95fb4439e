/*
 * Checks the gateway protocol layer against fixed expectations. Request builders must serialize to
 * exact golden hex strings, and crafted byte strings must decode or fail as protobuf parsing rules
 * require. Event and error codes must map to their table texts, and gRPC statuses must render to
 * fixed sentences. Built SpeechResponse sequences then go through client::handle_response, with a
 * fresh ResponseState and EventRecorder for each case. The stored texts, the emitted events and
 * the completion flag are compared afterwards.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gateway/client.hpp"
#include "gateway/protocol.hpp"
#include "test_support.hpp"

namespace quorl::gateway {
namespace {

// Writes each byte as two lowercase hex digits, with single spaces between bytes, so bytes 0x12
// 0x05 become "12 05". Empty input gives an empty string. The unsigned cast keeps bytes above 0x7f
// from giving a negative shift result and index.
std::string hex(const std::string& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (const char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    if (!out.empty()) out += ' ';
    out += kDigits[b >> 4];
    out += kDigits[b & 0x0F];
  }
  return out;
}

// Reverses hex for lowercase digits only. Any other character is skipped, so spaces and uppercase
// letters vanish, and "1 2" gives the single byte 0x12. A trailing unpaired digit is dropped,
// because high never meets its second digit.
std::string unhex(std::string_view text) {
  std::string out;
  int high = -1;
  for (const char c : text) {
    int v = -1;
    if (c >= '0' && c <= '9') v = c - '0';
    if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
    if (v < 0) continue;
    if (high < 0) {
      high = v;
    } else {
      // High nibble times 16 plus the low nibble stays within 0..255; for example, "ff" gives 255.
      out += static_cast<char>(high * 16 + v);
      high = -1;
    }
  }
  return out;
}

// The default dictation start message, as checked against the gateway.
constexpr std::string_view kDefaultStart =
    "12 05 65 6e 2d 55 53 1a 07 08 01 10 80 7d 18 01 20 01 28 01 32 04 43 48 41 54 80 01 01";

// Each builder's output is serialized and compared as spaced hex, so any change in field numbers,
// field order or which defaults are written shows up as a byte difference. The case name is
// streamed to identify the failing builder.
TEST(GatewayWire, RequestsEncodeToTheirGoldenBytes) {
  struct Case {
    const char* name;
    pb::AudioRequest request;
    std::string expected;
  };
  // Sets several optional fields at once, including an empty dictionary word, so the golden bytes
  // pin how each one is carried.
  protocol::StartMessage wand;
  wand.mode_word = "WAND";
  wand.context_text = "sel";
  wand.command_mode = true;
  wand.screenshot_jpeg = std::string("\xff\xd8", 2);
  wand.dictionary_words = {"a", ""};
  protocol::StartMessage agent;
  agent.language_code = "de-DE";
  agent.mode_word = "AGENT";
  agent.target_language = "de";
  protocol::StartMessage located;
  located.location = {1.5, -2.0};

  // The default body is written once in kDefaultStart and reused here, so only its two leading
  // bytes are spelled out in the expected string.
  const std::string start_body = unhex(kDefaultStart);
  const std::vector<Case> cases = {
      {"default start", protocol::start_request({}), "0a 1d " + hex(start_body)},
      {"wand start", protocol::start_request(wand),
       "0a 2d 12 05 65 6e 2d 55 53 1a 07 08 01 10 80 7d 18 01 20 01 28 01 32 04 57 41 4e 44 "
       "4a 03 73 65 6c 50 01 5a 02 ff d8 72 01 61 72 00 80 01 01"},
      {"agent start with a target language", protocol::start_request(agent),
       "0a 22 12 05 64 65 2d 44 45 1a 07 08 01 10 80 7d 18 01 20 01 28 01 32 05 41 47 45 4e 54 "
       "3a 02 64 65 80 01 01"},
      {"start with a location", protocol::start_request(located),
       "0a 2f 12 05 65 6e 2d 55 53 1a 07 08 01 10 80 7d 18 01 20 01 28 01 32 04 43 48 41 54 "
       "61 00 00 00 00 00 00 f8 3f 69 00 00 00 00 00 00 00 c0 80 01 01"},
      {"first audio chunk", protocol::audio_chunk(std::string("\x01\x02", 2), 0),
       "12 04 0a 02 01 02"},
      {"second audio chunk", protocol::audio_chunk(std::string("\x01\x02", 2), 1),
       "12 06 0a 02 01 02 10 01"},
      {"stop", protocol::stop_request(), "1a 00"},
      {"tool success", protocol::tool_result("t1", "ok", ""), "2a 08 0a 02 74 31 12 02 6f 6b"},
      {"tool failure", protocol::tool_result("t1", "", "bad"), "2a 09 0a 02 74 31 1a 03 62 61 64"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hex(c.request.SerializeAsString()), c.expected) << c.name;
  }
}

// Each case feeds raw bytes to decode_response. ok says whether a value must come back, and member
// says which oneof case it must hold, defaulting to none.
TEST(GatewayWire, DecodingFollowsTheProtocolRules) {
  struct Case {
    const char* name;
    std::string bytes;
    bool ok;
    pb::SpeechResponse::ResponseCase member = pb::SpeechResponse::RESPONSE_NOT_SET;
  };
  const std::vector<Case> cases = {
      {"empty message", "", true},
      {"unknown field only", unhex("30 01"), true},
      {"unknown field inside a member", unhex("0a 02 58 01"), true,
       pb::SpeechResponse::kTranscript},
      {"last oneof member wins", unhex("0a 02 08 01 12 02 08 09"), true,
       pb::SpeechResponse::kEvent},
      {"unknown enumeration value", unhex("12 02 08 0c"), true, pb::SpeechResponse::kEvent},
      {"negative enumeration value", unhex("12 0b 08 ff ff ff ff ff ff ff ff ff 01"), true,
       pb::SpeechResponse::kEvent},
      {"truncated member", unhex("0a 05 08 01"), false},
      {"truncated varint", unhex("12 02 08 ff"), false},
      {"invalid UTF-8 text", unhex("0a 03 12 01 ff"), false},
      {"wrong wire type at the top", unhex("08 01"), false},
      {"wrong wire type inside a member", unhex("0a 02 10 01"), false},
      {"length-delimited bool", unhex("0a 03 0a 01 01"), false},
  };
  for (const auto& c : cases) {
    auto decoded = protocol::decode_response(c.bytes);
    // has_value is compared for every case, including the ones expected to fail.
    EXPECT_EQ(decoded.has_value(), c.ok) << c.name;
    if (decoded) {
      EXPECT_EQ(decoded->response_case(), c.member) << c.name;
    }
  }

  // Two occurrences of the same member are merged field by field.
  auto merged = protocol::decode_response(unhex("0a 02 08 01 0a 02 38 01"));
  // ASSERT instead of EXPECT, so the dereferences below never run on an empty result.
  ASSERT_TRUE(merged);
  EXPECT_TRUE(merged->transcript().is_final());
  EXPECT_TRUE(merged->transcript().is_processed());
}

// Codes above each table and negative codes are both checked, pinning the fallback text at both
// ends.
TEST(GatewayWire, EventAndErrorTextsComeFromTheTables) {
  EXPECT_EQ(protocol::event_type_text(1), "SESSIONSTARTED");
  EXPECT_EQ(protocol::event_type_text(4), "ENDPOINTSTART");
  EXPECT_EQ(protocol::event_type_text(8), "LLMPROCESSING");
  EXPECT_EQ(protocol::event_type_text(9), "LLMCOMPLETE");
  EXPECT_EQ(protocol::event_type_text(10), "UNSPECIFIED");
  EXPECT_EQ(protocol::event_type_text(-3), "UNSPECIFIED");
  EXPECT_EQ(protocol::error_code_name(3), "UpstreamUnavailable");
  EXPECT_EQ(protocol::error_code_name(6), "InternalError");
  EXPECT_EQ(protocol::error_code_name(7), "Unspecified");
  EXPECT_EQ(protocol::error_code_name(-1), "Unspecified");
}

// The expected strings show that an empty status message drops the message part entirely, and that
// the optional second argument is appended as the source.
TEST(GatewayWire, StatusRendering) {
  EXPECT_EQ(protocol::render_status(grpc::Status(grpc::StatusCode::UNAVAILABLE, "no route")),
            "code: 'The service is currently unavailable', message: \"no route\"");
  EXPECT_EQ(protocol::render_status(grpc::Status(grpc::StatusCode::UNKNOWN, "")),
            "code: 'Unknown error'");
  EXPECT_EQ(protocol::render_status(grpc::Status(grpc::StatusCode::UNAUTHENTICATED, "x"), "tls"),
            "code: 'The request does not have valid authentication credentials', message: "
            "\"x\", source: tls");
}

// Raw text defaults to empty. The cases below show that an empty raw text leaves the stored
// raw_text as it was.
pb::SpeechResponse transcript(std::string text, bool is_final, bool is_processed,
                              std::string raw = "") {
  pb::SpeechResponse r;
  r.mutable_transcript()->set_text(std::move(text));
  r.mutable_transcript()->set_is_final(is_final);
  r.mutable_transcript()->set_is_processed(is_processed);
  r.mutable_transcript()->set_raw_text(std::move(raw));
  return r;
}

pb::SpeechResponse chunk(std::string text, bool is_final, std::string full, std::string raw = "") {
  pb::SpeechResponse r;
  r.mutable_llm_chunk()->set_text(std::move(text));
  r.mutable_llm_chunk()->set_is_final(is_final);
  r.mutable_llm_chunk()->set_full_text(std::move(full));
  r.mutable_llm_chunk()->set_raw_text(std::move(raw));
  return r;
}

// The int is cast to the enum, so unnamed values such as 12 can be sent.
pb::SpeechResponse event(int type) {
  pb::SpeechResponse r;
  r.mutable_event()->set_type(static_cast<pb::EventType>(type));
  return r;
}

// Cast the same way, so an unlisted code such as 9 reaches the handler.
pb::SpeechResponse error(int code, std::string message) {
  pb::SpeechResponse r;
  r.mutable_error()->set_code(static_cast<pb::ErrorCode>(code));
  r.mutable_error()->set_message(std::move(message));
  return r;
}

// The defaulted == lets whole vectors of recorded events be compared in one EXPECT_EQ.
struct Emitted {
  std::string name;
  std::string payload;
  bool operator==(const Emitted&) const = default;
};

// As tabled: final_text follows the latest finished text, but only the first transcript with both
// flags set emits final-text. A final model chunk replaces final_text with its full text and emits
// nothing. Unnamed events and unknown errors still emit, using fallback texts.
TEST(GatewayResponses, SequencesOfResponsesStoreAndEmitAsTabled) {
  struct Case {
    const char* name;
    std::vector<pb::SpeechResponse> responses;
    std::optional<std::string> final_text;
    std::optional<std::string> raw_text;
    std::vector<Emitted> events;
    bool completes = false;
  };
  const std::vector<Case> cases = {
      {"a final needs both flags",
       {transcript("hi", true, false), transcript("hi", true, true)},
       "hi",
       std::nullopt,
       {{"final-text", "hi"}}},
      {"later finals overwrite, the pages hear the first",
       {transcript("a", true, true, "ra"), transcript("b", true, true)},
       "b",
       "ra",
       {{"final-text", "a"}}},
      {"the model's full text replaces the transcript, the raw text stays",
       {transcript("t", true, true, "r"), chunk("y", true, "x")},
       "x",
       "r",
       {{"final-text", "t"}}},
      {"non-final chunks and partial transcripts do nothing",
       {chunk("y", false, "x", "r"), transcript("p", false, true)},
       std::nullopt,
       std::nullopt,
       {}},
      {"events are named in capitals, only LLMCOMPLETE completes",
       {event(8), event(12), event(9)},
       std::nullopt,
       std::nullopt,
       {{"gateway-event", "LLMPROCESSING"},
        {"gateway-event", "UNSPECIFIED"},
        {"gateway-event", "LLMCOMPLETE"}},
       true},
      {"the user reads a sentence for the error's code, never the service's text",
       {error(1, "bad token"), error(2, "slow down"), error(9, "x")},
       std::nullopt,
       std::nullopt,
       {{"gateway-error", "Your sign-in has expired. Sign in to Quorl again."},
        {"gateway-error", "You have reached Quorl's limit for now. Try again in a little while."},
        {"gateway-error", "Quorl's service had a problem with this recording. Please try again."}}},
  };
  for (const auto& c : cases) {
    test::EventRecorder recorder;
    client::ResponseState state;
    bool completed = false;
    // handle_response stays on the left of ||, so it runs for every response even after one has
    // completed. Once any call returns true, completed stays true.
    for (const auto& r : c.responses)
      completed = client::handle_response(r, recorder, state) || completed;
    EXPECT_EQ(state.final_text, c.final_text) << c.name;
    EXPECT_EQ(state.raw_text, c.raw_text) << c.name;
    EXPECT_EQ(completed, c.completes) << c.name;
    std::vector<Emitted> events;
    // Each payload is read back as a string, so events compare as name and text pairs.
    for (const auto& [name, payload] : recorder.events()) {
      events.push_back({name, payload.get<std::string>()});
    }
    EXPECT_EQ(events, c.events) << c.name;
  }
}

// The words heard are kept from every transcript, partial or final, and
// the raw words where the gateway sent them: what a session whose answer
// never comes keeps in the history.
TEST(GatewayResponses, TheWordsHeardFollowTheLatestTranscript) {
  // The cases show that the raw text wins over the text when both are present, and that an empty
  // transcript leaves heard unchanged.
  struct Case {
    const char* name;
    std::vector<pb::SpeechResponse> responses;
    std::optional<std::string> heard;
  };
  const std::vector<Case> cases = {
      {"nothing but events", {event(8)}, std::nullopt},
      {"a partial transcript", {transcript("send the", false, false)}, "send the"},
      {"the latest wins, raw words first",
       {transcript("send the", false, false),
        transcript("Send the report.", true, true, "send the report")},
       "send the report"},
      {"an empty transcript keeps what was heard",
       {transcript("send", false, false), transcript("", false, false)},
       "send"},
  };
  for (const auto& c : cases) {
    test::EventRecorder recorder;
    client::ResponseState state;
    // The completion result is ignored here, because only heard is checked.
    for (const auto& r : c.responses) client::handle_response(r, recorder, state);
    EXPECT_EQ(state.heard, c.heard) << c.name;
  }
}

}  // namespace
}  // namespace quorl::gateway
