/*
 * Builds the AudioRequest messages the client sends (start, audio chunks, stop, tool results) and
 * reads the SpeechResponse messages that come back. decode_response parses the bytes and rejects a
 * message whose unknown fields reuse a declared field number. effect_of then turns a response into
 * a ResponseEffect: heard words, final text, an event name or error texts. The code and status
 * lookups map out-of-range numbers to their first entry. render_status formats a gRPC status with
 * its description, message and source.
 */
#include "gateway/protocol.hpp"

#include <array>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/reflection.h>
#include <google/protobuf/unknown_field_set.h>

namespace quorl::gateway::protocol {
namespace {

// Indexed by the event's number in event_type_text; any number outside 0..9 reads as
// "UNSPECIFIED".
constexpr std::array<std::string_view, 10> kEventTypeTexts = {
    "UNSPECIFIED", "SESSIONSTARTED", "RECONNECTING", "ROTATING",      "ENDPOINTSTART",
    "ENDPOINTEND", "WARNING",        "SESSIONENDED", "LLMPROCESSING", "LLMCOMPLETE",
};

// Indexed by error code, in the same order as kErrorSentences. Codes 0 and 6 share one user
// sentence there.
constexpr std::array<std::string_view, 7> kErrorCodeNames = {
    "Unspecified",    "AuthFailed",     "RateLimited",   "UpstreamUnavailable",
    "BadAudioFormat", "SessionTimeout", "InternalError",
};

// What the user reads of a gateway error, by its code: their situation,
// never the service's own text.
constexpr std::array<std::string_view, 7> kErrorSentences = {
    "Quorl's service had a problem with this recording. Please try again.",
    "Your sign-in has expired. Sign in to Quorl again.",
    "You have reached Quorl's limit for now. Try again in a little while.",
    "Quorl's speech service is not available right now. Try again in a moment.",
    "Quorl's service could not use the microphone's sound. Check your sound settings.",
    "The recording went on too long for Quorl's service. Try a shorter one.",
    "Quorl's service had a problem with this recording. Please try again.",
};

}  // namespace

// The audio config and the second and third flags are fixed here whatever the StartMessage holds:
// one channel at 16000 Hz. Only the listed StartMessage values are copied through.
pb::AudioRequest start_request(const StartMessage& start) {
  pb::AudioRequest request;
  pb::StartRequest* s = request.mutable_start_request();
  s->set_language_code(start.language_code);
  pb::AudioConfig* config = s->mutable_audio_config();
  config->set_format_code(1);
  config->set_sample_rate_hz(16000);
  config->set_channel_count(1);
  s->set_first_start_flag(start.first_start_flag);
  s->set_second_start_flag(true);
  s->set_mode_word(start.mode_word);
  s->set_target_language(start.target_language);
  s->set_false_start_flag(start.false_start_flag);
  s->set_context_text(start.context_text);
  s->set_command_mode(start.command_mode);
  s->set_screenshot_jpeg(start.screenshot_jpeg);
  s->set_user_latitude(start.location.latitude);
  s->set_user_longitude(start.location.longitude);
  for (const auto& word : start.dictionary_words) s->add_dictionary_words(word);
  s->set_third_start_flag(true);
  return request;
}

// pcm is taken by value and moved into the chunk, so a caller that moves its buffer in pays no
// copy. The reserved number is always 0.
pb::AudioRequest audio_chunk(std::string pcm, std::uint64_t sequence_number) {
  pb::AudioRequest request;
  pb::AudioChunk* chunk = request.mutable_audio_chunk();
  chunk->set_pcm_data(std::move(pcm));
  chunk->set_sequence_number(sequence_number);
  chunk->set_reserved_number(0);
  return request;
}

pb::AudioRequest stop_request() {
  pb::AudioRequest request;
  // Creating the empty stop message is what marks this request as a stop; without it the request
  // would carry no payload.
  request.mutable_stop_request();
  return request;
}

// Both texts are sent as given, matching a ToolAnswer's result and error pair, where an empty
// error means success.
pb::AudioRequest tool_result(std::string request_id, std::string result, std::string error) {
  pb::AudioRequest request;
  pb::ToolExecutionResult* r = request.mutable_tool_execution_result();
  r->set_request_id(std::move(request_id));
  r->set_result(std::move(result));
  r->set_error(std::move(error));
  return request;
}

std::string_view event_type_text(int type) {
  // The range check comes before the cast, so -1 or 12 both answer "UNSPECIFIED" instead of
  // indexing outside the array.
  if (type < 0 || type >= static_cast<int>(kEventTypeTexts.size())) return kEventTypeTexts[0];
  return kEventTypeTexts[static_cast<std::size_t>(type)];
}

std::string_view error_code_name(int code) {
  if (code < 0 || code >= static_cast<int>(kErrorCodeNames.size())) return kErrorCodeNames[0];
  return kErrorCodeNames[static_cast<std::size_t>(code)];
}

ResponseEffect effect_of(const pb::SpeechResponse& response) {
  ResponseEffect effect;
  switch (response.response_case()) {
    case pb::SpeechResponse::kTranscript: {
      const auto& t = response.transcript();
      // The heard words prefer the raw text and fall back to the processed text. For example, raw
      // "um hello" with text "Hello." gives heard "um hello".
      const std::string& words = t.raw_text().empty() ? t.text() : t.raw_text();
      if (!words.empty()) effect.heard = words;
      // Only a transcript that is both processed and final completes the result. final_text is
      // then the processed text, and raw_text is set only when it is non-empty.
      if (t.is_processed() && t.is_final()) {
        effect.final_text = t.text();
        if (!t.raw_text().empty()) effect.raw_text = t.raw_text();
        effect.final_ready = true;
      }
      break;
    }
    case pb::SpeechResponse::kLlmChunk: {
      const auto& c = response.llm_chunk();
      // Only the final LLM chunk counts, and it supplies the full text rather than the chunk's own
      // piece.
      if (c.is_final()) {
        effect.final_text = c.full_text();
        if (!c.raw_text().empty()) effect.raw_text = c.raw_text();
        effect.final_ready = true;
      }
      break;
    }
    case pb::SpeechResponse::kEvent: {
      const int type = static_cast<int>(response.event().type());
      effect.event_name = std::string(event_type_text(type));
      // An unknown event number still yields the name "UNSPECIFIED", but llm_complete is true only
      // for kLlmComplete.
      effect.llm_complete = type == kLlmComplete;
      break;
    }
    case pb::SpeechResponse::kError: {
      const auto& e = response.error();
      const int code = static_cast<int>(e.code());
      // error_text keeps the service's message for logs, while error_sentence is what the user
      // reads. Code 2 gives "RateLimited: ..." with the limit sentence; code 9 gives "Unspecified:
      // ..." with the first sentence.
      effect.error_text = std::string(error_code_name(code)) + ": " + e.message();
      const bool known = code >= 0 && code < static_cast<int>(kErrorSentences.size());
      effect.error_sentence =
          std::string(kErrorSentences[known ? static_cast<std::size_t>(code) : 0]);
      break;
    }
    // Tool execution requests leave the effect at its defaults; nothing here acts on them.
    case pb::SpeechResponse::kToolExecutionRequest:
    case pb::SpeechResponse::RESPONSE_NOT_SET:
      break;
  }
  return effect;
}

Status check_wire_types(const google::protobuf::Message& message) {
  const auto* descriptor = message.GetDescriptor();
  const auto* reflection = message.GetReflection();
  const auto& unknown = reflection->GetUnknownFields(message);
  // Unknown fields with undeclared numbers pass. One whose number the descriptor declares is
  // reported as an invalid wire type, naming the message and field.
  for (int i = 0; i < unknown.field_count(); ++i) {
    const int number = unknown.field(i).number();
    if (const auto* field = descriptor->FindFieldByNumber(number)) {
      return fail("invalid wire type for field {} ({}.{})", number, descriptor->name(),
                  field->name());
    }
  }
  // ListFields returns only fields that are set, so the walk recurses into present singular and
  // repeated message fields. It returns the first failure found, depth first.
  std::vector<const google::protobuf::FieldDescriptor*> fields;
  reflection->ListFields(message, &fields);
  for (const auto* field : fields) {
    if (field->cpp_type() != google::protobuf::FieldDescriptor::CPPTYPE_MESSAGE) continue;
    if (field->is_repeated()) {
      for (int i = 0; i < reflection->FieldSize(message, field); ++i) {
        auto status = check_wire_types(reflection->GetRepeatedMessage(message, field, i));
        if (!status) return status;
      }
    } else {
      auto status = check_wire_types(reflection->GetMessage(message, field));
      if (!status) return status;
    }
  }
  return {};
}

Result<pb::SpeechResponse> decode_response(std::string_view bytes) {
  pb::SpeechResponse response;
  // Bytes that fail to parse as the message (truncated input, for example) give the bare decode
  // text.
  if (!response.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) {
    return fail("failed to decode Protobuf message");
  }
  auto checked = check_wire_types(response);
  // A wire-type failure carries the same prefix as a parse failure, with the field detail
  // appended.
  if (!checked) return fail("failed to decode Protobuf message: {}", checked.error());
  return response;
}

// The default branch covers numbers outside the known codes and answers them like UNKNOWN.
std::string_view status_code_description(grpc::StatusCode code) {
  switch (code) {
    case grpc::StatusCode::OK:
      return "The operation completed successfully";
    case grpc::StatusCode::CANCELLED:
      return "The operation was cancelled";
    case grpc::StatusCode::UNKNOWN:
      return "Unknown error";
    case grpc::StatusCode::INVALID_ARGUMENT:
      return "Client specified an invalid argument";
    case grpc::StatusCode::DEADLINE_EXCEEDED:
      return "Deadline expired before operation could complete";
    case grpc::StatusCode::NOT_FOUND:
      return "Some requested entity was not found";
    case grpc::StatusCode::ALREADY_EXISTS:
      return "Some entity that we attempted to create already exists";
    case grpc::StatusCode::PERMISSION_DENIED:
      return "The caller does not have permission to execute the specified operation";
    case grpc::StatusCode::RESOURCE_EXHAUSTED:
      return "Some resource has been exhausted";
    case grpc::StatusCode::FAILED_PRECONDITION:
      return "The system is not in a state required for the operation's execution";
    case grpc::StatusCode::ABORTED:
      return "The operation was aborted";
    case grpc::StatusCode::OUT_OF_RANGE:
      return "Operation was attempted past the valid range";
    case grpc::StatusCode::UNIMPLEMENTED:
      return "Operation is not implemented or not supported";
    case grpc::StatusCode::INTERNAL:
      return "Internal error";
    case grpc::StatusCode::UNAVAILABLE:
      return "The service is currently unavailable";
    case grpc::StatusCode::DATA_LOSS:
      return "Unrecoverable data loss or corruption";
    case grpc::StatusCode::UNAUTHENTICATED:
      return "The request does not have valid authentication credentials";
    default:
      return "Unknown error";
  }
}

std::string render_status(const grpc::Status& status, std::string_view source) {
  // For example, UNAVAILABLE with message "connect failed" and source "stream" renders as: code:
  // 'The service is currently unavailable', message: "connect failed", source: stream. An empty
  // message or source drops that part.
  std::string out = fmt::format("code: '{}'", status_code_description(status.error_code()));
  if (!status.error_message().empty()) {
    out += fmt::format(", message: \"{}\"", status.error_message());
  }
  if (!source.empty()) out += fmt::format(", source: {}", source);
  return out;
}

}  // namespace quorl::gateway::protocol
