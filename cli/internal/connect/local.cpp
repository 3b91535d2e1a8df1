#include "connect/internal/local.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "backoff/backoff.h"
#include "base/files.h"
#include "base/text.h"
#include "connect/internal/sse.h"
#include "connect/subagent_local.h"
#include "config/config.h"
#include "engine/retry.h"
#include "httpclient/httpclient.h"
#include "httpserve/response.h"
#include "logx/logx.h"
#include "translate/stream.h"

namespace vornami::connect {
namespace json = base::json;
using std::chrono::steady_clock;

namespace {

// One thread for the process runs the timed work of every call: the
// ": keepalive" comments until its first token and the check for a stalled
// stream. A thread made and joined per call costs two waits for a CPU on a
// busy machine, on every request.
class CallTicker {
 public:
  // Runs at its due time; gives the next one, or nullopt when done.
  using Tick = std::function<std::optional<steady_clock::time_point>()>;

  static CallTicker& Get() {
    static auto* ticker = new CallTicker();  // lives until the process ends
    return *ticker;
  }

  uint64_t Add(steady_clock::time_point first, Tick tick) {
    std::lock_guard lock(mu_);
    if (!started_) {
      std::thread([this] { Run(); }).detach();
      started_ = true;
    }
    uint64_t id = nextID_++;
    entries_.emplace(id, Entry{std::move(tick), first});
    // The thread is woken only when it would otherwise sleep past this
    // entry's first turn: most calls end long before it is due, and a
    // wake-up per call is a hand-off per request.
    if (first < wakeAt_) changed_.notify_all();
    return id;
  }

  // No tick for `id` starts once this returns; with `wait`, none is running
  // either.
  void Remove(uint64_t id, bool wait) {
    std::unique_lock lock(mu_);
    entries_.erase(id);
    if (wait) changed_.wait(lock, [&] { return running_ != id; });
  }

 private:
  struct Entry {
    Tick tick;
    steady_clock::time_point next;
  };

  void Run() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (entries_.empty()) {
        wakeAt_ = steady_clock::time_point::max();
        changed_.wait(lock);
        continue;
      }
      auto due = entries_.begin();
      for (auto it = entries_.begin(); it != entries_.end(); ++it) {
        if (it->second.next < due->second.next) due = it;
      }
      // A copy: the entry may be gone by the time the wait ends.
      const steady_clock::time_point next = due->second.next;
      if (steady_clock::now() < next) {
        wakeAt_ = next;
        changed_.wait_until(lock, next);
        continue;  // the entries may have changed meanwhile
      }
      wakeAt_ = steady_clock::time_point::min();  // awake
      uint64_t id = due->first;
      Tick tick = due->second.tick;
      running_ = id;
      lock.unlock();
      std::optional<steady_clock::time_point> again = tick();
      lock.lock();
      running_ = 0;
      changed_.notify_all();
      if (auto it = entries_.find(id); it != entries_.end()) {
        if (again) {
          it->second.next = *again;
        } else {
          entries_.erase(it);
        }
      }
    }
  }

  std::mutex mu_;  // guards the members below
  std::condition_variable changed_;
  std::map<uint64_t, Entry> entries_;
  uint64_t nextID_ = 1;
  uint64_t running_ = 0;  // the entry whose tick runs, 0: none
  // When the thread wakes next on its own (max: not before a notify; min:
  // it is awake and will look at the entries before it sleeps again).
  steady_clock::time_point wakeAt_ = steady_clock::time_point::max();
  bool started_ = false;
};

// Writes ": keepalive" comments until the first token, the context's end or
// Stop, whichever comes first.
class KeepAlive {
 public:
  KeepAlive(const base::Context& ctx, std::shared_ptr<sseWriter> sse,
            std::chrono::milliseconds every)
      : id_(CallTicker::Get().Add(steady_clock::now() + every,
                                  [sse = std::move(sse), every]() {
                                    if (sse) sse->WriteRaw(": keepalive\n\n");
                                    return std::optional(steady_clock::now() + every);
                                  })),
        hook_(ctx.OnCancel([this] { Stop(false); })) {}
  ~KeepAlive() {
    hook_.reset();
    Stop();
  }
  // With `wait`, no comment is being written either once this returns.
  void Stop(bool wait = true) { CallTicker::Get().Remove(id_, wait); }

