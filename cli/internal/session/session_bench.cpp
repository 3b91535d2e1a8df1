#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include "testutil/count_flushes.h"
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

// An agent session as the relay road writes it: each request stores one new
// tool output (its four tiers) and lists every earlier reference again, as
// the agent resends its history; the serving node then checks the new
// output and two from the history through the allow-list. Set up at the
// given turn, then measured for kSnapshotEvery requests on from there (each
// window holds one snapshot, which copies the whole ledger): the cost per
// request and per check should not grow with the turn beyond what the
// ledger line itself grows (it lists every earlier reference).
class GrowingSession {
 public:
  explicit GrowingSession(benchmark::State& state)
      : store_(Store::New((tmp_.path() / "sessions").string())) {
    if (!store_) state.SkipWithError("open store");
  }
  bool Request() {
    auto batch = (*store_)->Begin(kSession);
    if (!batch) return false;
    std::string ref = NewContentRef();
    const std::string full = ToolOutput(2048);
    const std::pair<const char*, std::string> tiers[] = {
        {"full", full}, {"extracted", full.substr(0, 512)}, {"summary", "[Bash returned 40 lines, 2048 bytes]"},
        {"breadcrumb", "[Bash called]"}};
    for (const auto& [tier, text] : tiers) {
      if (!(*batch)->Put(ref, tier, text)) return false;
    }
    refs_.push_back(std::move(ref));
    LedgerEntry e;
    e.kind = "content_write";
    e.request_id = fmt::format("req_{:032x}", refs_.size());
    e.content_refs = refs_;
    e.data = base::json::Raw::Trusted(
        fmt::format(R"({{"source":"cli_envelope_offload","bytes_shifted":{}}})", refs_.size() * 2048));
    return (*batch)->Commit(std::move(e)).has_value();
  }
  // The node's checks for the latest request: its new output, the first and
  // a middle one.
  bool Fetch() {
    const std::string req = fmt::format("req_{:032x}", refs_.size());
    for (size_t i : {refs_.size() - 1, size_t{0}, refs_.size() / 2}) {
      auto ok = (*store_)->IsRefAllowedForRequest(kSession, req, refs_[i]);
      if (!ok || !*ok) return false;
    }
    return true;
  }
  bool GrowTo(int64_t turn) {
    while (static_cast<int64_t>(refs_.size()) < turn) {
      if (!Request()) return false;
    }
    return true;
  }

 private:
  static constexpr const char* kSession = "sess_0123456789abcdef";
  testing::TempDir tmp_;
  Result<std::unique_ptr<Store>> store_;
  std::vector<std::string> refs_;
};

// Append plus the node's three checks, per request; "flushes" counts the
// fsync, fdatasync and syncfs calls of each.
void BM_SessionTurn(benchmark::State& state) {
  GrowingSession s(state);
  if (!s.GrowTo(state.range(0) - 1)) {
    state.SkipWithError("set up");
    return;
  }
  const int64_t flushes = testutil::Flushes();
  for (auto _ : state) {
    if (!s.Request() || !s.Fetch()) state.SkipWithError("request");
  }
  state.counters["flushes"] = benchmark::Counter(static_cast<double>(testutil::Flushes() - flushes),
                                                 benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_SessionTurn)->ArgName("turn")->Arg(10)->Arg(1000)->Iterations(kSnapshotEvery);

// The same from just after the turn, for fewer requests than the snapshot
// interval: no snapshot falls in the window (turns 11-40 and 1001-1030), so
// this is the request's own cost.
void BM_SessionTurnBetweenSnapshots(benchmark::State& state) {
  GrowingSession s(state);
  if (!s.GrowTo(state.range(0))) {
    state.SkipWithError("set up");
    return;
  }
  const int64_t flushes = testutil::Flushes();
  for (auto _ : state) {
    if (!s.Request() || !s.Fetch()) state.SkipWithError("request");
  }
  state.counters["flushes"] = benchmark::Counter(static_cast<double>(testutil::Flushes() - flushes),
                                                 benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_SessionTurnBetweenSnapshots)->ArgName("turn")->Arg(10)->Arg(1000)->Iterations(30);

// One allow-list check against the session as it stands at the turn.
void BM_FetchCheck(benchmark::State& state) {
  GrowingSession s(state);
  if (!s.GrowTo(state.range(0))) {
    state.SkipWithError("set up");
    return;
  }
  for (auto _ : state) {
    if (!s.Fetch()) state.SkipWithError("not allowed");
  }
  state.SetItemsProcessed(state.iterations() * 3);
}
BENCHMARK(BM_FetchCheck)->ArgName("turn")->Arg(10)->Arg(1000);

}  // namespace
}  // namespace vornami::session
