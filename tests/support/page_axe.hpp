#pragma once
// For tests that drive the real shell in-process: axe-core (pinned in
// package.json, read from node_modules) run over a window's page with the
// options of the Chromium page tests (tests/ui/support/axe-options.json),
// its violations as readable lines.
//
// axe runs in a script world of its own: the page's content policy (no
// eval) and its globals stay as they are, and axe sees the same document.
// Its source is evaluated once per document, never once per check.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "page_screenshot.hpp"
#include "shell/shell.hpp"
#include "shell_pump.hpp"
#include "test_support.hpp"

namespace quorl::test {

inline constexpr const char* kAxeWorld = "quorl-axe";

inline const std::string& axe_source() {
  static const std::string source =
      read_file(source_dir() / "node_modules" / "axe-core" / "axe.min.js");
  return source;
}

inline const std::string& axe_options() {
  static const std::string options =
      read_file(source_dir() / "tests" / "ui" / "support" / "axe-options.json");
  return options;
}

// Evaluates axe's source in the axe world of the window's page unless its
// document has it already; empty, or what went wrong.
inline std::string load_axe(shell::Shell& shell, const std::string& label) {
  if (run_js(shell, label, "return typeof axe", kAxeWorld) == "\"object\"") return {};
  if (axe_source().empty()) return "node_modules/axe-core/axe.min.js is missing: run npm ci";
  GtkWindow* window = toplevel(label);
  if (window == nullptr) return "no window " + label;
  auto* view = WEBKIT_WEB_VIEW(gtk_bin_get_child(GTK_BIN(window)));
  // Shared with the callback, which may come after a timed-out wait.
  using Outcome = std::shared_ptr<std::optional<std::string>>;
  auto out = std::make_shared<std::optional<std::string>>();
  webkit_web_view_evaluate_javascript(
      view, axe_source().c_str(), static_cast<gssize>(axe_source().size()), kAxeWorld,
      "quorl-test:///axe.min.js", nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Outcome> slot(static_cast<Outcome*>(data));
        g_autoptr(GError) error = nullptr;
        g_autoptr(JSCValue) value =
            webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
        **slot = value != nullptr ? std::string() : std::string(error->message);
      },
      new Outcome(out));
  if (!pump_until([&] { return out->has_value(); })) return "axe's source was not evaluated";
  if (!out->value().empty()) return "axe's source failed: " + out->value();
  const std::string type = run_js(shell, label, "return typeof axe", kAxeWorld);
  return type == "\"object\"" ? std::string() : "axe is not there after its source: " + type;
}

// axe's violations in the window's page, with what fades or slides in
// brought to its end first (an element half faded in reads as too faint):
// per rule its id and what it says, and per element its target and axe's
// summary of the failure. A line "axe: ..." when axe could not run.
inline std::vector<std::string> axe_violations(shell::Shell& shell, const std::string& label) {
  if (axe_options().empty()) return {"axe: tests/ui/support/axe-options.json is missing"};
  if (const std::string failed = load_axe(shell, label); !failed.empty()) {
    return {"axe: " + failed};
  }
  const std::string out =
      run_js(shell, label,
             "for (const a of document.getAnimations()) {"
             "  if (a.effect && a.effect.getComputedTiming().endTime !== Infinity) a.finish();"
             "}"
             "const result = await axe.run(document, " +
                 axe_options() +
                 ");"
                 "return result.violations.map((v) => `${v.id}: ${v.help}\\n` + v.nodes.map((n) =>"
                 " `    ${n.target.join(' ')}: ${n.failureSummary.replace(/\\n\\s*/g, ' "
                 "')}`).join('\\n'));",
             kAxeWorld);
  const auto parsed = json::Json::parse(out, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_array()) return {"axe: " + out};
  std::vector<std::string> lines;
  for (const auto& line : parsed) lines.push_back(line.is_string() ? line.get<std::string>() : "?");
  return lines;
}

}  // namespace quorl::test