 private:
  uint64_t id_;
  base::Context::CancelHook hook_;
};

// Ends a call (cancels `call`) once Ollama sent nothing for `limit`: from
// its headers, and again from every line it sends. The keep-alive comments
// are ours and do not count.
class StallWatch {
 public:
  StallWatch(base::Context call, std::chrono::milliseconds limit)
      : state_(std::make_shared<State>()) {
    state_->last.store(steady_clock::now().time_since_epoch().count());
    id_ = CallTicker::Get().Add(
        steady_clock::now() + limit,
        [state = state_, call = std::move(call),
         limit]() -> std::optional<steady_clock::time_point> {
          steady_clock::time_point last{
              steady_clock::duration(state->last.load(std::memory_order_relaxed))};
          if (steady_clock::now() < last + limit) return last + limit;
          state->stalled.store(true);
          call.Cancel();
          return std::nullopt;
        });
  }
  ~StallWatch() { CallTicker::Get().Remove(id_, true); }
  StallWatch(const StallWatch&) = delete;
  StallWatch& operator=(const StallWatch&) = delete;

  void Heard() {
    state_->last.store(steady_clock::now().time_since_epoch().count(), std::memory_order_relaxed);
  }
  bool Stalled() const { return state_->stalled.load(); }

 private:
  struct State {
    std::atomic<steady_clock::rep> last{0};
    std::atomic<bool> stalled{false};
  };
  std::shared_ptr<State> state_;
  uint64_t id_ = 0;
};

base::Error Cancelled(const base::Context& ctx) {
  return base::Error::Wrap("inference cancelled", ctx.Err());
}

// The "error" text of an error line; empty when the line is not one.
std::string StreamErrorText(std::string_view line) {
  // Every line is asked (see Contains).
  if (!base::Contains(line, "\"error\"")) return {};
  auto obj = json::ScanObject(line);
  if (!obj) return {};
  auto it = obj->find("error");
  if (it == obj->end() || !it->second.IsString()) return {};
  auto text = json::DecodeString(it->second.text());
  return text ? *text : std::string{};
}

base::Error StallError(std::chrono::milliseconds limit) {
  return base::Error(fmt::format("read ollama stream: no output from Ollama for {}",
                                 base::FormatDuration(limit)),
                     base::ErrorCode::kDeadlineExceeded);
}

