// How soon the dashboard's sections show a large account's lists, and what
// the program holds once every section has been opened: the real pages in
// the real shell (built-in configuration and pages, the real command
// dispatcher over a data folder of --words dictionary words and --snippets
// snippets), in WebKitGTK. Run inside the harness:
//
//   tests/support/desktop/run-in-desktop --openbox --
//       build/bench/quorl_bench_lists [--words N] [--snippets N]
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
#include <string>
#include <utility>
#include <vector>

#include "app/context.hpp"
#include "app/dispatcher.hpp"
#include "proc_usage.hpp"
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

bool handle(shell::Shell& s, shell::Call& call) {
  if (call.name == "auth_get_user") {
    call.responder.resolve(json::Ordered::parse(
        R"({"uid":"u-1","email":"ada@example.com","display_name":null,"provider":"password"})"));
    return true;
  }
  return app::dispatch(app::shell_context(s, nullptr), call);
}

// The section's content, as the page shows it once it has what it reads.
const std::vector<std::pair<std::string, std::string>> kSections = {
    {"home", "document.getElementById('hotkey-display').textContent !== ''"},
    {"superpowers", "document.querySelectorAll('.integration-card').length > 0"},
    {"agents", "!document.getElementById('agents-list-view').hidden"},
    {"settings", "document.getElementById('output-language').options.length > 0"},
    {"history", "!document.getElementById('history-empty').hidden"},
    {"dictionary", "document.querySelector('#dictionary-list .list-row') !== null"},
    {"snippets", "document.querySelector('#snippet-list .list-row') !== null"},
};

double time_section(shell::Shell& shell, const std::string& route, const std::string& shown) {
  const std::string body = "const start = performance.now(); location.hash = '#" + route +
                           "';"
                           // A section's markup comes with its module: until
                           // then its elements are not there.
                           " const shown = () => { try { return (" +
                           shown +
                           "); } catch (e) { return false; } };"
                           " await new Promise((done) => { const look = () => shown() ? done() :"
                           " setTimeout(look, 2); look(); });"
                           " await new Promise((done) => requestAnimationFrame(() => done()));"
                           " return performance.now() - start;";
  const std::string out = test::run_js(shell, "main", body, {}, 120s);
  return std::atof(out.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  int words = 10000;
  int snippets = 2000;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    const int value = std::atoi(argv[i + 1]);
    if (flag == "--words") words = value;
    if (flag == "--snippets") snippets = value;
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
    {
      shell::Builder builder;
      builder.store().process();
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
      std::printf("%d words, %d snippets; from the click to the first frame with the content:",
                  words, snippets);
      for (const auto& [route, shown] : kSections) {
        std::printf(" %s %.0f ms;", route.c_str(), time_section(s, route, shown));
      }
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
      test::pump_for(5s);
      const auto usage = bench::read_usage(::getpid());
      std::printf(" PSS after every section %.1f MiB (%d processes)\n",
                  static_cast<double>(usage.pss_kib) / 1024.0, usage.processes);
      std::fflush(stdout);
      // The numbers are out; the shell's teardown is not what is measured.
      built->release();
    }
  }
  std::_Exit(0);
}
