// One streamed Ollama call of a node task: its own client and time-outs,
// one retry of a transient failure, the stall watchdog, the thinking budget
// and the prefill progress frames that keep the requester informed until
// the first token.
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "backoff/backoff.h"
#include "base/text.h"
#include "engine/retry.h"
#include "httpclient/httpclient.h"
#include "logx/logx.h"
#include "planning/planning.h"
#include "requesttool/requesttool.h"
#include "serve/task.h"
#include "translate/stream.h"

namespace vornami::serve {

namespace {

using std::chrono::milliseconds;
using Clock = TaskClock;

// Returned in place of the transport's error once the task's own context is done, so that a
// cancelled task is not reported as a backend failure.
base::Error cancelled(const base::Context& ctx) { return base::Error::Wrap("inference cancelled", ctx.Err()); }

// Plain substring search that respects case; an empty word list matches nothing.
bool containsAny(const std::string& text, std::initializer_list<std::string_view> words) {
  for (auto w : words) {
    if (text.find(w) != std::string::npos) return true;
  }
  return false;
}

// A signal raised once, that threads may wait on with a time-out.
struct latch {
  // The flag only ever goes from false to true, so raising it twice is harmless and a late waiter
  // returns at once. prefillProgress waits on the mutex and the condition variable directly.
  std::mutex m;
  std::condition_variable cv;
  bool raised = false;
  void Raise() {
    {
      // Set under the mutex so that a waiter cannot miss it between testing the flag and going to
      // sleep. The lock is dropped before notifying, so a woken thread need not wait for it.
      std::lock_guard lock(m);
      raised = true;
    }
    cv.notify_all();
  }
  bool Raised() {
    std::lock_guard lock(m);
    return raised;
  }
};

// Keep-alive and progress frames until the first token (or the end of the
// task, or of the call).
class prefillProgress {
 public:
  // The cancel hook raises the latch, so a cancelled task wakes the thread without waiting out a
  // tick. The context is copied into the thread, but the call is held by reference and must
  // outlive this object.
  prefillProgress(const base::Context& ctx, const inferenceCall& call, int64_t est_tokens,
                  std::optional<milliseconds> eta)
      : hook_(ctx.OnCancel([this] { first_.Raise(); })) {
    thread_ = std::thread([this, ctx, &call, est_tokens, eta] { run(ctx, call, est_tokens, eta); });
  }
  // Raising the latch first is what lets the join return. Every way out of runOllamaInference
  // passes here, so no progress frame follows the end of the call.
  ~prefillProgress() {
    first_.Raise();
    thread_.join();
  }
  void FirstToken() { first_.Raise(); }

 private:
  // Sends a keep-alive each tick, and a progress text as well whenever the threshold is reached.
  // Without a link there is nobody to inform and the thread ends at once. These frames carry
  // sequence number 0, and a failed send is ignored because progress is no reason to fail the
  // call.
  void run(const base::Context& ctx, const inferenceCall& call, int64_t est_tokens, std::optional<milliseconds> eta) {
    if (!call.link) return;
    milliseconds threshold = call.timings.FirstProgress;
    bool firstForm = true;
    for (;;) {
      {
        std::unique_lock lock(first_.m);
        // True means the latch was raised, by the first token, a cancel or the destructor; false
        // means a full tick went by.
        if (first_.cv.wait_for(lock, call.timings.ProgressTick, [&] { return first_.raised; })) return;
      }
      if (ctx.Done()) return;
      (void)sendFrame(*call.link, call.requestID, makeFrame(call.requestID, protocol::kFrameStatus, 0, "keepalive"));
      // Counted from the start of the task and not of this call, so a later call in the same task
      // may report progress on its first tick.
      const auto elapsed = std::chrono::duration_cast<milliseconds>(Clock::now() - call.taskStart);
      if (elapsed >= threshold) {
        (void)sendFrame(*call.link, call.requestID,
                        makeFrame(call.requestID, protocol::kFrameThinkingDelta, 0,
                                  buildPrefillProgress(elapsed, eta, est_tokens, firstForm)));
        firstForm = false;
        // Moves on from the last threshold and not from the present time, so tick delays do not
        // add up. With a first text at 10 s and one every 30 s, texts fall due at 10, 40 and 70 s.
        threshold += call.timings.ProgressEvery;
      }
    }
  }