// `watch` cancels the context the body was opened with when Ollama stalls.
base::Result<engine::InferenceResult> ReadChatStream(
    const base::Context& ctx, httpclient::Stream& body, const LocalInferenceRunner& r,
    const requesttool::ToolNames* valid, StallWatch& watch) {
  KeepAlive keepalive(ctx, r.sse, r.keepAliveEvery);
  std::optional<toolparse::NameSet> names;
  if (valid != nullptr) names.emplace(valid->names().begin(), valid->names().end());
  translate::StreamTranslator tr(std::move(names));
  // A further attempt of the loop continues after the blocks already on the
  // wire (the writer stops one a failed attempt left open); blocks of a
  // dropped last chunk never went out, so their indices are free again.
  int64_t first = r.startBlockIndex;
  if (r.sse) first = std::max(first, r.sse->nextBlockIndex());
  if (first > 0) tr.SetBlockIndex(first);

  // The events of the lines that arrived together leave in one send, at the
  // latest when the next read would wait (or the call ends, whichever way).
  // Once the whole answer is in, its last events wait for the turn's end,
  // which follows without a wait: the answer's end leaves in one send.
  struct PendingEvents {
    std::shared_ptr<sseWriter> sse;
    std::string wire;
    void Send(bool held = false) {
      if (!wire.empty() && sse) {
        if (held) {
          sse->WriteRawHeld(wire);
        } else {
          sse->WriteRaw(wire);
        }
      }
      wire.clear();
    }
    ~PendingEvents() { Send(); }
  } pending{r.sse, {}};

  engine::InferenceResult result;
  bool first_token = false;
  int malformed = 0;
  translate::OllamaStreamChunk chunk;  // each line is read into it
  for (;;) {
    if (!body.LineBuffered()) pending.Send(/*held=*/body.Arrived());
    if (ctx.Done()) return base::Fail(Cancelled(ctx));
    auto line = body.ReadLine(1 << 20);
    if (watch.Stalled()) {
      logx::Printf("[local] ollama sent nothing for {}: ending the call",
                   base::FormatDuration(r.stallAfter));
      return base::Fail(StallError(r.stallAfter));
    }
    if (!line) {
      if (ctx.Done()) return base::Fail(Cancelled(ctx));
      return base::WrapFail("read ollama stream", line.error());
    }
    if (!*line) break;
    watch.Heard();
    std::string_view text = **line;
    if (text.empty()) continue;
    if (std::string err = StreamErrorText(text); !err.empty()) {
      return base::Fail(fmt::format("ollama error: {}", err));
    }
    if (auto read = translate::OllamaStreamChunk::FromJSONInto(text, chunk); !read) {
      ++malformed;
      logx::Printf("[local] skipping malformed Ollama chunk: {} ({} consecutive)",
                   read.error().message(), malformed);
      if (malformed >= 5) {
        return base::Fail(
            fmt::format("aborting: {} consecutive malformed chunks from Ollama", malformed));
      }
      continue;
    }
    if (!first_token && (!chunk.message.content.empty() || chunk.done)) {
      first_token = true;
      keepalive.Stop();
      logx::Printf("[local] ← first token from ollama (TTFT: {}ms)", msSince(r.start));
    }
    if (r.sse && tr.AppendPlainText(chunk, pending.wire)) {
      malformed = 0;
      continue;
    }
    auto events = tr.Translate(chunk);
    if (!events) {
      logx::Printf("[local] translate error: {}", events.error().message());
      return base::WrapFail("translate chunk", events.error());
    }
    if (chunk.done) {
      for (auto& ev : *events) result.Events.push_back(std::move(ev));
      result.PromptTokens = chunk.prompt_eval_count;
      result.CompletionTokens = chunk.eval_count;
      result.DoneReason = chunk.done_reason;
      result.ToolCalls = std::move(chunk.message.tool_calls);
    } else if (r.sse) {
      for (const auto& ev : *events) ev.AppendTo(pending.wire);
    }
    malformed = 0;
  }
  result.OutputStats = tr.OutputStats();
  result.ResponseText = tr.AccumulatedText();
  result.ThinkingText = tr.AccumulatedThinking();
  result.LastBlockIndex = tr.BlockIndex();
  result.ToolCallExtractionSource = tr.ToolCallExtractionSource();
  return result;
}

}  // namespace

int64_t msSince(steady_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(steady_clock::now() - t).count();
}

engine::ToolInterceptor settleBeforeTools(std::shared_ptr<sseWriter> sse, engine::ToolInterceptor next) {
  return [sse = std::move(sse), next = std::move(next)](const base::Context& ctx,
                                                        engine::InferenceResult& result,
                                                        translate::AnthropicRequest& request) {
    if (!result.ToolCalls.empty() && sse) sse->Settle();
    return next && next(ctx, result, request);
  };
}

bool localIsTransientError(const base::Error& err) {
  const std::string& m = err.message();
  if (m.empty()) return false;
  for (std::string_view word :
       {"connection refused", "connection reset", "timeout", "EOF", "broken pipe"}) {
    if (m.find(word) != std::string::npos) return true;
  }
  return false;
}

