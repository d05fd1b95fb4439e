#pragma once
// A speech gateway for tests: an in-process gRPC server on 127.0.0.1 with a
// port chosen by the system. It records every call (method, peer, metadata)
// and every request (the message bytes exactly as received, the parsed
// message and its arrival time), and answers each call by playing a script:
// send responses, wait for what the client sends, pause, end the call.
// Response headers go out as soon as a call arrives unless the script says
// otherwise, or the gateway was made to send them only with its first
// message (as gRPC servers written with Python's or Go's libraries do): a
// call it ends without a message then gets its status alone.
//
//   FakeGateway gateway;
//   gateway.push_script(Script()
//       .wait_for_stop()
//       .send(responses::final_transcript("hello"))
//       .send(responses::event(gateway::pb::EVENT_TYPE_LLM_COMPLETE)));
//   ... connect to gateway.url() ...
//   gateway.wait_for_calls(1); gateway.call(0).requests ...
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <grpcpp/support/status.h>

#include "gateway.pb.h"

namespace grpc {
class Server;
}

namespace quorl::test {

namespace pb = ::gateway;

struct RecordedRequest {
  std::string bytes;  // the protobuf message as it arrived
  pb::AudioRequest message;
  std::chrono::steady_clock::time_point arrived;
};

struct RecordedCall {
  std::string method;
  std::string peer;  // "ipv4:127.0.0.1:port": a new port means a new connection
  std::multimap<std::string, std::string> metadata;
  std::vector<RecordedRequest> requests;
  bool half_closed = false;  // the client ended its outgoing half
  bool cancelled = false;    // the client (or the transport) cancelled
  bool finished = false;     // the server ended the call

  std::optional<std::string> metadata_value(const std::string& key) const;
  std::size_t count(pb::AudioRequest::RequestCase kind) const;
};

// What the gateway does on one call, step by step. A script that ends
// without finish() waits for the client's half close and then ends the call
// with OK.
class Script {
 public:
  using Predicate = std::function<bool(const RecordedCall&)>;

  Script& send(pb::SpeechResponse response);
  // A message as raw bytes (for messages protobuf would not write).
  Script& send_raw(std::string bytes);
  Script& wait_for(Predicate predicate);
  Script& wait_for_requests(std::size_t count);
  Script& wait_for_stop();
  Script& wait_for_tool_results(std::size_t count);
  Script& wait_for_half_close();
  Script& sleep(std::chrono::milliseconds duration);
  // Reads this many requests, then nothing more (what the client sends
  // then backs up once the transport's window is full).
  Script& stop_reading_after(std::size_t count);
  Script& finish(grpc::Status status = grpc::Status::OK);

  // Ends the call at once with this status, before any headers.
  static Script refuse(grpc::Status status);
  // Never sends headers nor anything else; the call ends when the client
  // gives up.
  static Script silent();

  struct Send {
    std::string bytes;
  };
  struct Wait {
    Predicate predicate;
  };
  struct Sleep {
    std::chrono::milliseconds duration;
  };
  struct Finish {
    grpc::Status status;
  };
  using Step = std::variant<Send, Wait, Sleep, Finish>;

  bool headers = true;
  // False: the gateway never reads what the client sends (its sends then
  // back up once the transport's window is full).
  bool read_requests = true;
  std::optional<std::size_t> read_limit;
  std::vector<Step> steps;
};

class FakeGateway {
 public:
  // PEM files of the server's certificate and key: the gateway then speaks
  // TLS only, and url() is "https://localhost:<port>".
  struct Tls {
    std::string cert_file;
    std::string key_file;
  };

  enum class Headers {
    AtOnce,            // as soon as the call arrives (unless the script says not)
    WithFirstMessage,  // only with the first message the script sends
  };

  struct Options {
    std::optional<Tls> tls;
    Headers headers = Headers::AtOnce;
    // The flow-control window each call offers the client, in bytes, kept
    // at that size (no growing with the measured bandwidth). None: gRPC's
    // own windows.
    std::optional<int> stream_window;
  };

  FakeGateway();
  explicit FakeGateway(std::optional<Tls> tls);
  explicit FakeGateway(Options options);
  ~FakeGateway();
  FakeGateway(const FakeGateway&) = delete;
  FakeGateway& operator=(const FakeGateway&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:<port>", or "https://localhost:<port>" with TLS.
  std::string url() const;

  // The script of the next call that arrives; calls beyond the queued
  // scripts play the default script (by default: wait for the half close,
  // then end with OK).
  void push_script(Script script);
  void set_default_script(Script script);

  std::size_t call_count() const;
  // A copy of what was recorded so far.
  RecordedCall call(std::size_t index) const;
  bool wait_for_calls(std::size_t count,
                      std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;
  bool wait_until(const std::function<bool()>& condition,
                  std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;
  bool wait_for_call_end(std::size_t index,
                         std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;

  struct State;

 private:
  std::shared_ptr<State> state_;
  std::unique_ptr<grpc::Server> server_;
  std::unique_ptr<class FakeGatewayService> service_;
  int port_ = 0;
  bool tls_ = false;
};

std::string to_string(FakeGateway::Headers headers);

// A TCP listener on 127.0.0.1 that accepts connections and never answers:
// a gateway that hangs before the HTTP/2 handshake.
class SilentListener {
 public:
  SilentListener();
  ~SilentListener();
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;
  int port() const { return port_; }
  std::string url() const;

 private:
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::vector<int> accepted_;
  std::mutex mutex_;
  bool stop_ = false;
};

// A port on 127.0.0.1 where nothing listens.
int unused_port();

// Builders for the gateway's responses.
namespace responses {
pb::SpeechResponse transcript(std::string text, bool is_final, bool is_processed,
                              std::string raw_text = "");
// A final, processed transcript: the session's final text.
pb::SpeechResponse final_transcript(std::string text, std::string raw_text = "");
pb::SpeechResponse llm_chunk(std::string text, bool is_final, std::string full_text,
                             std::string raw_text = "");
pb::SpeechResponse event(int type);
pb::SpeechResponse error(int code, std::string message);
pb::SpeechResponse tool_request(std::string request_id, std::string tool_name,
                                std::string arguments_json);
}  // namespace responses

}  // namespace quorl::test
