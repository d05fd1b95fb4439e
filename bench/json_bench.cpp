// The strict reader over dictionary-shaped files of 2, 8 and 32 MB (an
// array of small records), beside nlohmann's own parse of the same text.
#include <benchmark/benchmark.h>

#include <string>

#include "core/json.hpp"

namespace {

// A dictionary file of about `megabytes` MB: one array of word records.
std::string make_dictionary(std::size_t megabytes) {
  const std::size_t target = megabytes * 1024 * 1024;
  std::string text = "[";
  for (std::size_t i = 0; text.size() < target; ++i) {
    if (i != 0) text += ',';
    const std::string n = std::to_string(1700000000000 + i);
    text += R"({"id":")" + n + R"(","word":"Wörterbuch )" + std::to_string(i) +
            R"(","created_at":)" + n + R"(,"updated_at":)" + n + "}";
  }
  text += "]";
  return text;
}

// One parse of the whole file per iteration; `parse` reports an error text
// or an empty one.
template <class Parse>
void parse_each_time(benchmark::State& state, Parse parse) {
  const std::string text = make_dictionary(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    const std::string error = parse(text);
    if (!error.empty()) state.SkipWithError(error.c_str());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

template <class Doc>
std::string error_of(const quorl::Result<Doc>& parsed) {
  benchmark::DoNotOptimize(parsed);
  return parsed ? std::string() : parsed.error();
}

void BM_ParseStrict(benchmark::State& state) {
  parse_each_time(state,
                  [](const std::string& t) { return error_of(quorl::json::parse_strict(t)); });
}

void BM_ParseStrictOrdered(benchmark::State& state) {
  parse_each_time(
      state, [](const std::string& t) { return error_of(quorl::json::parse_strict_ordered(t)); });
}

// What the strict checks cost on top of a plain parse.
void BM_ParsePlain(benchmark::State& state) {
  parse_each_time(state, [](const std::string& t) {
    auto parsed = quorl::json::Json::parse(t);
    benchmark::DoNotOptimize(parsed);
    return std::string();
  });
}

BENCHMARK(BM_ParseStrict)->Arg(2)->Arg(8)->Arg(32)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseStrictOrdered)->Arg(2)->Arg(8)->Arg(32)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParsePlain)->Arg(2)->Arg(8)->Arg(32)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