base::Result<engine::InferenceResult> LocalInferenceRunner::RunInference(
    const base::Context& ctx, std::string_view body, engine::StreamSink& /*sink*/,
    const requesttool::ToolNames* valid_tool_names) {
  // What the last call held back goes out before this one waits.
  if (sse) sse->Settle();
  auto client = httpclient::StreamingWithHeaderTimeout(
      std::chrono::seconds(headerTimeoutSec > 30 ? headerTimeoutSec : 0));
  httpclient::Request req;
  req.method = "POST";
  req.url = ollamaURL + "/api/chat";
  req.headers = {{"Content-Type", "application/json"}};
  req.body = std::string(body);

  for (int attempt = 0; attempt < 2; ++attempt) {
    if (attempt > 0) {
      auto delay = backoff::Next(1);
      if (!ctx.SleepFor(delay)) return base::Fail(Cancelled(ctx));
      logx::Printf("[local] retrying ollama request (attempt {})", 1);
      engine::LogRetry(engine::kRetryTransient, "connect", 1, engine::kActionRetry,
                       std::chrono::duration_cast<std::chrono::milliseconds>(delay).count(), "",
                       "transient");
    }
    // The watchdog ends a stalled body through a context of the call's own.
    const base::Context call = ctx.WithCancel();
    auto stream = client->Open(call, req);
    if (!stream) {
      const base::Error& err = stream.error();
      if (attempt == 0 && localIsTransientError(err)) {
        logx::Printf("[local] ollama transient error: {} (will retry)", err.message());
        continue;
      }
      if (err.message().find("connection refused") != std::string::npos) {
        return base::Fail(fmt::format("cannot connect to local Ollama at {} — is Ollama running?",
                                      ollamaURL));
      }
      if (ctx.Done()) return base::Fail(Cancelled(ctx));
      base::Error wrapped = base::Error::Wrap("ollama request", err);
      if (localIsTransientError(err)) return base::Fail(engine::TransientInferenceError(wrapped));
      return base::Fail(std::move(wrapped));
    }
    httpclient::Stream& s = **stream;
    int status = s.status();
    if (status >= 500 && attempt == 0) {
      auto text = s.ReadAll(4096);
      s.Close();
      logx::Printf("[local] ollama {}: {} (will retry)", status, text ? *text : std::string{});
      continue;
    }
    if (status != 200) {
      auto text = s.ReadAll(4096);
      s.Close();
      base::Error err(fmt::format("ollama error (status {}): {}", status,
                                  text ? *text : std::string{}));
      if (status >= 500) return base::Fail(engine::TransientInferenceError(err));
      return base::Fail(std::move(err));
    }
    StallWatch watch(call, stallAfter);
    auto result = ReadChatStream(ctx, s, *this, valid_tool_names, watch);
    s.Close();
    // Only a whole answer's end waits for the turn's.
    if (!result && sse) sse->Settle();
    return result;
  }
  return base::Fail("ollama request: no attempt left");  // not reached: attempt 1 returns
}

namespace {

// Owns the discarded stream its runner writes to.
class subAgentRunner final : public engine::InferenceRunner {
 public:
  subAgentRunner(const std::string& ollamaURL, steady_clock::time_point start)
      : runner_(ollamaURL, start, initSSE(discard_), 0) {
    runner_.WithHeaderTimeout(30);
  }
  base::Result<engine::InferenceResult> RunInference(const base::Context& ctx, std::string_view body,
                                                     engine::StreamSink& sink,
                                                     const requesttool::ToolNames* valid_tool_names) override {
    return runner_.RunInference(ctx, body, sink, valid_tool_names);
  }

 private:
  httpserve::DiscardResponse discard_;
  LocalInferenceRunner runner_;
};

}  // namespace

std::unique_ptr<engine::InferenceRunner> LocalSubAgentRunner(const std::string& ollamaURL, const std::string&,
                                                             steady_clock::time_point start) {
  return std::make_unique<subAgentRunner>(ollamaURL, start);
}

bool isOllamaReachable(const base::Context& ctx, std::string_view ollamaURL,
                       std::chrono::milliseconds timeout) {
  auto client = httpclient::ShortRequestWithTimeout(std::chrono::seconds(30));
  httpclient::Request req;
  req.url = std::string(ollamaURL) + "/api/tags";
  auto resp = client->Do(ctx.WithTimeout(timeout), req, 64 << 10);
  return resp && resp->status == 200;
}

RequestStats buildRequestStats(const optimize::RequestTrace* trace,
                               const engine::InferenceResult* result, int64_t elapsedMs) {
  RequestStats s;
  if (trace != nullptr && trace->EstimatedTokensBefore > 0) {
    s.InputTokens = trace->EstimatedTokensBefore;
    s.OutputTokens = trace->EstimatedTokensAfter;
    s.ReductionPercent = (1.0 - static_cast<double>(trace->EstimatedTokensAfter) /
                                    static_cast<double>(trace->EstimatedTokensBefore)) *
                         100.0;
  } else if (result != nullptr) {
    s.InputTokens = result->PromptTokens;
    s.OutputTokens = result->CompletionTokens;
  }
  if (elapsedMs > 0) {
    s.InferenceTimeMs = elapsedMs;
    if (result != nullptr) {
      s.TokensPerSecond = static_cast<double>(result->CompletionTokens) /
                          (static_cast<double>(elapsedMs) / 1000.0);
    }
  }
  if (trace != nullptr) {
    s.ToolsOriginal = trace->ToolCountBefore;
    s.ToolsOptimized = trace->ToolCountAfter;
    s.PressureTier = trace->PressureTier;
    s.HelpersDispatched = trace->SubAgentDispatched;
  }
  return s;
}

