// The event stream of one answer to the coding agent (sse.cpp).
//
// Every answer the proxy streams goes through one sseWriter: it writes
// server-sent events, flushes after every write (unless told to hold the
// flush back) and remembers which framing events went out, so that any road
// can end the stream as a complete Messages-API message whatever went wrong
// (WriteError, EnsureComplete).
// SSEStreamSink hands the orchestration loop's events to it.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json_fwd.hpp>

#include "base/json.h"
#include "engine/orchestration.h"
#include "httpserve/response.h"
#include "translate/sse.h"

namespace httplib {
struct Request;
}

namespace vornami::connect {

// The writer of one agent response. Used by the request's handler and the
// tasks it starts (pings, keep-alives), never after the handler returned.
// `mu_` serialises every write with its flag update and flush; WriteError,
// EnsureComplete and WriteVornamiMessage hold it across their whole
// sequence, the other block-writing operations once per event (a ping may
// fall between those events).
class sseWriter {
 public:
  explicit sseWriter(httpserve::ResponseWriter& w) : w_(w) {}
  sseWriter(const sseWriter&) = delete;
  sseWriter& operator=(const sseWriter&) = delete;

  // One event in wire form ("event: <name>\ndata: <data>\n\n"). A block
  // start while another block is open stops that block first.
  void WriteEvent(const translate::SSEEvent& event);
  // Ready-made SSE text, written unchanged in one write; the flags follow the
  // events found in it. (A block start while a block is open gets that
  // block's stop before it, as in WriteEvent.)
  void WriteRaw(std::string_view bytes);
  // As WriteRaw, but the flush waits for the next one (a later write, a
  // Batch's end, Settle or End): for events of an answer that is completed
  // next without a wait. Whoever would wait first calls Settle.
  void WriteRawHeld(std::string_view bytes);
  // Sends what WriteRawHeld held back (a live Batch still holds it).
  void Settle();
  // Ends the answer with an error event: a message start when none went out,
  // the error, then whatever closing events are still missing.
  void WriteError(std::string_view error_type, std::string_view message);
  // A "status" event (only for clients that asked for them).
  void WriteStatus(std::string_view phase, std::string_view message);
  void WriteStatus(std::string_view phase, std::string_view message, const nlohmann::json& extra);
  // A note as one complete text block at `index`: "[vornami] <text>".
  void WriteVornamiMessage(int64_t index, std::string_view text);
  // A thinking block at `index` carrying `text` in deltas of at most 4096
  // characters; nothing for an empty text.
  void WriteSyntheticThinkingDiagnostic(int64_t index, std::string_view text);
  // Adds the closing events a started message still lacks.
  void EnsureComplete();
  // Ends the response with what was written: the agent is done with this
  // answer while the turn's bookkeeping goes on; later writes are dropped.
  void End();

  // Holds back the flushes of the writes made while it lives and flushes
  // once at its end: events made together leave in one send. Never kept
  // across a wait for the model (the agent would see them late).
  class Batch {
   public:
    explicit Batch(sseWriter& sse);
    ~Batch();
    Batch(const Batch&) = delete;
    Batch& operator=(const Batch&) = delete;

   private:
    sseWriter& sse_;
  };

  bool wroteStart() const;
  bool wroteBlock() const;
  bool wroteDelta() const;
  bool wroteStop() const;
  // The index after the last block started on the wire: where a further
  // attempt's blocks continue.
  int64_t nextBlockIndex() const;

 private:
  void noteEventLocked(std::string_view name, std::string_view data);
  void writeEventLocked(std::string_view name, std::string_view data);
  void stopOpenBlockLocked();
  void ensureMessageStartLocked();
  void writeEndEventsLocked();
  void writeRawLocked(std::string_view bytes);
  void flushLocked();

  httpserve::ResponseWriter& w_;
  mutable std::mutex mu_;  // guards the flags below and orders the writes
  bool wroteStart_ = false;
  bool wroteBlock_ = false;
  bool wroteDelta_ = false;
  bool wroteStop_ = false;
  // The block started and not yet stopped: an answer cut short, or a block
  // started while it is open, stops it first.
  std::optional<int64_t> openBlock_{};
  int64_t nextBlock_ = 0;  // after the last block started
  int holds_ = 0;          // Batches alive
  bool unflushed_ = false;  // a flush was held back (by a Batch or WriteRawHeld)
};

// Prepares `w` for streaming: Content-Type text/event-stream, no caching,
// keep-alive, status 200. A response that cannot flush gets nothing and no
// writer (logged as "ResponseWriter does not support Flusher").
std::shared_ptr<sseWriter> initSSE(httpserve::ResponseWriter& w);

// The event name of one SSE piece: the first "event:" line before an empty
// line, trimmed; empty when there is none.
std::string sseEventType(std::string_view piece);

// The orchestration loop's sink over a request's writer: events and block
// stops in wire form, retry notices as ": retry: …" comments.
class SSEStreamSink final : public engine::StreamSink {
 public:
  explicit SSEStreamSink(std::shared_ptr<sseWriter> sse) : sse(std::move(sse)) {}

  base::Status EmitBlockStop(const translate::SSEEvent& event) override;
  void EmitRetryStatus(std::string_view text) override;
  base::Status EmitSSE(const translate::SSEEvent& event) override;

  std::shared_ptr<sseWriter> sse;
};

// The retry comment for a loop notice: ": retry: attempt <n>/<max> after
// <reason> (backoff 0ms)\n\n".
std::string retryComment(std::string_view notice);

// Whether the client asked for status events (header X-Vornami-Status or
// query parameter vornami_status exactly "1") or thinking events
// (X-Vornami-Thinking, vornami_thinking).
bool wantsStatusEvents(const httplib::Request& req);
bool wantsThinkingEvents(const httplib::Request& req);

// History strips of what the proxy itself put into earlier assistant turns:
// text beginning "_thinking:", notes beginning "[vornami]", native thinking
// blocks. Each takes one message and returns it (rewritten, or as it came)
// and whether it changed; a message that does not parse stays as it was.
std::pair<base::json::Raw, bool> stripThinkingFromMessage(const base::json::Raw& msg);
std::pair<base::json::Raw, bool> stripVornamiFromMessage(const base::json::Raw& msg);
std::pair<base::json::Raw, bool> stripNativeThinkingFromMessage(const base::json::Raw& msg);
// All three strips in one reading of the message (the text of a Raw): the
// same as applying them one after another, in any order. Nullopt when the
// message stays as it is.
std::optional<base::json::Raw> stripHistoryFromMessage(std::string_view msg);
// The message with its "content" replaced (members in ascending key order).
std::pair<base::json::Raw, bool> replaceContent(const base::json::Raw& msg,
                                                const base::json::Raw& content);

}  // namespace vornami::connect
