// Our writer and scanner against nlohmann on a realistic agent request.
#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "testutil/agent_request.h"

namespace {

using namespace vornami::base;

const std::string& Request() {
  static const std::string body = vornami::testutil::AgentRequest(200 * 1024);
  return body;
}

void BM_ScanObject(benchmark::State& state) {
  for (auto _ : state) {
    auto obj = json::ScanObject(Request());
    benchmark::DoNotOptimize(obj);
  }
  state.SetBytesProcessed(state.iterations() * Request().size());
}
BENCHMARK(BM_ScanObject);

void BM_RawParse(benchmark::State& state) {
  for (auto _ : state) {
    auto raw = json::Raw::Parse(Request());
    benchmark::DoNotOptimize(raw);
  }
  state.SetBytesProcessed(state.iterations() * Request().size());
}
BENCHMARK(BM_RawParse);

void BM_NlohmannParse(benchmark::State& state) {
  for (auto _ : state) {
    auto v = nlohmann::json::parse(Request());
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(state.iterations() * Request().size());
}
BENCHMARK(BM_NlohmannParse);

void BM_WriterMarshal(benchmark::State& state) {
  auto v = nlohmann::json::parse(Request());
  for (auto _ : state) {
    std::string out = json::Marshal(v);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(state.iterations() * Request().size());
}
BENCHMARK(BM_WriterMarshal);

void BM_NlohmannDump(benchmark::State& state) {
  auto v = nlohmann::json::parse(Request());
  for (auto _ : state) {
    std::string out = v.dump();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(state.iterations() * Request().size());
}
BENCHMARK(BM_NlohmannDump);

void BM_WriteRawObject(benchmark::State& state) {
  auto obj = json::ScanObject(Request()).value();
  for (auto _ : state) {
    json::Writer w(Request().size());
    w.Object(obj);
    benchmark::DoNotOptimize(w.str());
  }
  state.SetBytesProcessed(state.iterations() * Request().size());
}
BENCHMARK(BM_WriteRawObject);

}  // namespace