  // Declared before the hook because the hook's callback raises it; members are built in this
  // order and destroyed in reverse.
  latch first_;
  base::Context::CancelHook hook_;
  std::thread thread_;
};

// Cancels the request when no chunk came for the idle time-out.
class stallWatchdog {
 public:
  stallWatchdog(base::Context req, milliseconds idle, std::string request_id)
      : thread_([this, req, idle, id = std::move(request_id)] { run(req, idle, id); }) {}
  // Sets the flag under the lock, then wakes and joins the thread, so the thread is gone before
  // the members it uses.
  ~stallWatchdog() {
    {
      std::lock_guard lock(m_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  // Called for each chunk that parses. Malformed lines do not count, so a stream of nothing else
  // can still stall.
  void Activity() {
    {
      std::lock_guard lock(m_);
      ++activity_;
    }
    cv_.notify_all();
  }
  // Tells, after a failed read, whether it was the watchdog that cancelled the request.
  bool Stalled() const { return stalled_.load(); }

 private:
  // Each change of the counter starts a full new idle period. A cancel of the request does not
  // notify the condition variable, so it is noticed at the next wake-up or time-out; the predicate
  // is tested once more then, and such a cancel is not taken for a stall.
  void run(const base::Context& req, milliseconds idle, const std::string& id) {
    std::unique_lock lock(m_);
    for (;;) {
      const uint64_t seen = activity_;
      if (cv_.wait_for(lock, idle, [&] { return stop_ || activity_ != seen || req.Done(); })) {
        if (stop_ || req.Done()) return;
        continue;
      }
      // Stored before the cancel, so that the reader, whose read fails because of it, already
      // finds the flag set.
      stalled_.store(true);
      logx::Printf("[node] ⚠ generation stall for {}: no token for {} — aborting", id, base::FormatDuration(idle));
      req.Cancel();
      return;
    }
  }

  std::mutex m_;
  std::condition_variable cv_;
  uint64_t activity_ = 0;
  bool stop_ = false;
  std::atomic<bool> stalled_{false};
  std::thread thread_;  // last: started once the rest is ready
};

// Built per call, as the header time-out depends on the model. It bounds only the wait for the
// response headers; silence within the stream is left to stallWatchdog.
std::shared_ptr<httpclient::Client> streamingClient(milliseconds header_timeout) {
  httpclient::Options o;
  o.tls_handshake_timeout = std::chrono::seconds(10);
  o.expect_continue_timeout = std::chrono::seconds(1);
  o.max_idle_conns = 20;
  o.max_idle_conns_per_host = 5;
  o.idle_conn_timeout = std::chrono::seconds(300);
  o.response_header_timeout = header_timeout;
  o.total_timeout = milliseconds(0);
  return std::make_shared<httpclient::Client>(o);
}

}  // namespace

// Recognised by the wording of the HTTP client's error, so a change of that text would turn these
// errors into transient ones.
bool isHeaderTimeout(const base::Error& err) {
  return err.message().find("timeout awaiting response headers") != std::string::npos;
}

// The header time-out has to be ruled out first because its message also contains "timeout", and a
// retry would start the prompt processing over.
bool isTransientError(const base::Error& err) {
  return !isHeaderTimeout(err) &&
         containsAny(err.message(), {"connection refused", "connection reset", "timeout", "EOF", "broken pipe"});
}

// Below 90 s the wait is given in whole seconds, at least 1; from there in minutes, rounded to the
// nearest. 400 ms gives "1s", 89 s gives "89s", 90 s gives "2m" and 149 s still "2m".
std::string humanizeETA(milliseconds wait) {
  const int64_t secs = std::max<int64_t>(wait.count() / 1000, 1);
  if (secs >= 90) return fmt::format("{}m", (secs + 30) / 60);
  return fmt::format("{}s", secs);
}

// The estimates of tokens and time appear only in the first text; later ones give just the elapsed
// seconds. Thousands are cut off, so 12,500 tokens read "~12k", and below 1000 the size is not
// mentioned.
std::string buildPrefillProgress(milliseconds elapsed, std::optional<milliseconds> eta, int64_t est_tokens,
                                 bool first) {
  if (!first) return fmt::format("…still processing ({}s elapsed).\n", elapsed.count() / 1000);
  std::string out = est_tokens >= 1000
                        ? fmt::format("Working on your request — a large prompt (~{}k tokens) is being processed on "
                                      "the network",
                                      est_tokens / 1000)
                        : std::string("Working on your request on the network");
  if (eta) out += fmt::format("; estimated ~{} to first token", humanizeETA(*eta));
  return out + ".\n";
}

// Prompt speed at a given size, read off a benchmark curve that must be sorted by rising context
// length. Between two points it interpolates linearly: with 1000 tokens per second at 4096 and 600
// at 8192, a prompt of 6144 gives 800. Sizes outside the curve take the nearest end point, points
// without a speed are skipped, and 0 means nothing was usable.
double interpolatePrefillTPS(const std::vector<ModelBenchmarkCurvePoint>& curve, int64_t tokens) {
  const ModelBenchmarkCurvePoint* prev = nullptr;
  for (const auto& c : curve) {
    if (c.prompt_eval_tps <= 0) continue;
    if (c.context_length >= tokens) {
      if (prev == nullptr) return c.prompt_eval_tps;
      if (c.context_length == prev->context_length) return c.prompt_eval_tps;
      return prev->prompt_eval_tps + (c.prompt_eval_tps - prev->prompt_eval_tps) *
                                         static_cast<double>(tokens - prev->context_length) /
                                         static_cast<double>(c.context_length - prev->context_length);
    }
    prev = &c;
  }
  return prev != nullptr ? prev->prompt_eval_tps : 0;
}

// The first entry for the model decides. Its peak speed stands in when the curve gives nothing,
// and 0 for an unknown model makes the caller leave out the estimate.
double prefillTPSFor(const std::vector<ModelBenchmarkEntry>& benchmarks, const std::string& model, int64_t tokens) {
  for (const auto& b : benchmarks) {
    if (b.model != model) continue;
    const double tps = interpolatePrefillTPS(b.context_curve, tokens);
    return tps > 0 ? tps : b.peak_prompt_tps;
  }
  return 0;
}

// Opens the stream with at most one retry, then translates it line by line. Events of ordinary
// chunks go to emit at once, while those of the closing chunk are returned in the result for the
// caller to send; without an emitter all of them are returned.
base::Result<engine::InferenceResult> runOllamaInference(const base::Context& ctx, const inferenceCall& call,
                                                         std::string_view body, const EventEmitter& emit) {
  const std::string& id = call.requestID;
  logx::Debugf("[node] → ollama POST /api/chat for {} (model={}, {} bytes)", id, call.model, body.size());
  const auto callStart = Clock::now();

  // A positive time-out in the call wins over the model's profile, and a profile value below 1
  // falls back to 30 s for headers and 60 s for idle time.
  const optimize::ModelProfile prof = call.profile ? *call.profile : optimize::LookupProfile(call.model);
  const milliseconds headerTimeout =
      call.timings.HeaderTimeout.count() > 0
          ? call.timings.HeaderTimeout
          : milliseconds(std::chrono::seconds(prof.HeaderTimeoutSec < 1 ? 30 : prof.HeaderTimeoutSec));
  const milliseconds idleTimeout =
      call.timings.IdleTimeout.count() > 0
          ? call.timings.IdleTimeout
          : milliseconds(std::chrono::seconds(prof.IdleTimeoutSec < 1 ? 60 : prof.IdleTimeoutSec));
  // Zero switches a limit off; with both at zero the thinking check below is skipped.
  const int64_t thinkMax = prof.ThinkingMaxTokens >= 1 ? prof.ThinkingMaxTokens : 0;
  const auto thinkTime = std::chrono::seconds(prof.ThinkingTimeout >= 1 ? prof.ThinkingTimeout : 0);
  auto client = streamingClient(headerTimeout);

  // The watchdog and the thinking budget cancel only this child context. The task's context stays
  // untouched, so ctx.Done() further down means that the task itself was cancelled.
  const base::Context req = ctx.WithCancel();
  struct cancelOnExit {
    base::Context c;
    ~cancelOnExit() { c.Cancel(); }
  } cancelReq{req};

  // A rough four bytes per token. A body of 40,000 bytes counts as 10,000 tokens, and at 500
  // tokens per second the estimate becomes 20 s.
  const int64_t estTokens = static_cast<int64_t>(body.size()) / 4;
  std::optional<milliseconds> eta;
  if (call.link) {
    const double tps = prefillTPSFor(call.link->ModelBenchmarks(), call.model, estTokens);
    if (tps > 0) eta = milliseconds(static_cast<int64_t>(static_cast<double>(estTokens) / tps * 1000));
  }
  // Started before the request is opened, since the wait for the first token is mostly spent
  // there.
  prefillProgress progress(ctx, call, estTokens, eta);

  httpclient::Request hreq{.method = "POST",
                           .url = call.ollamaURL + "/api/chat",
                           .headers = {{"Content-Type", "application/json"}},
                           .body = std::string(body)};
  std::unique_ptr<httpclient::Stream> stream;
  // Only the first attempt may continue; the second either returns an error or breaks with a
  // stream. The stream is therefore set whenever the loop is left normally.
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (attempt > 0) {
      const auto delay = backoff::Next(1);
      if (!ctx.SleepFor(delay)) return base::Fail(cancelled(ctx));
      logx::Printf("[node] retrying ollama request for {} (attempt {})", id, 1);
      engine::LogRetry(engine::kRetryTransient, "serve", 1, engine::kActionRetry,
                       std::chrono::duration_cast<milliseconds>(delay).count(), id, "transient");
    }
    auto opened = client->Open(req, hreq);
    if (!opened) {
      const base::Error& err = opened.error();
      // Checked before the error is classified, because a cancel also surfaces as a failed open.
      if (ctx.Done()) return base::Fail(cancelled(ctx));
      if (isHeaderTimeout(err)) {
        const std::string limit = base::FormatDuration(headerTimeout);
        logx::Printf(
            "[node] ✗ ollama prefill exceeded header timeout ({}) for {} (prompt ~{} tokens) — not retrying (would "
            "re-run prefill from cold)",
            limit, id, estTokens);
        return base::Fail(fmt::format(
            "prefill did not complete within {} (prompt ~{} tokens); model still processing the prompt — not a "
            "transient error, so not retried",
            limit, estTokens));
      }
      if (isTransientError(err) && attempt == 0) {
        logx::Printf("[node] ollama transient error for {}: {} (will retry)", id, err.message());
        continue;
      }
      base::Error wrapped = base::Error::Wrap("ollama request", err);
      // After the second failure the error keeps its transient mark, so the caller can still tell
      // it from a permanent one.
      return base::Fail(isTransientError(err) ? engine::WrapTransient(wrapped) : wrapped);
    }
    // A server error on the second attempt is not caught here but falls through to the status
    // check after the loop.
    if ((*opened)->status() >= 500 && attempt == 0) {
      auto text = (*opened)->ReadAll(4096);
      (*opened)->Close();
      logx::Printf("[node] ollama {} for {}: {} (will retry)", (*opened)->status(), id, text ? *text : std::string{});
      continue;
    }
    stream = std::move(*opened);
    break;
  }

  const int status = stream->status();
  if (status != 200) {
    auto read = stream->ReadAll(4096);
    stream->Close();
    const std::string text = read ? *read : std::string{};
    logx::Printf("[node] ollama {} for {}: {}", status, id, text);
    // Tested before the status is looked at, so a 500 that complains about the prompt size is not
    // marked transient; the same prompt would not fit the next time either.
    if (containsAny(text, {"context length", "too long", "exceeds"})) {
      return base::Fail(
          fmt::format("prompt too large for model context window ({} estimated tokens): {}", estTokens, text));
    }
    base::Error err(fmt::format("inference failed (status {}): {}", status, text));
    return base::Fail(status >= 500 ? engine::WrapTransient(err) : err);
  }
  logx::Debugf("[node] ← ollama 200 OK for {}, streaming", id);
  const auto opened = Clock::now();
  engine::InferenceResult result;
  // Measured from before the first attempt, so a failed try and its back-off are included.
  result.OllamaPostToOpenMs = msSince(callStart);

  // Stays unset when the task offers no tools. Otherwise the three request tools are added to the
  // task's own, so that calls to them count as known names.
  std::optional<toolparse::NameSet> names;
  requesttool::ToolNames valid;
  if (!call.allTools.empty()) {
    for (const auto& t : call.allTools) valid.Add(t.name);
    for (const char* meta : {"Request_Tool", "Request_Context", "Request_Instructions"}) valid.Add(meta);
    names.emplace(valid.names().begin(), valid.names().end());
  }
  translate::StreamTranslator tr(std::move(names));
  if (!call.allTools.empty()) {
    // Known names pass unchanged, others are resolved against the task's tools, and a name that
    // cannot be resolved is kept as the model wrote it. The set is used by reference, which is why
    // it is kept beside the names moved into the translator.
    tr.repair_tool_name = [&](const std::string& name) {
      if (valid.contains(name)) return name;
      auto resolved = requesttool::ResolveTool(name, call.allTools, call.model);
      return resolved.name.empty() ? name : resolved.name;
    };
  }

  // Started only once the response is open, so the time before the headers counts against the
  // header time-out and not against the idle one.
  stallWatchdog watchdog(req, idleTimeout, id);
  bool firstChunk = false;
  bool thinkAborted = false;
  std::optional<Clock::time_point> thinkStart;
  int malformed = 0;
  // Kept and judged after the loop, because the same failed read may stem from a stall, a used-up
  // thinking budget, a cancelled task or a real fault.
  std::optional<base::Error> readErr;
  for (;;) {
    if (ctx.Done()) return base::Fail(cancelled(ctx));
    auto line = stream->ReadLine(1 << 20);
    if (!line) {
      readErr = line.error();
      break;
    }
    // An absent line is the end of the stream, while an empty one is only a separator and is
    // skipped.
    if (!*line) break;
    if ((*line)->empty()) continue;
    auto chunk = translate::OllamaStreamChunk::FromJSON(**line);
    if (!chunk) {
      ++malformed;
      logx::Printf("[node] ✗ skipping malformed Ollama chunk for {}: {} ({} consecutive)", id, chunk.error().message(),
                   malformed);
      // Four bad lines in a row are tolerated and the fifth ends the call. Each chunk handled in
      // full sets the count back to zero.
      if (malformed > 4) return base::Fail(fmt::format("aborting: {} consecutive malformed chunks from Ollama", malformed));
      continue;
    }
    watchdog.Activity();
    // A chunk with neither text nor thinking does not count as the first token, so progress frames
    // go on. A closing chunk does, even an empty one.
    if (!firstChunk && (!chunk->message.content.empty() || !chunk->message.thinking.empty() || chunk->done)) {
      firstChunk = true;
      result.OllamaOpenToFirstChunkMs = msSince(opened);
      progress.FirstToken();
      logx::Printf("[node] ← first token from ollama for {} (TTFT: {}ms)", id, msSince(call.taskStart));
    }
    auto events = tr.Translate(*chunk);
    if (!events) {
      logx::Printf("[node] ✗ translate error for {}: {}", id, events.error().message());
      return base::WrapFail("translate chunk", events.error());
    }
    // Applies only while the model has produced nothing but thinking; one token of text or of a
    // tool call lifts the limit. The time runs from the first chunk with thinking tokens, and a
    // limit must be exceeded, not just reached. With a maximum of 2048, the abort comes at 2049 or
    // more.
    if ((thinkMax > 0 || thinkTime.count() > 0) && !thinkAborted) {
      const auto os = tr.OutputStats();
      if (os.thinking_tokens > 0 && !thinkStart) thinkStart = Clock::now();
      const bool overTokens = thinkMax > 0 && os.thinking_tokens > thinkMax;
      const bool overTime = thinkTime.count() > 0 && thinkStart && Clock::now() - *thinkStart > thinkTime;
      if (os.thinking_tokens > 0 && os.text_tokens == 0 && os.tool_call_tokens == 0 && (overTokens || overTime)) {
        thinkAborted = true;
        logx::Printf(
            "[node] ⚠ thinking budget exceeded for {} ({} thinking tokens, no text/tools) — aborting to retry with "
            "thinking disabled",
            id, os.thinking_tokens);
        // Makes a following read fail, which ends the loop. The events of the present chunk are
        // still passed on below.
        req.Cancel();
      }
    }
    if (chunk->done || !emit) {
      for (auto& ev : *events) result.Events.push_back(std::move(ev));
    } else {
      for (const auto& ev : *events) emit(ev);
    }
    // The counts and timings are taken from the closing chunk alone. The loop does not stop on it
    // but reads on until the stream ends.
    if (chunk->done) {
      result.PromptTokens = chunk->prompt_eval_count;
      result.CompletionTokens = chunk->eval_count;
      result.DoneReason = chunk->done_reason;
      result.ToolCalls = chunk->message.tool_calls;
      result.LoadDurationNs = chunk->load_duration;
      result.PromptEvalDurationNs = chunk->prompt_eval_duration;
      result.EvalDurationNs = chunk->eval_duration;
      result.TotalDurationNs = chunk->total_duration;
    }
    malformed = 0;
  }
  stream->Close();
  result.OutputStats = tr.OutputStats();
  result.ThinkingText = tr.AccumulatedThinking();
  result.ResponseText = tr.AccumulatedText();
  result.LastBlockIndex = tr.BlockIndex();
  result.ToolCallExtractionSource = tr.ToolCallExtractionSource();

  if (readErr && !thinkAborted) {
    // A stall is asked about first, as the watchdog's cancel looks like an ordinary read error. It
    // is marked transient, a cancelled task is not.
    if (watchdog.Stalled()) {
      return base::Fail(engine::WrapTransient(
          base::Error(fmt::format("generation stalled: no output token for {}", base::FormatDuration(idleTimeout)))));
    }
    if (ctx.Done()) return base::Fail(cancelled(ctx));
    return base::WrapFail("read ollama stream", *readErr);
  }
  if (readErr) {
    // An abort for thinking is returned as a success with the partial text. The closing chunk and
    // its token count may never have come, so the translator's own count of thinking tokens stands
    // in.
    if (result.CompletionTokens == 0) result.CompletionTokens = result.OutputStats.thinking_tokens;
    return result;
  }
  // Both must be empty: a closing chunk that produced events is accepted even with a count of
  // zero.
  if (result.CompletionTokens == 0 && result.Events.empty()) {
    logx::Printf(
        "[node] ⚠ ollama stream ended with 0 completion tokens for {} (request was {} bytes, ~{} estimated tokens)",
        id, body.size(), estTokens);
    return base::Fail(fmt::format("model produced 0 output tokens (prompt ~{} tokens) — likely exceeded context window",
                                  estTokens));
  }
  // Only logged. The reason stays in the result, and mapStopReason later reports it as
  // "max_tokens".
  if (result.DoneReason == "length") {
    logx::Printf(
        "[node] ⚠ context limit hit for {}: done_reason=length (prompt={}, completion={} tokens) — response was "
        "truncated by Ollama",
        id, result.PromptTokens, result.CompletionTokens);
  }
  return result;
}

WSInferenceRunner::WSInferenceRunner(std::shared_ptr<NodeLink> link, std::string request_id, std::string model,
                                     std::vector<translate::AnthropicTool> all_tools, TaskClock::time_point task_start) {
  // The address is read before the link is moved on the next line, after which the parameter would
  // be empty. A null link is allowed and leaves the address empty.
  call.ollamaURL = link ? link->OllamaURL() : std::string{};
  call.link = std::move(link);
  call.requestID = std::move(request_id);
  call.model = std::move(model);
  call.allTools = std::move(all_tools);
  call.taskStart = task_start;
}

base::Result<engine::InferenceResult> WSInferenceRunner::RunInference(const base::Context& ctx, std::string_view body,
                                                                      engine::StreamSink& sink,
                                                                      const requesttool::ToolNames*) {
  // A failed send is ignored and does not stop the call. The set of tool names passed in is not
  // used, since runOllamaInference builds its own from the call's tools.
  return runOllamaInference(ctx, call, body, [&sink](const translate::SSEEvent& ev) { (void)sink.EmitSSE(ev); });
}

// Sends the question to the model and address stored in this runner, with its own limit in
// seconds, apart from the time-outs of the streamed call.
base::Result<std::string> nodeReorientRunner::RunReorient(const base::Context& ctx, std::string_view user_text,
                                                          std::string_view tool_summary,
                                                          const std::vector<std::string>& tool_names) {
  return planning::RunReorientCall(ctx, ollamaURL, model, user_text, tool_summary, tool_names,
                                   std::chrono::seconds(timeoutSec));
}

}  // namespace vornami::serve
