// Our writer and scanner against nlohmann on a realistic agent request.
#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "base/json.h"
#include "testutil/agent_request.h"

namespace {

using namespace vornami::base;

// Times the json readers and writers against nlohmann on one shared request body, which is built
// on the first call and then returned by reference. Each benchmark prepares its input ahead of the
// timed loop, passes its result to DoNotOptimize so the work is not dropped, and reports
// throughput as input bytes times iterations. Rates therefore count the text taken in, not the
// output produced.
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

// Parse yields the whole request as one Raw in compact form, where ScanObject splits it into
// members.
void BM_RawParse(benchmark::State& state) {
  for (auto _ : state) {
    auto raw = json::Raw::Parse(Request());
    benchmark::DoNotOptimize(raw);
  }
  state.SetBytesProcessed(state.iterations() * Request().size());
}
BENCHMARK(BM_RawParse);

void BM_ObjectViewScan(benchmark::State& state) {
  for (auto _ : state) {
    auto view = json::ObjectView::Scan(Request());
    benchmark::DoNotOptimize(view);
  }
  state.SetBytesProcessed(state.iterations() * Request().size());
}
BENCHMARK(BM_ObjectViewScan);

// A request's messages and their blocks read again from the request's
// compact text, as each stage of the proxy does: through the checking
// scanners (0) or the compact readers (1).
void BM_ReadMessagesAgain(benchmark::State& state) {
  // Held by value, because the object it is taken from is a temporary that ends with this
  // statement.
  const json::Raw messages = json::ScanObject(Request()).value().at("messages");
  const bool compact = state.range(0) == 1;
  for (auto _ : state) {
    // The overload makes the difference: a Raw marked as checked is read from its structure alone,
    // while its bare text carries no mark and is checked in full.
    auto items = compact ? json::ScanArray(messages) : json::ScanArray(messages.text());
    size_t blocks = 0;
    for (const json::Raw& m : *items) {
      auto msg = compact ? json::ObjectView::ScanCompact(m.text()) : json::ObjectView::Scan(m.text());
      json::Raw content = msg->Value(msg->Find("content"));
      // Content that is a plain string has no blocks to read.
      if (!content.IsArray()) continue;
      auto list = compact ? json::ScanArray(content) : json::ScanArray(content.text());
      for (const json::Raw& b : *list) {
        auto block = compact ? json::ObjectView::ScanCompact(b.text()) : json::ObjectView::Scan(b.text());
        // Adds 1 for a block that has a type, so the key lookup feeds a result the loop must keep.
        blocks += block->Find("type") != json::ObjectView::npos;
      }
    }
    benchmark::DoNotOptimize(blocks);
  }
  // Counts the messages text once per pass, though messages and blocks are scanned again inside
  // it.
  state.SetBytesProcessed(state.iterations() * messages.text().size());
}
BENCHMARK(BM_ReadMessagesAgain)->Arg(0)->Arg(1);

// The request's tool results decoded from their literals, as the proxy
// first reads each one (source, listings, JSON: an escape every few bytes).
void BM_DecodeToolResults(benchmark::State& state) {
  // Collected before timing starts, so the loop below measures decoding without any scanning.
  std::vector<std::string> literals;
  size_t bytes = 0;
  const json::Raw messages = json::ScanObject(Request()).value().at("messages");
  const std::vector<json::Raw> items = json::ScanArray(messages).value();
  for (const json::Raw& m : items) {
    auto msg = json::ObjectView::Scan(m.text()).value();
    json::Raw content = msg.Value(msg.Find("content"));
    if (!content.IsArray()) continue;
    const std::vector<json::Raw> blocks = json::ScanArray(content).value();
    for (const json::Raw& b : blocks) {
      auto block = json::ObjectView::Scan(b.text()).value();
      size_t at = block.Find("content");
      // The npos test comes first so that Value is not asked for a missing member; content given
      // as a list of blocks is passed over too.
      if (at == json::ObjectView::npos || !block.Value(at).IsString()) continue;
      literals.push_back(block.Value(at).text());
      // Counts the literal with its quotes and escapes: "a\n" adds 5 bytes though it decodes to 2.
      bytes += literals.back().size();
    }
  }
  for (auto _ : state) {
    for (const std::string& lit : literals) {
      auto text = json::DecodeString(lit);
      benchmark::DoNotOptimize(text);
    }
  }
  state.SetBytesProcessed(state.iterations() * bytes);
}
BENCHMARK(BM_DecodeToolResults);

// The tree is built and destroyed within each pass, so the time covers both.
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
  // Member values stay as Raw text, so no parsed tree is walked when writing, unlike in the two
  // benchmarks above.
  auto obj = json::ScanObject(Request()).value();
  for (auto _ : state) {
    // A new writer each pass keeps output from piling up across iterations.
    json::Writer w(Request().size());
    w.Object(obj);
    benchmark::DoNotOptimize(w.str());
  }
  state.SetBytesProcessed(state.iterations() * Request().size());
}
BENCHMARK(BM_WriteRawObject);

}  // namespace
