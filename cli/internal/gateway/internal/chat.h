// The gateway's own steps, open to its tests.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "httpserve/response.h"
#include "translate/records.h"

namespace vornami::gateway {

// Body cap of a chat request.
inline constexpr size_t kMaxChatBody = size_t{12} << 20;
// Text taken from one attached PDF, and the pages read for it.
inline constexpr size_t kMaxPDFText = 200000;
inline constexpr int kMaxPDFPages = 2000;
// Passes of the web-search loop that may run web tools.
inline constexpr int kMaxWebSearchPasses = 4;

// {"error":{"message":...,"type":...}} and a line feed, as application/json.
void writeJSONError(httpserve::ResponseWriter& w, int status, std::string_view type, std::string_view message);

// Whether `given` (an Authorization header) is "Bearer " and `token`,
// compared in constant time.
bool bearerMatches(std::string_view given, std::string_view token);

// The chat body as the proxy takes it: a {"payload": {...}} wrapper
// unwrapped, "messages" required, PDF documents as text, "stream" true.
base::Result<std::string> adaptChatBody(std::string_view body);
// Replaces PDF document blocks of the request's messages by text blocks.
base::Status extractPDFDocuments(base::json::RawObject& request);
bool isPDFMediaType(std::string_view media_type);
// "Contents of attached PDF:\n\n" and the text of a base64 PDF, cut at
// `max_text` bytes or after `max_pages` pages; errors are short texts for
// the placeholder block.
base::Result<std::string> extractPDFText(std::string_view base64_data, size_t max_text = kMaxPDFText,
                                         int max_pages = kMaxPDFPages);

// A string member of an object ("" when absent or not a string).
std::string stringMember(const base::json::RawObject& obj, std::string_view key);
// The object as compact JSON.
base::json::Raw writeObject(const base::json::RawObject& obj);

// ---- The web-search loop ----

// A response writer that records instead of sending.
class captureWriter final : public httpserve::ResponseWriter {
 public:
  void SetHeader(std::string_view name, std::string_view value) override;
  void WriteHeader(int status) override;
  bool Write(std::string_view data) override;
  bool CanFlush() const override { return true; }
  void Flush() override {}
  bool ClientGone() const override { return false; }
  // Sends the captured headers, status (when one was given) and body to `w`.
  void replayTo(httpserve::ResponseWriter& w) const;

  std::vector<std::pair<std::string, std::string>> header;  // in order set
  std::string body;
  int status = 0;
};

struct sseEvent {
  std::string event;
  std::string data;
};
std::vector<sseEvent> splitSSEEvents(std::string_view body);

// The answer's content blocks in index order and its stop reason.
struct parsedAnswer {
  std::vector<translate::AnthropicContentBlock> blocks;
  std::string stop_reason;
};
parsedAnswer parseAnthropicSSE(std::string_view body);

// Adds WebSearch and WebFetch to "tools" unless tools of exactly those names
// are there.
void injectWebTools(base::json::RawObject& request);
// Appends {"role": role, "content": blocks} to "messages".
void appendTurn(base::json::RawObject& request, std::string_view role,
                const std::vector<base::json::Raw>& blocks);
// "event: status\ndata: {"message":...,"type":"status"}\n\n", flushed.
void writeStatusEvent(httpserve::ResponseWriter& w, std::string_view message);

}  // namespace vornami::gateway
