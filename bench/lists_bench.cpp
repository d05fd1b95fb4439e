// How soon the dashboard's sections show a large account's lists, and what
// the program holds once every section has been opened: the real pages in
// the real shell (built-in configuration and pages, the real command
// dispatcher over a data folder of --words dictionary words, --snippets
// snippets and --history history entries, and the stand-in API service with
// --agents agents), in WebKitGTK. Run inside the harness:
//
//   tests/support/desktop/run-in-desktop --openbox --
//       build/bench/quorl_bench_lists [--words N] [--snippets N] [--agents N] [--history N]
//
// (one command line; one run, ended without the shell's teardown). It opens the dashboard signed
// in, then each section as a click on its sidebar entry does (the address's fragment), and times in
// the page, from the change of the fragment to the first frame drawn after the section shows its
// content. Then the PSS of this process and its WebKit processes (in the program they are the
// program's).
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "app/context.hpp"
#include "app/dispatcher.hpp"
#include "app/program_state.hpp"
#include "fake_api/fake_api.hpp"
#include "proc_usage.hpp"
#include "runtime/runtime.hpp"
#include "shell/shell.hpp"
#include "shell_pump.hpp"
#include "test_support.hpp"

namespace {

using namespace quorl;
using namespace std::chrono_literals;

std::string list_file(int count, std::string (*fields)(int)) {
  std::string out = "[";
  for (int i = 0; i < count; ++i) {
    const std::string id = std::to_string(1700000000000LL + count - i);
    if (i > 0) out += ",";
    out += R"({"id":")" + id + R"(",)" + fields(i) + R"(,"created_at":)" + id +
           R"(,"updated_at":)" + id + "}";
  }
  return out + "]";
}

std::string word_fields(int i) {
  return R"("word":"Terminology)" + std::to_string(i) + R"( Kubernetes")";
}

std::string snippet_fields(int i) {
  return R"("title":"my phrase )" + std::to_string(i) +
         R"(","content":"the text that phrase number )" + std::to_string(i) +
         R"( stands for, a sentence or two long, as snippets are")";
}

std::string history_file(int count) {
  std::string out = "[";
  for (int i = 0; i < count; ++i) {
    const std::string n = std::to_string(i);
    out += (i > 0 ? "," : "") + std::string(R"({"id":"h)") + n +
           R"(","text":"What was said in session number )" + n +
           R"(, a sentence or two as dictations are","mode":")" +
           (i % 3 == 0   ? "dictation"
            : i % 3 == 1 ? "command"
                         : "agent") +
           R"(","timestamp_ms":)" + std::to_string(1700000000000LL - i * 60000LL) + "}";
  }
  return out + "]";
}

std::string agents_list(int count) {
  std::string out = "[";
  for (int i = 0; i < count; ++i) {
    const std::string n = std::to_string(i);
    out += (i > 0 ? "," : "") + std::string(R"({"id":"a)") + n + R"(","name":"Agent )" + n +
           R"(","status":")" + (i % 7 == 0 ? "paused" : "active") +
           R"(","trigger_type":"cron","cron_expression":"0 8 * * 1-5",)"
           R"("timezone":"America/New_York","description":"Reads the mail of box )" +
           n + R"( and sends a summary","tool_categories":["email"]})";
  }
  return out + "]";
}

// The API service's address; the program state its calls wait their turn in.
std::string service_url;
app::ProgramState* program = nullptr;

bool handle(shell::Shell& s, shell::Call& call) {
  if (call.name == "auth_get_user") {
    call.responder.resolve(json::Ordered::parse(
        R"({"uid":"u-1","email":"ada@example.com","display_name":null,"provider":"password"})"));
    return true;
  }
  // Signed in, against the stand-in service.
  if (call.name == "get_prereq_status") {
    call.responder.resolve(json::Ordered{{"gateway_url", service_url}});
    return true;
  }
  if (call.name == "auth_get_token") {
    call.responder.resolve("bench-token");
    return true;
  }
  app::Context context = app::shell_context(s, nullptr);
  context.program = program;
  return app::dispatch(context, call);
}

// The section's content, as the page shows it once it has what it reads.
const std::vector<std::pair<std::string, std::string>> kSections = {
    {"home", "document.getElementById('hotkey-display').textContent !== ''"},
    {"superpowers", "document.querySelectorAll('.integration-card').length > 0"},
    {"agents", "document.querySelector('#agents-list .agents-card') !== null"},
    {"settings", "document.getElementById('output-language').options.length > 0"},
    {"history",
     "document.querySelector('#history-list .history-card') !== null ||"
     " !document.getElementById('history-empty').hidden"},
    {"dictionary", "document.querySelector('#dictionary-list .list-row') !== null"},
    {"snippets", "document.querySelector('#snippet-list .list-row') !== null"},
    // Every visit of Agents reads the list again and draws it anew.
    {"agents", "(c => c && !c.dataset.seen)(document.querySelector('#agents-list .agents-card'))"},
};

