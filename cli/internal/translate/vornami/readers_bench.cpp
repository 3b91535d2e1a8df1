// Every reader of outside text at 1 MB and 8 MB, on the inputs that once made
// one of them superlinear: objects with very many keys, long arrays, strings
// full of escapes, many tool calls and system reminders in one text. The
// per-byte time of the 8 MB case must stay close to that of the 1 MB case.
// This package is the lowest one that sees all of these readers.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <sys/resource.h>

#include <string>

#include "base/json.h"
#include "protocol/envelope.h"
#include "toolparse/toolparse.h"
#include "translate/records.h"
#include "translate/vornami/envelope_translate.h"

namespace vornami::translatevornami {
namespace {

namespace json = base::json;

constexpr int64_t kMB = 1024 * 1024;

// `"k000000":"v",…` members up to about `bytes`, without braces.
std::string ManyMembers(size_t bytes) {
  std::string out;
  out.reserve(bytes + 32);
  for (int i = 0; out.size() < bytes; ++i) {
    if (i > 0) out += ',';
    fmt::format_to(std::back_inserter(out), R"("k{:07}":{})", i, i % 2 ? "\"v\"" : "1");
  }
  return out;
}

// prefix + members + suffix, built by appending (g++ 12 warns wrongly about
// operator+ on a literal and a string).
std::string Object(std::string_view prefix, size_t bytes, std::string_view suffix) {
  std::string out(prefix);
  out += ManyMembers(bytes);
  out += suffix;
  return out;
}

// Also counts the page faults per call: first-touched memory (an output
// the allocator maps afresh on every call) costs more than the reading itself
// on some machines, and this tells the two apart.
template <class Fn>
void Run(benchmark::State& state, const std::string& input, Fn&& read) {
  rusage before{}, after{};
  getrusage(RUSAGE_SELF, &before);
  for (auto _ : state) {
    auto r = read(input);
    benchmark::DoNotOptimize(r);
  }
  getrusage(RUSAGE_SELF, &after);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(input.size()));
  state.counters["faults"] = benchmark::Counter(static_cast<double>(after.ru_minflt - before.ru_minflt),
                                                benchmark::Counter::kAvgIterations);
}

void BM_ScanObjectManyKeys(benchmark::State& state) {
  std::string in = Object("{", static_cast<size_t>(state.range(0)), "}");
  Run(state, in, [](const std::string& s) { return json::ScanObject(s); });
}

void BM_ScanObjectOrderedManyKeys(benchmark::State& state) {
  std::string in = Object("{", static_cast<size_t>(state.range(0)), "}");
  Run(state, in, [](const std::string& s) { return json::ScanObjectOrdered(s); });
}

void BM_ScanArrayOfIntegers(benchmark::State& state) {
  std::string in = "[";
  for (int i = 0; in.size() < static_cast<size_t>(state.range(0)); ++i) {
    if (i > 0) in += ',';
    in += std::to_string(1000000 + i);
  }
  in += ']';
  Run(state, in, [](const std::string& s) { return json::ScanArray(s); });
}

void BM_RawParseEscapedString(benchmark::State& state) {
  std::string in = "\"";
  while (in.size() < static_cast<size_t>(state.range(0))) in += R"(\n\t\"\\\u00e9<a & b>)";
  in += '"';
  Run(state, in, [](const std::string& s) { return json::Raw::Parse(s); });
}

void BM_DecodeStringEscaped(benchmark::State& state) {
  std::string in = "\"";
  while (in.size() < static_cast<size_t>(state.range(0))) in += R"(\n\t\"\\\u00e9<a & b>)";
  in += '"';
  Run(state, in, [](const std::string& s) { return json::DecodeString(s); });
}

// A stream line whose object carries many keys the record does not know.
void BM_OllamaStreamChunkManyKeys(benchmark::State& state) {
  std::string in = Object(R"({"model":"m","message":{"role":"assistant","content":"hi"},"done":false,)",
                         static_cast<size_t>(state.range(0)), "}");
  Run(state, in, [](const std::string& s) { return translate::OllamaStreamChunk::FromJSON(s); });
}

void BM_RequestEnvelopeManyKeys(benchmark::State& state) {
  std::string in = Object(R"({"protocol_version":3,"envelope_type":"request","request_id":"r",)",
                         static_cast<size_t>(state.range(0)), "}");
  Run(state, in, [](const std::string& s) { return protocol::RequestEnvelope::FromJSON(s); });
}

// One tool-call block whose body has many members.
void BM_ExtractOneLargeCall(benchmark::State& state) {
  std::string in = Object(R"(<tool_call>{"name":"Write","arguments":{"a":1},)",
                         static_cast<size_t>(state.range(0)), "}</tool_call>");
  Run(state, in, [](const std::string& s) { return toolparse::Extract(s); });
}

// Prose with a tool call in each of its forms, over and over.
void BM_ExtractManyCalls(benchmark::State& state) {
  std::string in;
  for (int i = 0; in.size() < static_cast<size_t>(state.range(0)); ++i) {
    fmt::format_to(std::back_inserter(in),
                   "Step {0}: reading the file first.\n<tool_call>{{\"name\":\"Read\",\"arguments\":"
                   "{{\"file_path\":\"/src/f{0}.go\"}}}}</tool_call>\nThen the search:\n```json\n"
                   "{{\"name\":\"Grep\",\"arguments\":{{\"pattern\":\"p{0}\"}}}}\n```\nand "
                   "Bash(command=\"ls {0}\") to list.\n",
                   i);
  }
  Run(state, in, [](const std::string& s) { return toolparse::Extract(s); });
}

void BM_ExtractReminders(benchmark::State& state) {
  std::string in = "You are a coding agent.\n\n";
  for (int i = 0; in.size() < static_cast<size_t>(state.range(0)); ++i) {
    fmt::format_to(std::back_inserter(in),
                   "<system-reminder>\nContents of /src/file{0}.go changed; the todo list has {0} "
                   "items.\n</system-reminder>\n\n\nSection {0} of the instructions.\n",
                   i);
  }
  Run(state, in, [](const std::string& s) { return ExtractReminders(s); });
}

#define READER_BENCH(fn) BENCHMARK(fn)->Arg(kMB)->Arg(8 * kMB)->Unit(benchmark::kMillisecond)
READER_BENCH(BM_ScanObjectManyKeys);
READER_BENCH(BM_ScanObjectOrderedManyKeys);
READER_BENCH(BM_ScanArrayOfIntegers);
READER_BENCH(BM_RawParseEscapedString);
READER_BENCH(BM_DecodeStringEscaped);
READER_BENCH(BM_OllamaStreamChunkManyKeys);
READER_BENCH(BM_RequestEnvelopeManyKeys);
READER_BENCH(BM_ExtractOneLargeCall);
READER_BENCH(BM_ExtractManyCalls);
READER_BENCH(BM_ExtractReminders);

}  // namespace
}  // namespace vornami::translatevornami
