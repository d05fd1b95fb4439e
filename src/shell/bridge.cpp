// The native end of `appShell`: one script-message handler (with reply) per
// web view, reachable only from the shell's own script world in the top
// frame of app-scheme pages. Messages are JSON texts:
//   {"id":…, "cmd":"name", "args":{…}}      a program command (the dispatcher)
//   {"id":…, "cmd":"name", "bytes":"base64"} the same with a raw-bytes payload
//   {"id":…, "op":"window.start_dragging", "args":{…}}  a shell operation (grants)
// Every answer is one envelope text (see invoke.hpp) with the call's id
// first, {"id":…,"ok":true,"value":…}, which the bridge hands the page as it
// is and the page parses once.
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "core/log.hpp"
#include "runtime/ui.hpp"
#include "shell/shell_impl.hpp"

namespace quorl::shell {
namespace {

// WebKit makes the value of every message, and of every script result, in
// a JavaScript context that it keeps for a while and lets go of on its own.
// A reply's value has to be made in WebKit's context as it is at the answer,
// never in one that only we keep alive: answers made in a context of ours
// corrupted the engine's memory within a few hundred answers, and a
// message's context held until a late answer left us its last holder, whose
// release tore an engine down beside the one WebKit had made since. The
// public API hands us WebKit's context only through a value WebKit made, so
// an answer is the message's reply only while its handler runs (made in the
// message's context); a later answer goes to the page as the argument of a
// script in the bridge's world, a text that needs no JavaScript value of
// ours at all, and the reply itself is given empty before the handler
// returns.
//
// One call's way back, used on the GTK thread only (its last owner may let
// it go elsewhere, which only clears the weak reference).
struct Way {
  WebKitScriptMessageReply* reply = nullptr;  // while the handler runs
  JSCValue* message = nullptr;                // the same
  GWeakRef view;   // the calling page's, which may be let go before the answer
  std::string id;  // the call's id as JSON text, which its answer carries back

  Way(WebKitScriptMessageReply* r, JSCValue* m, WebKitWebView* v, std::string call_id)
      : reply(webkit_script_message_reply_ref(r)), message(m), id(std::move(call_id)) {
    g_weak_ref_init(&view, v);
  }
  ~Way() { g_weak_ref_clear(&view); }
  Way(const Way&) = delete;
  Way& operator=(const Way&) = delete;

