// The relay's answer stream, handed to the agent as Messages-API events:
// an immediate message start, pings until the first content, a watchdog for
// stalled and endless streams (all three from before the post, relayAnswer), tool calls held back until their paths are
// checked, notes at the end, and an ending that always closes the message.
#include <algorithm>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "base/json.h"
#include "base/text.h"
#include "connect/internal/notes.h"
#include "connect/internal/relay_road.h"
#include "connect/internal/sse.h"
#include "connect/internal/toolpaths.h"
#include "connect/internal/turnlog.h"
#include "connect/proxy.h"
#include "connect/relay/relay_client.h"
#include "engine/hints.h"
#include "logx/logx.h"
#include "protocol/timing.h"
#include "timingprofile/timingprofile.h"
#include "translate/vornami/frame_translator.h"

namespace vornami::connect {
namespace {

using std::chrono::steady_clock;
using translatevornami::AnthropicSSEEvent;
namespace json = base::json;

// Bound, in bytes (5 * 1024 * 1024), on the text pipeRelay holds in pending; going over it ends
// the stream with a server_error.
constexpr size_t kReadLimit = 5242880;
// Parse errors and translate errors are counted apart and the counts are never reset within a
// stream: seven bad frames of one kind are logged and skipped, the eighth ends the stream.
constexpr int kMaxErrors = 8;
constexpr auto kSlowFirstToken = std::chrono::seconds(10);

// Builds a frame the relay did not send, so that starts, block ends and endings made up here go
// through the same translator as real frames and keep its block state right.
protocol::StreamingFrame Synthetic(std::string_view type, std::string request_id, int64_t seq = 0,
                                   bool final = false, std::string payload = "") {
  protocol::StreamingFrame f;
  f.protocol_version = 1;
  f.frame_type = std::string(type);
  f.request_id = std::move(request_id);
  f.sequence = seq;
  f.is_final = final;
  f.payload = std::move(payload);
  return f;
}

// What a done frame's metadata tells; nullopt when it does not decode.
struct doneMeta {
  int64_t outputTokens = 0;
  std::optional<protocol::Hints> hints{};
  std::optional<protocol::RequestTimingProfile> profile{};
  std::optional<protocol::TurnSummary> summary{};
};

// All or nothing: one field of the wrong shape discards the others too. A key that is absent or
// null is no failure and leaves its default, so metadata without output_tokens still decodes, with
// a count of 0.
std::optional<doneMeta> DecodeDoneMeta(const std::optional<json::Raw>& raw) {
  if (!raw || raw->empty() || !raw->IsObject()) return std::nullopt;
  auto o = json::ScanObject(raw->text());
  if (!o) return std::nullopt;
  doneMeta m;
  auto present = [&](std::string_view key) -> const json::Raw* {
    auto it = o->find(key);
    return it == o->end() || it->second.IsNull() ? nullptr : &it->second;
  };
  if (const json::Raw* v = present("output_tokens")) {
    auto n = json::DecodeInt(v->text());
    if (!n) return std::nullopt;
    m.outputTokens = *n;
  }
  if (const json::Raw* v = present("updated_hints")) {
    auto h = protocol::Hints::FromJSON(v->text());
    if (!h) return std::nullopt;
    m.hints = std::move(*h);
  }
  if (const json::Raw* v = present("timing_profile")) {
    auto p = protocol::RequestTimingProfile::FromJSON(v->text());
    if (!p) return std::nullopt;
    m.profile = std::move(*p);
  }
  if (const json::Raw* v = present("turn_summary")) {
    auto s = protocol::TurnSummary::FromJSON(v->text());
    if (!s) return std::nullopt;
    m.summary = std::move(*s);
  }
  return m;
}

// The planning record of a meta text, when it holds one.
std::optional<metaPlanning> MetaPlanning(std::string_view meta) {
  auto o = json::ScanObject(meta);
  if (!o) return std::nullopt;
  auto it = o->find("planning");
  if (it == o->end() || it->second.IsNull()) return std::nullopt;
  auto p = metaPlanning::FromJSON(it->second.text());
  if (!p) return std::nullopt;
  return std::move(*p);
}

}  // namespace

// Has three results: an error when the data does not parse, an empty optional when the frame holds
// no data line (a comment, say), and otherwise the frame. Callers must test the outer result
// before the inner one.
base::Result<std::optional<protocol::StreamingFrame>> parseSSEFrame(std::string_view frame) {
  std::string data;
  bool any = false;
  size_t from = 0;
  while (from <= frame.size()) {
    size_t nl = frame.find('\n', from);
    std::string_view line = frame.substr(from, nl == std::string_view::npos ? std::string_view::npos : nl - from);
    // Going one past the end stops the loop after the last line, whether or not a newline followed
    // it.
    from = nl == std::string_view::npos ? frame.size() + 1 : nl + 1;
    if (line.empty() || line.front() == ':' || line.starts_with("event: ")) continue;
    if (!line.starts_with("data:")) continue;
    line.remove_prefix(5);
    // Just one space after the colon belongs to the SSE syntax; further spaces are data.
    if (line.starts_with(' ')) line.remove_prefix(1);
    // Several data lines form one payload joined by newlines, so "data: {" followed by "data: }"
    // is parsed as "{\n}".
    if (any) data += '\n';
    data += line;
    any = true;
  }
  if (!any) return std::optional<protocol::StreamingFrame>{};
  auto f = protocol::StreamingFrame::FromJSON(data);
  if (!f) return base::WrapFail("parse streaming frame", f.error());
  return std::optional<protocol::StreamingFrame>(std::move(*f));
}

// The bool tells whether the text was replaced. In other privacy modes, or when no known phrase is
// found, the message comes back unchanged with false. The phrases are matched against a lowercased
// copy, so the relay's capitals do not matter.
std::pair<std::string, bool> rewriteRestrictedNoNodeError(std::string_view privacyMode, std::string_view message) {
  if (privacyMode != "private" && privacyMode != "group") return {std::string(message), false};
  const std::string lower = base::ToLower(message);
  bool match = false;
  for (std::string_view p : {"no worker became available", "no node became available", "all nodes busy",
                             "no own node available", "no own/group node available"}) {
    if (lower.find(p) != std::string::npos) match = true;
  }
  if (!match) return {std::string(message), false};
  if (privacyMode == "private") {
    return {"Private mode: none of your own nodes are online — start vornami on another machine you own, or "
            "switch to Group/Network mode",
            true};
  }
  return {"Group mode: none of your own or group nodes are online — start vornami on a machine in your group, or "
          "switch to Network mode",
          true};
}

// One thread serves all answers in the process; the static initialiser runs once even when the
// first calls race, so just one thread is started.
relayTicker& relayTicker::Shared() {
  static relayTicker* ticker = [] {
    auto* t = new relayTicker();  // never destroyed: its thread runs until the process ends
    std::thread([t] { t->run(); }).detach();
    return t;
  }();
  return *ticker;
}

// where_ keeps the place of the answer's entry in due_, which lets Remove erase it without a
// search. The notify matters when the new entry is due before the one run is sleeping towards.
void relayTicker::Add(relayAnswer* answer, steady_clock::time_point due) {
  std::lock_guard lk(mu_);
  where_[answer] = due_.emplace(due, answer);
  cv_.notify_all();
}

// Once this returns, the ticker no longer touches the answer: its entry is gone and a tick in
// progress has been waited out. It must not be called from within that answer's own tick, which
// would then wait for itself.
void relayTicker::Remove(relayAnswer* answer) {
  std::unique_lock lk(mu_);
  if (auto it = where_.find(answer); it != where_.end()) {
    due_.erase(it->second);
    where_.erase(it);
  }
  if (running_ == answer) {
    // A running answer has no entry left to erase, so this flag is what keeps run from scheduling
    // it again after the tick.
    runningRemoved_ = true;
    cv_.wait(lk, [&] { return running_ != answer; });
  }
}

// Sleeps until the earliest due time, ticks that answer and files it again under the time the tick
// returned. After each wait it starts over from due_.begin(), since entries may have been added or
// removed meanwhile.
void relayTicker::run() {
  std::unique_lock lk(mu_);
  for (;;) {
    if (due_.empty()) {
      cv_.wait(lk);
      continue;
    }
    auto first = due_.begin();
    if (const steady_clock::time_point at = first->first; at > steady_clock::now()) {
      cv_.wait_until(lk, at);  // a copy: the entry may go while this waits
      continue;
    }
    relayAnswer* answer = first->second;
    due_.erase(first);
    where_.erase(answer);
    running_ = answer;
    runningRemoved_ = false;
    // The tick runs unlocked, so a slow write to one agent does not block Add and Remove for other
    // answers. running_ marks the answer as in use during that time.
    lk.unlock();
    const auto next = answer->tick(steady_clock::now());
    lk.lock();
    running_ = nullptr;
    if (next && !runningRemoved_) where_[answer] = due_.emplace(*next, answer);
    // Wakes a Remove that waits for this tick to finish.
    cv_.notify_all();
  }
}

// Sends the message start at once and sets startSent only if the translator produced it; otherwise
// pipeRelay makes up for it at the first frame that needs one.
relayAnswer::relayAnswer(const base::Context& agent, std::shared_ptr<sseWriter> sse, const relayTimings& timing,
                         const std::string& clientModel, const std::string& requestID)
    : start(steady_clock::now()),
      timing(timing),
      agent_(agent),
      relay_(agent.WithCancel()),
      sse_(std::move(sse)),
      nextPing_(start + timing.ping),
      nextWatch_(start + timing.watchdogTick),
      lastData_(start) {
  tr.SetModel(clientModel);
  if (auto evs = tr.TranslateFrame(Synthetic(protocol::kFrameMessageStart, requestID))) {
    for (const AnthropicSSEEvent& e : *evs) sse_->WriteRaw(e.FormatSSE());
    startSent = true;
  }
  // Comes last because the ticker's thread may call tick as soon as the answer is added, and tick
  // reads the members set above.
  relayTicker::Shared().Add(this, std::min(nextPing_, nextWatch_));
}

// Runs before the members are destroyed, and waits for a tick in progress, so no tick can see a
// half-destroyed answer.
relayAnswer::~relayAnswer() { relayTicker::Shared().Remove(this); }

// Does whatever is due of two independent jobs, pings and watchdog, and returns when to be called
// next; nullopt ends the ticking. Each job has a flag that stays set once it is over. Content ends
// just the pings, while an agent that has gone ends both.
std::optional<steady_clock::time_point> relayAnswer::tick(steady_clock::time_point now) {
  const bool gone = agent_.Done();
  {
    // mu_ is held across the write of the ping. When contentArrived or stopPings returns, no ping
    // is half written and no later one can follow.
    std::lock_guard lk(mu_);
    if (!pingsOver_ && (firstContent_ || stopPings_ || gone)) pingsOver_ = true;
    if (!pingsOver_ && now >= nextPing_) {
      sse_->WriteEvent({"ping", R"({"type":"ping"})"});
      // Counted from now and not from the missed due time, so a late tick sends one ping and not a
      // burst to catch up.
      nextPing_ = now + timing.ping;
    }
  }
  if (!watchOver_ && gone) watchOver_ = true;
  if (!watchOver_ && now >= nextWatch_) {
    watchOver_ = watch(now);
    nextWatch_ = now + timing.watchdogTick;
  }
  if (pingsOver_ && watchOver_) return std::nullopt;
  if (pingsOver_) return nextWatch_;
  if (watchOver_) return nextPing_;
  return std::min(nextPing_, nextWatch_);
}

// Returns true once it has cancelled the relay, which ends the watching. The absolute limit is
// tested first, so a stream past both limits is reported as "absolute". Both limits must be
// exceeded, not just reached.
bool relayAnswer::watch(steady_clock::time_point now) {
  std::unique_lock dl(dataMu_);
  if (now - start > timing.absolute) {
    // Set before the cancel: the reader that the cancel wakes asks timeoutReason, and would
    // otherwise take the end for a lost connection.
    reason_ = "absolute";
    dl.unlock();
    logx::Printf("[relay-vornami] ← absolute timeout ({}), closing stream", base::FormatDuration(timing.absolute));
    relay_.Cancel();  // ends the post, or the read of its answer
    return true;
  }
  if (now - lastData_ > timing.stall) {
    const auto since = std::chrono::round<std::chrono::seconds>(now - lastData_);
    reason_ = "frame";
    dl.unlock();
    logx::Printf("[relay-vornami] ← frame timeout ({} since last data), closing stream", base::FormatDuration(since));
    relay_.Cancel();
    return true;
  }
  return false;
}

// Puts off the stall limit but not the absolute one. pipeRelay calls it for every chunk that is
// not empty, whatever is in it, so comments without content also keep a stream alive.
void relayAnswer::touch() {
  std::lock_guard dl(dataMu_);
  lastData_ = steady_clock::now();
}

// Leaves the watchdog running, since a stream can still stall after its first content.
void relayAnswer::contentArrived() {
  std::lock_guard lk(mu_);
  firstContent_ = true;
}

// Called before an error or the ending is written, so that no ping lands behind or between those
// events.
void relayAnswer::stopPings() {
  std::lock_guard lk(mu_);
  firstContent_ = true;
  stopPings_ = true;
}

std::string relayAnswer::timeoutReason() {
  std::lock_guard dl(dataMu_);
  return reason_;
}

// Writes nothing and returns false when the watchdog did not fire; true means the error event is
// out and the caller must not write an ending of its own.
bool relayAnswer::writeTimeout() {
  const std::string reason = timeoutReason();
  if (reason.empty()) return false;
  stopPings();
  if (reason == "absolute") {
    sse_->WriteError("timeout_error",
                     fmt::format("The request exceeded the maximum duration ({}) without completing — the serving "
                                 "node may be overloaded or the request too large. Try again or reduce the size of "
                                 "the request.",
                                 base::FormatDuration(timing.absolute)));
  } else {
    sse_->WriteError("timeout_error",
                     fmt::format("No output received for {} — the serving node stalled before producing a token. "
                                 "This usually means the request context is too large for the node that picked it "
                                 "up, or the node is overloaded. Try again (a different node may take it) or reduce "
                                 "context.",
                                 base::FormatDuration(timing.stall)));
  }
  return true;
}

// Reads the relay's stream to its end, cuts it into frames, passes each to handle, then writes the
// ending and the turn line. It owns body and closes it on every way out. The early returns come
// after an error event and skip both the ending and the turn line.
void Proxy::pipeRelay(const base::Context& ctx, const std::shared_ptr<sseWriter>& sse, relayAnswer& answer,
                      std::unique_ptr<relay::RelayStream> body, const std::string& requestID,
                      const std::string& sessionID, int64_t turn, int64_t turnCount, int64_t exploreStreak) {
  std::unique_ptr<relay::RelayStream> stream = std::move(body);
  const std::string privacy = RelayClient ? RelayClient->PrivacyMode : std::string();

  // The translator and startSent belong to the answer, whose constructor has already used them, so
  // block indexes and the start state carry over from before the post.
  translatevornami::FrameTranslator& tr = answer.tr;
  bool& startSent = answer.startSent;
  auto write = [&](const std::vector<AnthropicSSEEvent>& events) {
    for (const AnthropicSSEEvent& e : events) sse->WriteRaw(e.FormatSSE());
  };
  // The time the answer was created, so the total and the time to first token include the wait for
  // the relay's headers.
  const steady_clock::time_point start = answer.start;
  // The headers of the answer are bytes too.
  answer.touch();
  auto raiseFirstContent = [&] { answer.contentArrived(); };
  auto stopPings = [&] { answer.stopPings(); };
  // Declared after stream and so destroyed before it, which means the close still finds the stream
  // on the early returns too.
  struct Finally {
    std::function<void()> fn;
    ~Finally() { fn(); }
  } finally{[&] {
    stopPings();
    stream->Close();
  }};

  const std::optional<RepoView> view = resolvePathCheckView(*this);
  int parseErrors = 0, translateErrors = 0;
  bool buffering = false;
  std::vector<AnthropicSSEEvent> buffered;
  std::vector<std::string> pathNotes;
  std::vector<metaRecovery> web;
  std::optional<metaPlanning> planning;
  bool sawDone = false, sawError = false, sawText = false;
  int64_t textBytes = 0, outputTokens = 0;
  std::optional<steady_clock::time_point> firstToken;
  std::optional<protocol::TurnSummary> summary;
  std::optional<protocol::StreamingFrame> heldDone;

  // The held-back call, ended: its path checked when there is a view.
  auto writeToolCall = [&] {
    // Both callers have added the end frame's events to buffered by now, and the latest
    // accumulated call is taken as the one being held.
    if (view) {
      const auto& calls = tr.AccumulatedToolCalls();
      translatevornami::AccumulatedToolCall last =
          calls.empty() ? translatevornami::AccumulatedToolCall{} : calls.back();
      auto [out, note] = correctBufferedToolCall(std::move(buffered), last, view);
      write(out);
      if (!note.empty()) pathNotes.push_back(std::move(note));
    } else {
      write(buffered);
    }
    // buffered may have been moved from above; clear brings it back to a known empty state before
    // the next call.
    buffered.clear();
    buffering = false;
  };
  // A call still open when the answer ends: closed when its arguments are
  // whole, else dropped, so the message never claims a tool use the agent
  // cannot run.
  auto settleToolCall = [&] {
    if (!tr.InToolCall()) {
      write(buffered);
      buffered.clear();
      buffering = false;
      return;
    }
    const std::string& args = tr.PendingToolInput();
    // Arguments that broke off, such as {"file_path":"/a, do not scan as an object, and the call
    // is dropped. This is possible just while buffering, because none of the call has reached the
    // agent yet.
    if (buffering && !json::ScanObject(args)) {
      // What came before the call's block (the stop of a block it closed) still goes.
      auto first = std::find_if(buffered.begin(), buffered.end(),
                                [](const AnthropicSSEEvent& e) { return e.event == "content_block_start"; });
      write(std::vector<AnthropicSSEEvent>(buffered.begin(), first));
      logx::Printf("[relay-vornami] dropped a tool call the relay never ended ({} bytes of arguments)", args.size());
      tr.DropToolCall();
      buffered.clear();
      buffering = false;
      return;
    }
    auto evs = tr.TranslateFrame(Synthetic(protocol::kFrameToolCallEnd, requestID));
    // The call's start has already been sent, so it cannot be taken back and has to be closed.
    if (!buffering) {
      if (evs) write(*evs);
      return;
    }
    if (evs) buffered.insert(buffered.end(), evs->begin(), evs->end());
    writeToolCall();
  };

  // One frame; false ends the call early (no ending, no turn line).
  auto handle = [&](std::string_view text) -> bool {
    auto parsed = parseSSEFrame(text);
    if (!parsed) {
      logx::Printf("[relay-vornami] parse error: {} (raw: {})", parsed.error().message(),
                   base::Quote(text.substr(0, 200)));
      if (++parseErrors >= kMaxErrors) {
        logx::Printf("[relay-vornami] too many parse errors ({}), terminating stream", kMaxErrors);
        stopPings();
        sse->WriteError("server_error", "Upstream stream parse failure");
        return false;
      }
      return true;
    }
    if (!*parsed) {
      if (size_t at = text.find("vornami-meta "); at != std::string_view::npos) {
        // 13 is the length of "vornami-meta "; everything after it in the frame is the meta text.
        std::string_view meta = text.substr(at + 13);
        logx::Printf("[relay] ← meta: req={} {}", shortID(requestID), meta);
        web = appendWebRecoveries(std::move(web), meta);
        // A later planning record replaces an earlier one, while web recoveries add up over the
        // stream.
        if (auto p = MetaPlanning(meta)) planning = std::move(p);
      }
      // Retry comments are passed on to the agent as they came; the blank line was removed when
      // the frame was cut out and has to be put back.
      if (text.find(": retry: ") != std::string_view::npos) sse->WriteRaw(std::string(text) + "\n\n");
      return true;
    }
    protocol::StreamingFrame f = std::move(**parsed);
    const std::string type = f.frame_type;
    if (type == protocol::kFrameMessageStart) {
      // The constructor normally sent the start already, and a second one would open the message
      // twice.
      if (startSent) return true;
      startSent = true;
    }
    if (type == protocol::kFrameError) {
      // The reworded text replaces the payload before translation, so the agent reads advice
      // fitting its mode while the log keeps what the relay said.
      auto [msg, reworded] = rewriteRestrictedNoNodeError(privacy, f.payload);
      if (reworded) {
        logx::Printf("[relay-vornami] {}-mode no-node error (relay said: {})", privacy, base::Quote(f.payload));
        f.payload = std::move(msg);
      }
      sawError = true;
    }
    // Content, an error or a done may come before any start; one is made up so the message is open
    // first. Status frames do not need an open message.
    if (!startSent && type != protocol::kFrameStatus) {
      if (auto evs = tr.TranslateFrame(Synthetic(protocol::kFrameMessageStart, f.request_id))) write(*evs);
      startSent = true;
    }
    if (type == protocol::kFrameDone) {
      // Held whole and translated after the notes, so the notes' blocks and
      // the done frame's own closing blocks never share an index.
      sawDone = true;
      // Metadata that does not decode leaves outputTokens at 0, so a done frame without any text
      // then counts as an empty response.
      if (auto m = DecodeDoneMeta(f.metadata)) {
        outputTokens = m->outputTokens;
        summary = m->summary;
        if (m->hints) SetOrchHints(engine::HintsFromProtocol(&*m->hints));
        if (m->profile) {
          timingprofile::LogProfile(*m->profile);
        } else if (timingprofile::Enabled()) {
          logx::Print("[timing] relay_profile_missing (upgrade relay/worker for cross-node breakdown)");
        }
      }
      heldDone = std::move(f);
      return true;
    }
    auto evs = tr.TranslateFrame(f);
    if (!evs) {
      logx::Printf("[relay-vornami] translate error: {}", outsideID(evs.error().message(), 300));
      if (++translateErrors >= kMaxErrors) {
        logx::Printf("[relay-vornami] too many translate errors ({}), terminating stream", kMaxErrors);
        stopPings();
        sse->WriteError("server_error", "Upstream stream translation failure");
        return false;
      }
      return true;
    }
    // A tool call counts as content from its start, even though its events are still being held.
    if (type == protocol::kFrameTextDelta || type == protocol::kFrameThinkingDelta ||
        type == protocol::kFrameToolCallStart) {
      raiseFirstContent();
    }
    if (type == protocol::kFrameTextDelta || type == protocol::kFrameThinkingDelta) {
      // Thinking counts here along with text, both for the turn line and for the empty test; tool
      // arguments do not.
      textBytes += static_cast<int64_t>(f.payload.size());
      if (!firstToken) firstToken = steady_clock::now();
    }
    if (type == protocol::kFrameTextDelta) sawText = true;
    // Tool calls are held back until their end even without a view: a call
    // the relay never ends is then dropped unsent (settleToolCall).
    if (type == protocol::kFrameToolCallStart) {
      // Events still held from an earlier call go out first, so the agent receives the blocks in
      // the order they were translated.
      write(buffered);
      buffered = std::move(*evs);
      buffering = true;
    } else if (type == protocol::kFrameToolCallDelta) {
      // Not buffering here means another kind of frame came in the middle of the call and released
      // it; the remaining pieces then go straight out.
      if (buffering) {
        buffered.insert(buffered.end(), evs->begin(), evs->end());
      } else {
        write(*evs);
      }
    } else if (type == protocol::kFrameToolCallEnd) {
      if (buffering) {
        buffered.insert(buffered.end(), evs->begin(), evs->end());
        writeToolCall();
      } else {
        write(*evs);
      }
    } else {
      // Held events were translated earlier and carry earlier block positions, so they must leave
      // before this frame's events.
      if (buffering) {
        write(buffered);
        buffered.clear();
      }
      write(*evs);
      buffering = false;
    }
    return true;
  };

  std::string pending;
  std::optional<base::Error> readErr;
  while (true) {
    // An error and a plain end both leave the loop and reach the ending below. A cancel by the
    // watchdog ends the read as well, and timeoutReason tells it apart.
    auto chunk = stream->Read();
    if (!chunk) {
      readErr = chunk.error();
      break;
    }
    if (!*chunk) break;
    std::string& c = **chunk;
    if (c.empty()) continue;
    answer.touch();
    for (size_t at = c.find("\r\n"); at != std::string::npos; at = c.find("\r\n", at)) c.erase(at, 1);
    pending += c;
    if (pending.size() > kReadLimit) {
      logx::Printf(
          "[relay-vornami] ← pending buffer exceeded {} bytes without a complete SSE frame, closing stream",
          kReadLimit);
      stopPings();
      sse->WriteError("server_error", "Upstream stream frame too large");
      return;
    }
    size_t from = 0;
    {
      // Frames that arrived together leave together: one send, one wake-up
      // of the agent.
      sseWriter::Batch batch(*sse);
      for (size_t cut = pending.find("\n\n"); cut != std::string::npos; cut = pending.find("\n\n", from)) {
        if (!handle(std::string_view(pending).substr(from, cut - from))) return;
        from = cut + 2;
      }
    }
    // Drops the handled frames and keeps the unfinished rest for the next chunk: "A\n\nB\n\nC" is
    // cut at 1 and 4, from ends at 6, and "C" stays.
    pending.erase(0, from);
  }

  stopPings();
  const std::string reason = answer.timeoutReason();
  // The timeout error stands in for the whole ending: a held tool call, the notes and heldDone are
  // not sent.
  if (answer.writeTimeout()) {
    // The message is closed; only the turn is recorded below.
  } else {
    if (readErr) logx::Printf("[relay-vornami] ← read error: {}", readErr->message());
    // Has to come before the notes, which need every block of the answer to be settled.
    settleToolCall();

    // Notes, each a text block of its own after every block of the answer.
    std::vector<std::pair<std::string, std::string>> notes;  // text, log line after it
    // The token count keeps answers made of tool calls alone out of this: 40 output tokens without
    // text is not empty, 1 or 0 is.
    const bool empty = sawDone && textBytes == 0 && outputTokens <= 1;
    if (empty) {
      logx::Printf("[relay] empty response detected ({} output tokens, 0 text chars) — injecting error text",
                   outputTokens);
      notes.emplace_back(
          "The network returned an empty response — the serving node finished without producing any output. This "
          "usually means the request was too large for the node that picked it up, or the model hit its context "
          "limit. Try again (a different node may take it) or reduce the size of the request.",
          "");
    }
    for (const std::string& n : pathNotes) notes.emplace_back(n, "[relay] path correction: " + n);
    if (std::string w = formatWebActivity(web); !w.empty()) {
      notes.emplace_back(w, fmt::format("[relay] surfaced {} web tool call(s) to client", web.size()));
    }
    if (std::string p = formatPlanning(planning); !p.empty()) {
      notes.emplace_back(p, fmt::format("[relay] surfaced planning ({}, {}) to client", planning->mode, planning->model));
    }
    if (!notes.empty() && startSent) {
      // Closes a block that is still open, so the index read next is free for the first note.
      if (auto evs = tr.TranslateFrame(Synthetic(protocol::kFrameMessageEnd, requestID))) write(*evs);
      int64_t index = tr.NextBlockIndex();
      for (const auto& [text, line] : notes) {
        sse->WriteVornamiMessage(index++, text);
        if (!line.empty()) logx::Print(line);
      }
      // The notes were written past the translator, which must be told of the indexes they used:
      // with 3 as the next index, two notes take 3 and 4 and the translator goes on at 5.
      tr.SkipBlocks(static_cast<int64_t>(notes.size()));
    }
    if (heldDone) {
      if (auto evs = tr.TranslateFrame(*heldDone)) write(*evs);
    }

    // Reached when the constructor's start failed and at most status frames came. A new translator
    // then writes an empty but complete message.
    if (!startSent) {
      auto fresh = translatevornami::NewFrameTranslator();
      auto s = fresh.TranslateFrame(Synthetic(protocol::kFrameMessageStart, "req_empty", 1));
      if (!s) {
        sse->WriteError("server_error", "Empty response from network");
        return;
      }
      write(*s);
      if (auto d = fresh.TranslateFrame(Synthetic(protocol::kFrameDone, "req_empty", 2, true))) {
        write(*d);
      } else {
        sse->WriteError("server_error", "Empty response from network");
      }
    } else if (!sawDone) {
      // After an error that followed or preceded some text, the message is just closed. Otherwise
      // a note says why it stops, in a text block of its own because the message end closes the
      // one before.
      if (!(sawError && sawText)) {
        if (auto evs = tr.TranslateFrame(Synthetic(protocol::kFrameMessageEnd, "req_incomplete", 997))) write(*evs);
        std::string note = sawError ? "\n\n[Response interrupted before completion — see the error above]"
                                    : "\n\n[Response interrupted: network connection lost before completion]";
        if (auto evs = tr.TranslateFrame(Synthetic(protocol::kFrameTextDelta, "req_incomplete", 998, false, note))) {
          write(*evs);
        }
      }
      // Without a done frame from the relay, this one supplies the closing events.
      if (auto evs = tr.TranslateFrame(Synthetic(protocol::kFrameDone, "req_incomplete", 999, true))) write(*evs);
    }
  }

  const auto total = steady_clock::now() - start;
  sse->EnsureComplete();

  turnLine line;
  line.turn = turn;
  line.requestID = requestID;
  line.sessionID = sessionID;
  line.total = std::chrono::duration_cast<nanoseconds>(total);
  // The order decides when several things happened: a done frame outranks a timeout, a timeout
  // outranks a cancelled agent, and that outranks an error from the relay. A timeout after the
  // done frame is therefore still logged as DONE.
  if (sawDone && textBytes == 0 && outputTokens <= 1) {
    line.outcome = "EMPTY";
    line.cause = "node finished without producing output";
  } else if (sawDone) {
    line.outcome = "DONE";
  } else if (reason == "absolute") {
    line.outcome = "TIMEOUT";
    line.cause = "exceeded max duration before completing";
  } else if (reason == "frame") {
    line.outcome = "TIMEOUT";
    line.cause = "no token before the frame timeout — node stalled";
  } else if (ctx.Done()) {
    recordCancelledTurn(sessionID, turn, turnCount, exploreStreak);
    line.outcome = "CANCELLED";
    line.cause = "client gave up waiting";
  } else if (sawError) {
    line.outcome = "ERROR";
  } else {
    line.outcome = "INCOMPLETE";
  }
  nanoseconds ttft{0};
  if (firstToken) {
    ttft = std::chrono::duration_cast<nanoseconds>(*firstToken - start);
    line.ttft = fmtDur(ttft);
    line.slowTTFT = *firstToken - start > kSlowFirstToken;
  } else {
    line.ttft = "—";
  }
  if (summary) {
    line.plan = fmtDur(std::chrono::milliseconds(summary->planning_ms));
    line.retries = std::to_string(summary->retry_count);
    // A share of 0 is shown as a dash, like a missing one.
    line.ctx = summary->ctx_pct > 0 ? fmt::format("{}%", summary->ctx_pct) : "—";
    // Where the turn was served can be told only when both node ids are known.
    if (!summary->served_by_node_id.empty() && !LocalNodeID.empty()) {
      line.served = summary->served_by_node_id == LocalNodeID ? "LOCALLY" : "REMOTELY";
    } else {
      line.served = "?";
    }
  } else {
    line.plan = line.retries = line.ctx = "—";
    line.served = "?";
  }
  line.tokens = outputTokens;
  line.chars = textBytes;
  line.exploreStreak = exploreStreak;
  // The answer is whole and its outcome read: the agent is done before the
  // bookkeeping.
  sse->End();
  logx::Print(formatTurnLine(line));
  // A turn without text or thinking passes a ttft of 0, and the flag beside it tells that this is
  // not a measured time.
  sessionAgg().recordTurn(ttft, firstToken.has_value(), line.outcome == "CANCELLED", outputTokens);
}

}  // namespace vornami::connect