// From the click to the first frame with the section's content, and the
// longest the page's thread was busy meanwhile (how long a click then
// waited), as "ms/ms".
std::string time_section(shell::Shell& shell, const std::string& route, const std::string& shown) {
  const std::string body =
      "let last = performance.now(), stall = 0;"
      " const beat = setInterval(() => { const now = performance.now();"
      " stall = Math.max(stall, now - last); last = now; }, 4);"
      " const start = performance.now(); location.hash = '#" +
      route +
      "';"
      // A section's markup comes with its module: until then its elements
      // are not there.
      " const shown = () => { try { return (" +
      shown +
      "); } catch (e) { return false; } };"
      " await new Promise((done) => { const look = () => shown() ? done() :"
      " setTimeout(look, 2); look(); });"
      " await new Promise((done) => requestAnimationFrame(() => done()));"
      " const took = performance.now() - start; clearInterval(beat);"
      " return Math.round(took) + '/' + Math.round(Math.max(stall, performance.now() - last));";
  const std::string out = test::run_js(shell, "main", body, {}, 120s);
  return out.size() > 2 && out.front() == '"' ? out.substr(1, out.size() - 2) : out;
}

}  // namespace

int main(int argc, char** argv) {
  int words = 10000;
  int snippets = 2000;
  int agents = 10000;
  int history = 500;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    const int value = std::atoi(argv[i + 1]);
    if (flag == "--words") words = value;
    if (flag == "--snippets") snippets = value;
    if (flag == "--agents") agents = value;
    if (flag == "--history") history = value;
  }
  if (std::getenv("DISPLAY") == nullptr) {
    std::fprintf(stderr, "run inside tests/support/desktop/run-in-desktop --openbox\n");
    return 2;
  }
  ::setenv("WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS", "1", 1);
  ::setenv("MESA_SHADER_CACHE_DISABLE", "true", 1);
  {
    test::TempDir data;
    const auto dir = data.path() / "data";
    std::filesystem::create_directories(dir);
    test::write_file(dir / "dictionary.json", list_file(words, word_fields));
    test::write_file(dir / "snippets.json", list_file(snippets, snippet_fields));
    test::write_file(dir / "history.json", history_file(history));
    test::FakeApi api;
    api.reply("GET", "/api/agents", test::ApiReply::json(200, agents_list(agents)));
    api.reply("GET", "/api/oauth/accounts", test::ApiReply::json(200, "[]"));
    service_url = api.url();
    ::setenv("QUORL_GATEWAY_URL", service_url.c_str(), 1);
    app::ProgramState state{runtime::Runtime::global().executor()};
    program = &state;
    {
      shell::Builder builder;
      builder.invoke_handler(handle).data_dir(dir);
      auto built = builder.build(app::build_app_context());
      if (!built) {
        std::fprintf(stderr, "no shell: %s\n", built.error().c_str());
        return 1;
      }
      auto& s = **built;
      if (!s.start()) return 1;
      s.load_uri_for_tests("main", "quorl://localhost/app.html#home");
      if (!test::pump_until([&] {
            return test::run_js(s, "main",
                                "return document.getElementById('user-email').textContent") ==
                   "\"ada@example.com\"";
          })) {
        std::fprintf(stderr, "the dashboard did not come up\n");
        return 1;
      }
      std::printf(
          "%d words, %d snippets, %d agents, %d history entries; from the click to the first"
          " frame with the content / the longest the page was busy meanwhile:",
          words, snippets, agents, history);
      std::set<std::string> visited;
      for (const auto& [route, shown] : kSections) {
        const bool again = !visited.insert(route).second;
        if (route == "agents") {
          test::run_js(s, "main",
                       "document.querySelectorAll('#agents-list .agents-card')"
                       ".forEach((c) => { c.dataset.seen = '1'; }); return 0");
        }
        std::printf(" %s%s %s ms;", route.c_str(), again ? " again" : "",
                    time_section(s, route, shown).c_str());
      }
      // What the program holds once every section has been opened (not
      // after the timings below, which read the whole lists once more).
      test::pump_for(5s);
      const auto usage = bench::read_usage(::getpid());
      std::printf(" PSS after every section %.1f MiB (%d processes:",
                  static_cast<double>(usage.pss_kib) / 1024.0, usage.processes);
      for (const auto& process : bench::memory_of(::getpid())) {
        std::printf(" %s %.1f", process.name.c_str(), process.pss_mib);
      }
      std::printf(");");
      // Of the dictionary's and the snippets' time, the command's answer
      // alone (the native side's list and its way to the page): the page the
      // sections ask for, and the whole list as the commands before them
      // answered it.
      for (const char* command :
           {"load_dictionary_page", "load_snippets_page", "load_dictionary", "load_snippets"}) {
        std::printf(" %s answered in %s ms;", command,
                    test::run_js(s, "main",
                                 std::string("const start = performance.now(); await "
                                             "appShell.core.invoke('") +
                                     command + "'); return Math.round(performance.now() - start);")
                        .c_str());
      }
      // Of the agents' time, the service call's answer alone (the proxy and
      // its way to the page) and the parse of its body in the page.
      std::printf(
          " agent_api_call GET /api/agents answered in %s ms;",
          test::run_js(s, "main",
                       "const start = performance.now();"
                       " const a = await sharedInvoke('agent_api_call', {gatewayUrl: " +
                           json::dump(json::Ordered(service_url)) +
                           ", token: 'bench-token', method: 'GET', path: '/api/agents',"
                           " body: null});"
                           " const answered = performance.now();"
                           " JSON.parse(a.body);"
                           " return Math.round(answered - start) + ', its body parsed in ' +"
                           " Math.round(performance.now() - answered);")
              .c_str());
      std::printf("\n");
      std::fflush(stdout);
      // The numbers are out; the shell's teardown is not what is measured.
      built->release();
    }
  }
  std::_Exit(0);
}
