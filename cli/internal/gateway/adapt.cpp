// A chat body as the proxy takes it: the wrapper unwrapped, attached PDFs as
// text, streaming forced.
#include <algorithm>
#include <optional>

#include <fmt/format.h>

#include "base/base64.h"
#include "base/text.h"
#include "gateway/internal/chat.h"
#include "optimize/convert/convert.h"

namespace vornami::gateway {
namespace json = base::json;

namespace {

json::Raw WriteArray(const std::vector<json::Raw>& items) {
  json::Writer w;
  w.BeginArray();
  for (const json::Raw& item : items) w.RawValue(item);
  w.EndArray();
  return w.TakeRaw();
}

// The text block that takes a PDF document block's place.
json::Raw PDFTextBlock(const json::RawObject& source) {
  // A PDF that cannot be read does not fail the request: the reason goes into the text block,
  // where the model sees it.
  auto text = extractPDFText(stringMember(source, "data"));
  json::Writer w;
  w.BeginObject()
      .Field("type", "text")
      .Field("text", text ? *text : fmt::format("[attached PDF could not be read: {}]", text.error().message()))
      .EndObject();
  return w.TakeRaw();
}

// Converts the PDF blocks of one message's content; false when none was.
bool ConvertMessage(json::Raw& message) {
  // Content that is a plain string, or a message of another shape, is left as it was; judging its
  // form is not the task here.
  auto msg = json::ScanObject(message.text());
  if (!msg) return false;
  auto content = msg->find("content");
  if (content == msg->end()) return false;
  auto blocks = json::ScanArray(content->second.text());
  if (!blocks) return false;
  bool converted = false;
  for (json::Raw& block : *blocks) {
    auto b = json::ScanObject(block.text());
    if (!b || stringMember(*b, "type") != "document") continue;
    auto src = b->find("source");
    if (src == b->end()) continue;
    auto source = json::ScanObject(src->second.text());
    if (!source || !isPDFMediaType(stringMember(*source, "media_type"))) continue;
    block = PDFTextBlock(*source);
    converted = true;
  }
  if (!converted) return false;
  // Written back from the inside out: the blocks go into the content member first, then the
  // message is rebuilt from its members.
  content->second = WriteArray(*blocks);
  message = writeObject(*msg);
  return true;
}

}  // namespace

// A missing member and one that is no string both give an empty string, so callers cannot tell
// them apart.
std::string stringMember(const json::RawObject& obj, std::string_view key) {
  auto it = obj.find(key);
  if (it == obj.end()) return {};
  return json::DecodeString(it->second.text()).value_or("");
}

json::Raw writeObject(const json::RawObject& obj) {
  json::Writer w;
  w.Object(obj);
  return w.TakeRaw();
}

// Ignores case and outer spaces, but a type with a parameter after it does not match.
bool isPDFMediaType(std::string_view media_type) {
  std::string t = base::ToLower(base::TrimSpace(media_type));
  return t == "application/pdf" || t == "application/x-pdf";
}

base::Result<std::string> extractPDFText(std::string_view base64_data, size_t max_text, int max_pages) {
  auto bytes = base::DecodeBase64(base::TrimSpace(base64_data));
  if (!bytes) return base::Fail("invalid base64");
  if (bytes->empty()) return base::Fail("empty document");

  // Outside input: at most `max_pages` pages are read, and reading stops
  // once the text is past its cap.
  std::string text;
  bool more_pages = false;
  // Asks for one page more than may be read. With a limit of 3, the page at index 3 only sets
  // more_pages, and its text is not used.
  auto st = convert::ForEachPDFPage(*bytes, max_pages + 1, [&](int index, std::string_view page) {
    if (index >= max_pages) {
      more_pages = true;
      return false;
    }
    if (!text.empty() && !page.empty()) text += '\n';
    // Lets the text grow to one byte past the cap, which is how the code below notices an overrun.
    // With a cap of 10 and 8 bytes held, up to 3 more are taken. The min keeps the unsigned
    // subtraction from wrapping.
    text.append(page.substr(0, max_text + 1 - std::min(text.size(), max_text + 1)));
    return text.size() <= max_text;
  });
  if (!st) {
    switch (st.error().code()) {
      case base::ErrorCode::kInvalidArgument:
        return base::Fail("not a readable PDF");
      case base::ErrorCode::kPermissionDenied:
        return base::Fail("not a readable PDF: it is encrypted with a password");
      case base::ErrorCode::kUnavailable:  // this machine cannot read PDFs at all
        return base::Fail(st.error().message());
      default:
        return base::Fail("malformed PDF");
    }
  }
  text = base::TrimSpace(text);
  if (text.empty()) return base::Fail("no extractable text (scanned or image-only PDF)");
  // Text over the cap or an unread page is enough for the truncation note, so short text can carry
  // it too.
  if (text.size() <= max_text && !more_pages) return "Contents of attached PDF:\n\n" + text;
  const size_t cut = base::Utf8CutPoint(text, max_text);
  return fmt::format("Contents of attached PDF:\n\n{}\n\n[…PDF text truncated]", std::string_view(text).substr(0, cut));
}

// A request without messages passes unchanged here; adaptChatBody has already refused it by then.
base::Status extractPDFDocuments(json::RawObject& request) {
  auto it = request.find("messages");
  if (it == request.end()) return {};
  auto messages = json::ScanArray(it->second.text());
  if (!messages) return base::Fail("messages is not an array");
  bool converted = false;
  // The |= calls ConvertMessage for each message. A short-circuiting || would stop converting
  // after the first hit.
  for (json::Raw& message : *messages) converted |= ConvertMessage(message);
  if (converted) it->second = WriteArray(*messages);
  return {};
}

base::Result<std::string> adaptChatBody(std::string_view body) {
  auto obj = json::ScanObject(body);
  if (!obj) return base::Fail("invalid JSON request body");
  // The payload replaces the whole outer object, so members beside it are dropped, and the check
  // for messages applies to the inner one.
  if (auto payload = obj->find("payload"); payload != obj->end()) {
    auto inner = json::ScanObject(payload->second.text());
    if (!inner) return base::Fail("invalid payload object");
    // The payload iterator points into the old object and must not be used after this.
    obj = std::move(inner);
  }
  if (!obj->contains("messages")) return base::Fail("messages array is required");
  if (auto st = extractPDFDocuments(*obj); !st) return base::Fail(st.error());
  (*obj)["stream"] = json::Raw::Trusted("true");
  return writeObject(*obj).text();
}

}  // namespace vornami::gateway
