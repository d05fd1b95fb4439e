#pragma once
// A page's command call as the shell hands it to the command handler, and
// the responder through which it is answered exactly once. Answers travel
// back as an envelope, {"ok":true,"value":…} or {"ok":false,"error":"…"},
// so the page's promise rejects with the plain error text.
#include <functional>
#include <memory>
#include <string>
#include <variant>

#include "core/json.hpp"

namespace quorl::shell {

// A payload that arrived as raw bytes instead of a JSON object.
struct Bytes {
  std::string data;
};

// Members keep the order the page wrote them in.
using Payload = std::variant<json::Ordered, Bytes>;

// The envelope texts.
std::string ok_envelope(const json::Ordered& value);
std::string error_envelope(std::string_view error);

// Answers one call. Movable, usable from any thread; the first answer wins
// and later ones are ignored. A responder destroyed unanswered rejects the
// call with "Command {} ended without an answer", so no page promise hangs.
class Responder {
 public:
  // Receives the envelope text, on whatever thread answered.
  using Sink = std::function<void(std::string envelope)>;

  Responder();
  Responder(std::string command, Sink sink);
  Responder(Responder&&) noexcept;
  Responder& operator=(Responder&&) noexcept;
  Responder(const Responder&) = delete;
  Responder& operator=(const Responder&) = delete;
  ~Responder();

  void resolve(const json::Ordered& value);
  void reject(std::string_view error);
  bool answered() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

struct Call {
  std::string name;
  Payload payload = json::Ordered::object();
  std::string window;  // the calling window's label
  Responder responder;
};

}  // namespace quorl::shell
