// Build over a session of 1 MB and of 8 MB: the cost should grow with the
// content, no faster (every pattern is one linear pass per file).
#include <benchmark/benchmark.h>

#include <filesystem>

#include <fmt/format.h>

#include "diagnose/diagnose.h"
#include "session/session.h"
#include "testutil/temp_dir.h"

namespace vornami::diagnose {
namespace {

// Conversation-like text with a secret every few lines.
std::string sessionText(size_t bytes, int seed) {
  std::string out;
  out.reserve(bytes + 200);
  for (int i = 0; out.size() < bytes; ++i) {
    out += fmt::format("{{\"turn\":{},\"text\":\"Refactor the parser in module {} and rerun the tests; ", i, seed);
    if (i % 7 == 0) out += fmt::format("token vnm_{:016x} ", static_cast<unsigned>(i * 2654435761u));
    if (i % 11 == 0) out += "cache at redis://cache.internal:6379/0 ";
    out += "the build passed.\"}\n";
  }
  out.resize(bytes);
  return out;
}

void BM_Build(benchmark::State& state) {
  const size_t total = static_cast<size_t>(state.range(0)) << 20;
  testutil::TempDir dir("diagbench");
  const auto root = dir.path() / "sessions";
  auto store = session::Store::New(root.string());
  if (!store || !(*store)->Touch("sess_bench")) {
    state.SkipWithError("session store");
    return;
  }
  // Content tiers of 64 KB (stored as they are) and one ledger.
  constexpr size_t kTier = 64 << 10;
  const size_t tiers = total / 2 / kTier;
  for (size_t i = 0; i < tiers; ++i) {
    if (!(*store)->Put("sess_bench", fmt::format("ref_{:05}", i), "full", sessionText(kTier, static_cast<int>(i)))) {
      state.SkipWithError("put");
      return;
    }
  }
  testutil::WriteText(root / "sess_bench" / "ledger.jsonl", sessionText(total - tiers * kTier, -1));
  testutil::WriteText(dir.path() / "config.toml", "relay_token = \"vnm_abc\"\nmodel = \"qwen3.5:9b\"\n");

  const BuildOptions options{.session_id = "sess_bench",
                             .version = "bench",
                             .redact = {"module \\d+"},
                             .sessions_root = root.string(),
                             .config_path = dir.path() / "config.toml",
                             .output_dir = dir.path() / "out"};
  for (auto _ : state) {
    auto r = Build(options);
    if (!r) {
      state.SkipWithError(r.error().message().c_str());
      return;
    }
    benchmark::DoNotOptimize(r->Path);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * total));
}
BENCHMARK(BM_Build)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vornami::diagnose
