// Snippet expansion over a large snippet list and a long dictated text: the
// pure expansion, and the whole call with the snippet file read from disk.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "userdata/userdata.hpp"

namespace {

std::vector<quorl::userdata::SnippetEntry> make_snippets() {
  std::vector<quorl::userdata::SnippetEntry> snippets;
  for (int i = 0; i < 200; ++i) {
    const std::string n = std::to_string(i);
    snippets.push_back({n, "Shortcut" + n, "the longer content of snippet number " + n, 0, 0});
  }
  return snippets;
}

// About 2000 characters of mixed text (some non-ASCII) with a few titles in
// it, in varying letter case.
std::string make_text() {
  const std::string words[] = {"hello", "Grüße", "world", "ȺBC", "İstanbul", "quick", "fox"};
  std::string text;
  std::size_t characters = 0;
  for (int i = 0; characters < 2000; ++i) {
    std::string word = i % 50 == 7 ? "SHORTCUT" + std::to_string(i % 200) : words[i % 7];
    text += word + " ";
    characters += word.size() + 1;  // close enough: a few letters take two bytes
  }
  return text;
}

void BM_ApplySnippets(benchmark::State& state) {
  const auto snippets = make_snippets();
  const std::string text = make_text();
  for (auto _ : state) {
    auto out = quorl::userdata::apply_snippets(snippets, text);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_ApplySnippets);

void BM_ExpandSnippetsFromFile(benchmark::State& state) {
  char pattern[] = "/tmp/quorl-bench-userdata-XXXXXX";
  const std::filesystem::path dir = ::mkdtemp(pattern);
  if (!quorl::userdata::save_snippet_entries(dir, make_snippets())) {
    state.SkipWithError("could not write the snippet file");
    return;
  }
  const std::string text = make_text();
  for (auto _ : state) {
    auto out = quorl::userdata::expand_snippets(dir, text);
    benchmark::DoNotOptimize(out);
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_ExpandSnippetsFromFile);

}  // namespace

BENCHMARK_MAIN();
