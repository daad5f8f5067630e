// The pinyin engine's cost at the first Chinese letter (loading its dictionary) and at each
// letter after (the candidates for the letters so far).
#include <benchmark/benchmark.h>

#include "keyboard/googlepinyin_engine.h"

namespace {

using namespace nimbra::keyboard;

void BM_LoadDictionary(benchmark::State& state) {
  const std::string dictionary = default_pinyin_dictionary();
  for (auto _ : state) {
    auto engine = load_googlepinyin(dictionary);
    if (!engine) state.SkipWithError("no dictionary");
    benchmark::DoNotOptimize(engine.get());
  }
}
BENCHMARK(BM_LoadDictionary)->Unit(benchmark::kMillisecond);

// Each prefix of a name as it is typed, with the bar's worth of candidates.
void BM_CandidatesPerLetter(benchmark::State& state) {
  auto engine = load_googlepinyin(default_pinyin_dictionary());
  if (!engine) {
    state.SkipWithError("no dictionary");
    return;
  }
  const std::string typed = "zhangxiaoming";
  for (auto _ : state) {
    for (std::size_t n = 1; n <= typed.size(); ++n) {
      benchmark::DoNotOptimize(engine->candidates(std::string_view(typed).substr(0, n), 60));
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(typed.size()));
}
BENCHMARK(BM_CandidatesPerLetter)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
