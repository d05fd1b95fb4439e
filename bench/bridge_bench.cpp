// How long a page's command takes from appShell.core.invoke to its answer,
// through the real shell in-process: a command answered while its message
// is handled ("now") and one answered from another thread ("later", as the
// blocking and async commands are), each with an answer of one list entry
// and of 1,000 (about 70 kB, a long page of a list). Timed in the page with
// performance.now(), one call after another, in five rounds of N calls each.
// Run inside the harness:
//
//   tests/support/desktop/run-in-desktop --openbox -- build/bench/quorl_bench_bridge [--calls N]
//
// Prints the median round's time per call and the slowest round's.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "core/json.hpp"
#include "shell/shell.hpp"
#include "shell_pump.hpp"
#include "test_support.hpp"

namespace quorl::shell {
AssetData shell_test_pages();  // generated from tests/shell/pages
}  // namespace quorl::shell

namespace {

using namespace quorl;

shell::AppContext bench_context() {
  shell::AppContext c;
  c.assets = shell::AssetTable(shell::shell_test_pages());
  c.page_scripts = shell::builtin_page_scripts();
  c.grants.windows = {"main"};
  c.grants.commands = {{"main", {"now_command", "later_command"}}};
  c.product_name = "Quorl";
  c.version = "1.10.0";
  c.identifier = "com.quorl.bridgebench";
  c.windows.resize(1);
  c.windows[0].label = "main";
  c.windows[0].page = "main.html";
  c.windows[0].size = {960, 680};
  return c;
}

// The answer: as many list entries as the call asks for.
json::Ordered entries(const shell::Call& call) {
  const auto& args = std::get<json::Ordered>(call.payload);
  const int count = args.value("entries", 0);
  json::Ordered list = json::Ordered::array();
  for (int n = 0; n < count; ++n) {
    list.push_back({{"id", std::to_string(1700000000000 + n)},
                    {"word", "Wörterbuch " + std::to_string(n)},
                    {"created_at", 1700000000000 + n}});
  }
  return list;
}

}  // namespace

int main(int argc, char** argv) {
  int calls = 300;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string(argv[i]) == "--calls") calls = std::atoi(argv[++i]);
  }
  // Root needs this for WebKit's sandbox; the product never sets it.
  ::setenv("WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS", "1", 1);
  test::TempDir data;
  shell::Builder builder;
  builder.data_dir(data.path() / "data").tray_library("libquorl-no-such-tray.so.9");
  builder.invoke_handler([](shell::Shell&, shell::Call& call) {
    if (call.name == "now_command") {
      call.responder.resolve(entries(call));
      return true;
    }
    if (call.name == "later_command") {
      std::thread([answer = entries(call), r = std::move(call.responder)]() mutable {
        r.resolve(answer);
      }).detach();
      return true;
    }
    return false;
  });
  auto built = builder.build(bench_context());
  if (!built) {
    std::fprintf(stderr, "no shell: %s\n", built.error().c_str());
    return 1;
  }
  auto shell = std::move(*built);
  if (!shell->start() || !test::wait_for_page(*shell, "main")) {
    std::fprintf(stderr, "the page did not load\n");
    return 1;
  }
  std::printf("%-8s %8s %10s %10s %10s\n", "answer", "entries", "bytes", "median ms", "worst ms");
  for (const char* command : {"now_command", "later_command"}) {
    for (int size : {1, 1000}) {
      // performance.now() is coarse in WebKit (a millisecond): each round
      // times a run of calls, and the rounds give the median and the worst.
      const std::string out = test::run_js(*shell, "main",
                                           fmt::format(R"JS(
          const rounds = [];
          for (let round = 0; round < 5; round++) {{
            const start = performance.now();
            for (let i = 0; i < {}; i++) {{
              const answer = await appShell.core.invoke('{}', {{entries: {}}});
              if (answer.length !== {}) return 'a wrong answer';
            }}
            rounds.push((performance.now() - start) / {});
          }}
          rounds.sort((a, b) => a - b);
          return JSON.stringify([rounds[2], rounds[4]]);)JS",
                                                       calls, command, size, size, calls));
      const auto text = json::Json::parse(out);
      if (!text.is_string()) {
        std::fprintf(stderr, "%s: %s\n", command, out.c_str());
        return 1;
      }
      const auto figures = json::Json::parse(text.get<std::string>());
      shell::Call sample;
      sample.payload = json::Ordered{{"entries", size}};
      std::printf("%-8s %8d %10zu %10.3f %10.3f\n", command[0] == 'n' ? "now" : "later", size,
                  json::dump(entries(sample)).size(), figures[0].get<double>(),
                  figures[1].get<double>());
    }
  }
  return 0;
}
