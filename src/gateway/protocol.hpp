#pragma once
// The speech gateway's wire messages as the client builds and reads them:
// the request messages with the fixed values this program sends, the texts
// the pages receive for gateway events and errors, and the rendering of a
// gRPC status into the text of a failed call.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <grpcpp/support/status.h>

#include "core/result.hpp"
#include "core/start_message.hpp"
#include "gateway.pb.h"

namespace quorl::gateway {

// The generated message types (protobuf package "gateway").
namespace pb = ::gateway;

}  // namespace quorl::gateway

namespace quorl::gateway::protocol {

// The full method path of the one call.
inline constexpr std::string_view kStreamingSpeechPath = "/gateway.SpeechGateway/StreamingSpeech";
// Larger received messages end the call.
inline constexpr int kMaxReceiveMessageBytes = 4 * 1024 * 1024;

using core::Location;
using core::StartMessage;

pb::AudioRequest start_request(const StartMessage& start);
pb::AudioRequest audio_chunk(std::string pcm, std::uint64_t sequence_number);
pb::AudioRequest stop_request();
pb::AudioRequest tool_result(std::string request_id, std::string result, std::string error);

// "SESSIONSTARTED", "LLMCOMPLETE", ...; numbers outside the table read as
// "UNSPECIFIED".
std::string_view event_type_text(int type);
// "AuthFailed", "RateLimited", ...; numbers outside the table read as
// "Unspecified".
std::string_view error_code_name(int code);
inline constexpr int kLlmComplete = pb::EVENT_TYPE_LLM_COMPLETE;

// What one received response asks the client to do.
struct ResponseEffect {
  std::optional<std::string> final_text;
  std::optional<std::string> raw_text;
  // The words heard in any transcript (its raw words where given), kept
  // for a call whose answer never comes.
  std::optional<std::string> heard;
  std::optional<std::string> event_name;
  std::optional<std::string> error_text;      // "Code: message", for the log
  std::optional<std::string> error_sentence;  // what the user reads of it
  bool llm_complete = false;
  bool final_ready = false;
};

// Tool requests and responses with no member set have no effect.
ResponseEffect effect_of(const pb::SpeechResponse& response);

// Reads one received message. Beyond what protobuf itself refuses
// (truncated input, lengths past the end, invalid UTF-8 in a text), a
// field whose number is known but whose wire type is not the declared one
// is an error too, at every level, instead of being kept aside as unknown.
Result<pb::SpeechResponse> decode_response(std::string_view bytes);
// The wire-type check alone, for messages protobuf has already parsed.
Status check_wire_types(const google::protobuf::Message& message);

// "code: 'The service is currently unavailable', message: \"...\"": the
// code's description, then the message in double quotes when there is one,
// then the source when one is given.
std::string render_status(const grpc::Status& status, std::string_view source = {});
std::string_view status_code_description(grpc::StatusCode code);

}  // namespace quorl::gateway::protocol
