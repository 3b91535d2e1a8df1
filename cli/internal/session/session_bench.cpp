#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include "session/internal/test_util.h"
#include "session/session.h"

namespace vornami::session {
namespace {

std::string ToolOutput(size_t n) {
  std::string out;
  out.reserve(n + 64);
  for (int i = 0; out.size() < n; ++i) {
    out += fmt::format("src/module_{}/file_{}.go:{}: func handler{}() error {{\n", i % 17, i % 101,
                       i, i);
  }
  out.resize(n);
  return out;
}

// One content_write entry per request, as the proxy appends them. Sessions
// are rotated every 100 entries: each append rescans its session's ledger
// for the snapshot check, so the cost depends on the session's length.
void BM_Append(benchmark::State& state) {
  testing::TempDir tmp;
  auto store = Store::New((tmp.path() / "sessions").string());
  if (!store) {
    state.SkipWithError("open store");
    return;
  }
  int64_t n = 0;
  for (auto _ : state) {
    LedgerEntry e;
    e.kind = "content_write";
    e.request_id = "req_0123456789abcdef0123456789abcdef";
    e.content_refs = {NewContentRef(), NewContentRef()};
    e.data = base::json::Raw::Trusted(R"({"source":"cli_envelope_offload","bytes_shifted":48213})");
    auto r = (*store)->Append(fmt::format("sess_{:016x}", n / 100), std::move(e));
    if (!r) state.SkipWithError(r.error().message().c_str());
    ++n;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Append);

void BM_Put(benchmark::State& state) {
  testing::TempDir tmp;
  auto store = Store::New((tmp.path() / "sessions").string());
  const std::string content = ToolOutput(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    auto st = (*store)->Put("sess_0123456789abcdef", NewContentRef(), "full", content);
    if (!st) state.SkipWithError(st.error().message().c_str());
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Put)->Arg(1024)->Arg(1 << 20);

void BM_Get(benchmark::State& state) {
  testing::TempDir tmp;
  auto store = Store::New((tmp.path() / "sessions").string());
  const std::string content = ToolOutput(static_cast<size_t>(state.range(0)));
  const std::string ref = NewContentRef();
  if (!(*store)->Put("sess_0123456789abcdef", ref, "full", content)) {
    state.SkipWithError("put");
    return;
  }
  for (auto _ : state) {
    auto got = (*store)->Get("sess_0123456789abcdef", ref, "full");
    if (!got || !*got || (*got)->size() != content.size()) state.SkipWithError("get");
    benchmark::DoNotOptimize(got);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Get)->Arg(1024)->Arg(1 << 20);

void BM_IsRefAllowed(benchmark::State& state) {
  testing::TempDir tmp;
  auto store = Store::New((tmp.path() / "sessions").string());
  std::string last;
  for (int i = 0; i < state.range(0); ++i) {
    LedgerEntry e;
    e.kind = "content_write";
    e.request_id = fmt::format("req_{:032x}", i);
    last = NewContentRef();
    e.content_refs = {last};
    (void)(*store)->Append("sess_0123456789abcdef", std::move(e));
  }
  const std::string req = fmt::format("req_{:032x}", state.range(0) - 1);
  for (auto _ : state) {
    auto r = (*store)->IsRefAllowedForRequest("sess_0123456789abcdef", req, last);
    if (!r || !*r) state.SkipWithError("not allowed");
  }
}
BENCHMARK(BM_IsRefAllowed)->Arg(200);

}  // namespace
}  // namespace vornami::session
