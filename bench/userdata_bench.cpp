// Snippet expansion over a large snippet list and a long dictated text: the
// pure expansion, and the whole call with the snippet file read from disk;
// the dictionary's words of a 10,000-word dictionary as a session start
// takes them: from memory while the file is unchanged, read and parsed
// again after a change.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "userdata/userdata.hpp"

namespace {

std::vector<quorl::userdata::SnippetEntry> make_snippets(int count = 200) {
  std::vector<quorl::userdata::SnippetEntry> snippets;
  for (int i = 0; i < count; ++i) {
    const std::string n = std::to_string(i);
    snippets.push_back({n, "Shortcut" + n, "the longer content of snippet number " + n, 0, 0});
  }
  return snippets;
}

// About 2000 (or `length`) characters of mixed text (some non-ASCII) with a
// few titles in it, in varying letter case.
std::string make_text(std::size_t length = 2000) {
  const std::string words[] = {"hello", "Grüße", "world", "ȺBC", "İstanbul", "quick", "fox"};
  std::string text;
  std::size_t characters = 0;
  for (int i = 0; characters < length; ++i) {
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

// The call a session makes at its end, with a user's large snippet list
// (20,000 snippets, a 3 MB file) and a long answer (10,000 characters): the
// file unchanged since the last session, settled on disk.
void BM_ExpandManySnippets(benchmark::State& state) {
  char pattern[] = "/tmp/quorl-bench-userdata-XXXXXX";
  const std::filesystem::path dir = ::mkdtemp(pattern);
  if (!quorl::userdata::save_snippet_entries(dir,
                                             make_snippets(static_cast<int>(state.range(0))))) {
    state.SkipWithError("could not write the snippet file");
    return;
  }
  // A file changed moments ago is read again to be sure of it.
  std::this_thread::sleep_for(std::chrono::milliseconds(3500));
  const std::string text = make_text(static_cast<std::size_t>(state.range(1)));
  (void)quorl::userdata::expand_snippets(dir, text);
  for (auto _ : state) {
    auto out = quorl::userdata::expand_snippets(dir, text);
    benchmark::DoNotOptimize(out);
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_ExpandManySnippets)
    ->ArgNames({"snippets", "characters"})
    ->Args({0, 10000})
    ->Args({20000, 10000})
    ->Unit(benchmark::kMillisecond);

// The dictionary as a user with 10,000 words has it (about 1.1 MB).
std::vector<quorl::userdata::DictionaryEntry> make_words(int count) {
  std::vector<quorl::userdata::DictionaryEntry> words;
  for (int i = 0; i < count; ++i) {
    const std::int64_t at = 1700000000000 + i;
    words.push_back(
        {std::to_string(at), "Terminology " + std::to_string(i) + " Kubernetes", at, at});
  }
  return words;
}

// The words of an unchanged file (changed 0), or of one rewritten before
// each call (changed 1): read and parsed again.
void BM_DictionaryWords(benchmark::State& state) {
  char pattern[] = "/tmp/quorl-bench-userdata-XXXXXX";
  const std::filesystem::path dir = ::mkdtemp(pattern);
  const auto words = make_words(static_cast<int>(state.range(0)));
  auto other = words;
  if (!other.empty()) other.front().word = "Changed";
  const bool changed = state.range(1) != 0;
  bool flip = false;
  if (!quorl::userdata::save_dictionary_entries(dir, words)) {
    state.SkipWithError("could not write the dictionary file");
    return;
  }
  // A file changed moments ago is read again to be sure of it: the
  // unchanged case starts from a settled file, as a session a while after
  // the last edit finds it.
  if (!changed) std::this_thread::sleep_for(std::chrono::milliseconds(3500));
  (void)quorl::userdata::get_dictionary_words(dir);
  for (auto _ : state) {
    if (changed) {
      state.PauseTiming();
      flip = !flip;
      if (!quorl::userdata::save_dictionary_entries(dir, flip ? other : words)) {
        state.SkipWithError("could not change the dictionary file");
      }
      state.ResumeTiming();
    }
    auto read = quorl::userdata::get_dictionary_words(dir);
    benchmark::DoNotOptimize(read);
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_DictionaryWords)
    ->ArgNames({"words", "changed"})
    ->Args({0, 0})
    ->Args({10000, 0})
    ->Args({10000, 1})
    ->Args({100000, 0})
    ->Args({100000, 1})
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