  // The reply given, with this text, in the message's context.
  void reply_now(const std::string& text) {
    JSCValue* value = jsc_value_new_string(jsc_value_get_context(message), text.c_str());
    webkit_script_message_reply_return_value(reply, value);
    g_object_unref(value);
    webkit_script_message_reply_unref(reply);
    reply = nullptr;
    message = nullptr;
  }
};

// The envelope with the call's id as its first member: the page matches
// the answer to its call by it, without a text around the envelope.
std::string with_id(const std::string& id, std::string envelope) {
  envelope.insert(1, "\"id\":" + id + ",");
  return envelope;
}

// A later answer: handed to the bridge's __quorlAnswer in the page's
// current document; a page gone meanwhile needs no answer, and a document
// loaded since ignores an id it did not make.
void answer_later(Way& way, const std::string& answer) {
  auto* view = static_cast<WebKitWebView*>(g_weak_ref_get(&way.view));
  if (view == nullptr) return;
  GVariantDict args;
  g_variant_dict_init(&args, nullptr);
  g_variant_dict_insert_value(&args, "answer", g_variant_new_string(answer.c_str()));
  webkit_web_view_call_async_javascript_function(
      view, "window.__quorlAnswer(answer);", -1, g_variant_dict_end(&args), kBridgeWorld, nullptr,
      nullptr,
      [](GObject* source, GAsyncResult* result, gpointer) {
        g_autoptr(GError) error = nullptr;
        g_autoptr(JSCValue) value = webkit_web_view_call_async_javascript_function_finish(
            WEBKIT_WEB_VIEW(source), result, &error);
        if (value == nullptr) {
          QLOG_WARN(kTarget, "An answer could not be given to its page: {}",
                    error != nullptr ? error->message : "no value");
        }
      },
      nullptr);
  g_object_unref(view);
}

// The sink is called exactly once (Responder guarantees it) and hands the
// answer to the GTK thread.
Responder::Sink reply_sink(std::shared_ptr<Way> way) {
  return [way = std::move(way)](std::string envelope) {
    auto send = [way, answer = with_id(way->id, std::move(envelope))] {
      if (way->reply != nullptr) {
        way->reply_now(answer);
      } else {
        answer_later(*way, answer);
      }
    };
    if (ui::on_ui_thread()) {
      send();
    } else {
      ui::post(std::move(send));
    }
  };
}

// The call's id as its answer carries it: a text or a number the page
// chose, else null.
std::string call_id(const json::Ordered* body) {
  if (body == nullptr) return "null";
  const auto it = body->find("id");
  if (it == body->end() || !(it->is_string() || it->is_number_integer())) return "null";
  return json::dump(*it);
}

// Gives the reply empty when the handler returns unanswered: the answer
// comes later, by answer_later.
struct Handling {
  std::shared_ptr<Way> way;
  ~Handling() {
    if (way->reply != nullptr) way->reply_now("");
  }
};

// The arguments belong to the operation, which may move parts of them on.
using Operation =
    std::function<Result<json::Ordered>(Shell::Impl&, Window& target, json::Ordered& args)>;

template <class F>
Operation on_target(F f) {
  return [f](Shell::Impl&, Window& w, json::Ordered&) -> Result<json::Ordered> {
    return json::Ordered(f(w));
  };
}

// The text moves out of the arguments, which the operation reads once.
Result<std::string> text_arg(json::Ordered& args, std::string_view key) {
  if (auto record = json::ArgsRecord::object(args)) {
    if (auto value = record->text(key)) return value;
  }
  return fail("`{}` must be a text", key);
}

json::Ordered take_payload(json::Ordered& args) {
  const auto it = args.find("payload");
  if (it == args.end()) return json::Ordered();
  return std::move(*it);
}

// The operations of the shell's page API (js/api.js, js/process.js); the
// program's groups go to their handlers.
const std::map<std::string, Operation>& operations() {
  static const std::map<std::string, Operation> table = [] {
    std::map<std::string, Operation> t;
    // The page's own window, through its drag handles.
    t["window.start_dragging"] = on_target([](Window& w) {
      w.start_dragging();
      return json::Ordered();
    });
    t["window.toggle_maximize"] = on_target([](Window& w) {
      w.toggle_maximize();
      return json::Ordered();
    });
    t["event.emit"] = [](Shell::Impl& impl, Window&, json::Ordered& args) -> Result<json::Ordered> {
      auto name = text_arg(args, "event");
      if (!name) return fail(name.error());
      impl.enqueue({std::nullopt, *name, take_payload(args)});
      return json::Ordered();
    };
    t["event.emit_to"] = [](Shell::Impl& impl, Window&,
                            json::Ordered& args) -> Result<json::Ordered> {
      auto name = text_arg(args, "event");
      if (!name) return fail(name.error());
      auto target = text_arg(args, "target");
      if (!target) return fail(target.error());
      impl.enqueue({*target, *name, take_payload(args)});
      return json::Ordered();
    };
    t["app.version"] = [](Shell::Impl& impl, Window&, json::Ordered&) -> Result<json::Ordered> {
      return json::Ordered(impl.context.version);
    };
    t["process.relaunch"] = [](Shell::Impl& impl, Window&,
                               json::Ordered&) -> Result<json::Ordered> {
      if (impl.owner != nullptr) impl.owner->relaunch();
      return json::Ordered();
    };
    return t;
  }();
  return table;
}

}  // namespace

Result<json::Ordered> Shell::Impl::run_operation(Window& caller, const std::string& op,
                                                 json::Ordered& args) {
  const auto& table = operations();
  const auto it = table.find(op);
  if (it == table.end()) return fail("Shell operation {} is not supported", op);
  return it->second(*this, caller, args);
}

void Shell::Impl::handle_message(Window& window, JSCValue* message,
                                 WebKitScriptMessageReply* reply) {
  std::string text;
  if (jsc_value_is_string(message)) {
    char* raw = jsc_value_to_string(message);
    text = raw != nullptr ? raw : "";
    g_free(raw);
  }
  // The call is taken apart, never copied: its arguments move on to the
  // command or the operation.
  auto parsed = json::parse_strict_ordered(text);
  json::Ordered* body = parsed && parsed->is_object() ? &*parsed : nullptr;
  const auto member = [&](const char* key) -> json::Ordered* {
    if (body == nullptr) return nullptr;
    const auto it = body->find(key);
    return it == body->end() ? nullptr : &*it;
  };
  const json::Ordered* cmd = member("cmd");
  const json::Ordered* op = member("op");
  const std::string name = cmd != nullptr && cmd->is_string() ? cmd->get<std::string>()
                           : op != nullptr && op->is_string() ? op->get<std::string>()
                                                              : std::string();
  const Handling handling{std::make_shared<Way>(reply, message, window.view(), call_id(body))};
  Responder responder(name, reply_sink(handling.way));

  // Calls count only from the main frame of our windows on the app scheme;
  // the bridge lives nowhere else, and this holds even if it did.
  if (!context.grants.windows.contains(window.label()) ||
      !is_app_uri(webkit_web_view_get_uri(window.view()))) {
    QLOG_WARN(kTarget, "Refused a call from a page outside the application in window {}",
              window.label());
    responder.reject("Calls are accepted only from the application's own pages");
    return;
  }
  if (!parsed) {
    responder.reject(fmt::format("Malformed call: {}", parsed.error()));
    return;
  }
  if (name.empty()) {
    responder.reject("Malformed call");
    return;
  }

  json::Ordered* args = member("args");
  if (cmd != nullptr && !context.grants.allows_command(window.label(), name)) {
    if (!context.grants.grants_command(name)) {
      responder.reject(fmt::format("Command {} not found", name));
      return;
    }
    QLOG_WARN(kTarget, "Refused command {} from window {}, whose pages do not call it", name,
              window.label());
    responder.reject(fmt::format("Command {} is not allowed in window {}", name, window.label()));
    return;
  }
  if (cmd != nullptr) {
    Call call;
    call.name = name;
    call.window = window.label();
    if (const json::Ordered* bytes = member("bytes"); bytes != nullptr && bytes->is_string()) {
      gsize length = 0;
      guchar* decoded = g_base64_decode(bytes->get_ref<const std::string&>().c_str(), &length);
      call.payload = Bytes{std::string(reinterpret_cast<const char*>(decoded), length)};
      g_free(decoded);
    } else {
      call.payload = args != nullptr ? std::move(*args) : json::Ordered::object();
    }
    call.responder = std::move(responder);
    bool handled = false;
    try {
      handled = invoke && owner != nullptr && invoke(*owner, call);
    } catch (const std::exception& e) {
      QLOG_ERROR(kTarget, "Command {} panicked: {}", name, e.what());
      call.responder.reject("Internal error");
      return;
    }
    if (!handled) call.responder.reject(fmt::format("Command {} not found", name));
    return;
  }

  if (!context.grants.allows(window.label(), name)) {
    responder.reject(fmt::format("Shell operation {} is not allowed", name));
    return;
  }
  json::Ordered no_args = json::Ordered::object();
  json::Ordered& op_args = args != nullptr && args->is_object() ? *args : no_args;
  const auto group = operation_groups.find(std::string_view(name).substr(0, name.find('.')));
  if (group != operation_groups.end()) {
    if (owner == nullptr) {
      responder.reject("The application is ending");
      return;
    }
    try {
      group->second(*owner, name, op_args, std::move(responder));
    } catch (const std::exception& e) {
      QLOG_ERROR(kTarget, "Shell operation {} panicked: {}", name, e.what());
    }
    return;
  }
  auto result = run_operation(window, name, op_args);
  if (result) {
    responder.resolve(*result);
  } else {
    responder.reject(result.error());
  }
}

}  // namespace quorl::shell
