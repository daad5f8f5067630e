// Parsing speed on the conformance inputs (hard cases, about a third relative to a base)
// and on ordinary https URLs. bench/url/compare.mjs puts these figures next to Node's URL.

#include <benchmark/benchmark.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "url/url.h"

namespace {

// Two benchmarks each parse a whole list of URLs per iteration. The lists come from function-local
// statics, filled on first use and fetched before the timing loop, so file reading and JSON
// parsing stay out of the figures. Bases are parsed while loading too, so the timed work on a
// relative input is that input alone.
struct input_case {
  std::string input;
  std::optional<nimbra::url::url> base;
};

// A file that cannot be opened gives an empty string: the JSON parse then throws, while the list
// of https URLs comes out empty.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

const std::vector<input_case>& wpt_cases() {
  static const std::vector<input_case> cases = [] {
    std::vector<input_case> out;
    const auto data =
        nlohmann::json::parse(read_file(NIMBRA_SOURCE_DIR "/tests/url/data/urltestdata.json"));
    for (const auto& c : data) {
      // Entries of the array that are not objects carry no input to parse.
      if (!c.is_object()) continue;
      input_case ic{c["input"], std::nullopt};
      if (c["base"].is_string()) ic.base = nimbra::url::parse(c["base"].get<std::string>());
      out.push_back(std::move(ic));
    }
    return out;
  }();
  return cases;
}

const std::vector<std::string>& https_urls() {
  static const std::vector<std::string> urls = [] {
    std::vector<std::string> out;
    std::istringstream lines(read_file(NIMBRA_SOURCE_DIR "/bench/url/data/https_urls.txt"));
    for (std::string line; std::getline(lines, line);) {
      if (!line.empty()) out.push_back(line);
    }
    return out;
  }();
  return urls;
}

void BM_ParseWptInputs(benchmark::State& state) {
  const auto& cases = wpt_cases();
  for (auto _ : state) {
    for (const auto& c : cases) {
      auto u = nimbra::url::parse(c.input, c.base ? &*c.base : nullptr);
      benchmark::DoNotOptimize(u);
    }
  }
  // An item is one URL, not one pass: 10 iterations over 800 cases count as 8000 items.
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(cases.size()));
}
BENCHMARK(BM_ParseWptInputs)->UseRealTime();

void BM_ParseHttpsUrls(benchmark::State& state) {
  const auto& urls = https_urls();
  // Summed before the loop, this is the input size of one pass; URLs of 20, 30 and 50 bytes give
  // 100 per iteration.
  std::size_t bytes = 0;
  for (const auto& u : urls) bytes += u.size();
  for (auto _ : state) {
    for (const auto& text : urls) {
      auto u = nimbra::url::parse(text);
      benchmark::DoNotOptimize(u);
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(urls.size()));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_ParseHttpsUrls)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