std::string formatRecoveries(const std::vector<std::string>& items) {
  static constexpr std::pair<std::string_view, std::string_view> kLabels[] = {
      {"request_tool", "loaded missing tool"},
      {"request_context", "restored pruned context"},
      {"request_instructions", "loaded deferred instructions"},
      {"silent stop", "retried silent stop"},
      {"truncated stream", "retried truncated stream"},
      {"intent-without-action", "retried incomplete response"},
  };
  std::string out;
  for (const std::string& item : items) {
    size_t colon = item.find(':');
    std::string_view type = std::string_view(item).substr(0, colon);
    std::string_view key =
        colon == std::string::npos ? std::string_view{} : std::string_view(item).substr(colon + 1);
    std::string_view label = type;
    for (const auto& [t, l] : kLabels) {
      if (t == type) label = l;
    }
    if (!out.empty()) out += ", ";
    out += key.empty() ? std::string(label) : fmt::format("{} ({})", label, key);
  }
  return out;
}

void dumpFinalPrompt(const std::filesystem::path& folder, const json::RawObject& obj,
                     const optimize::RequestTrace* trace) {
  static std::atomic<int64_t> turns{0};
  if (auto st = base::EnsureDir(folder, 0700); !st) {
    logx::Printf("[dump-prompts] mkdir {}: {}", folder.string(), st.error().message());
    return;
  }
  int64_t turn = ++turns;
  // One time for both encodings: the nanosecond form drops trailing zeros,
  // so a second reading could change the length that "bytes" records.
  std::string stamp = base::FormatRFC3339Nano(std::chrono::system_clock::now(), true);
  auto encode = [&](int64_t bytes) {
    json::Writer w;
    w.BeginObject()
        .Field("turn", turn)
        .Field("timestamp", stamp)
        .Field("pressure_tier", trace != nullptr ? trace->PressureTier : std::string{})
        .Field("bytes", bytes)
        .Key("obj")
        .Object(obj)
        .EndObject();
    return w.str();
  };
  std::string compact = encode(0);
  std::string text = json::Indent(encode(static_cast<int64_t>(compact.size())));
  auto path = folder / fmt::format("turn-{:06d}.json", turn);
  if (auto st = base::WriteFileAtomic(path, text, 0600); !st) {
    logx::Printf("[dump-prompts] write {}: {}", path.string(), st.error().message());
  }
}

std::string firstLine(std::string_view text) {
  std::string_view line = text.substr(0, text.find('\n'));
  if (line.size() > 200) return std::string(line.substr(0, 200)) + "…";
  return std::string(line);
}

std::string relayUnreachableMessage() {
  return fmt::format(
      "Couldn't reach the vornami relay — check your network, or whether the relay is up ({}/health). "
      "vornami will keep retrying as it reconnects.",
      config::DefaultRelayURL());
}

std::pair<std::string, std::string> classifyError(const base::Error* err) {
  if (err == nullptr) return {"api_error", "vornami hit an unknown error."};
  const std::string& m = err->message();
  auto has = [&](std::string_view word) { return m.find(word) != std::string::npos; };
  if (err->Is(base::ErrorCode::kCanceled)) {
    return {"api_error",
            "The request was cancelled before it finished — usually Claude Code stopped waiting. "
            "Nothing crashed; try again."};
  }
  if (err->Is(base::ErrorCode::kDeadlineExceeded) || has("timeout awaiting response headers") ||
      has("i/o timeout")) {
    return {"timeout_error",
            "Timed out waiting for the serving node — it may be loading the model or busy (on a "
            "single-node setup, planning and inference can compete for one GPU). Try again; a "
            "different node may pick it up, or reduce the request size."};
  }
  if (has("connection refused") || has("no such host") || has("dial tcp")) {
    return {"api_error", relayUnreachableMessage()};
  }
  if (has("use of closed network connection") || has("connection reset") || has("EOF")) {
    return {"api_error",
            "The connection to the network dropped mid-request. This is usually transient — try "
            "again."};
  }
  return {"api_error",
          fmt::format("vornami hit an unexpected error talking to the network: {}. Try again; if "
                      "it persists, check the vornami logs.",
                      firstLine(m))};
}

}  // namespace vornami::connect
