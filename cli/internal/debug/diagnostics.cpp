/*
 * Writes debug lines and request bodies to the log, depending on a level taken from the
 * environment. Level one lets single lines through and level two adds whole bodies, which pass
 * through RedactBody unless the unsafe switch is set. Redaction works from the outside in: the
 * body, its messages, their content blocks, then the sources of images and documents. A separate
 * path, SummarizeAnthropicRequest, condenses a request to one line made of its model, roles, block
 * types and tool names. The level is one atomic shared by all threads.
 */
#include "debug/diagnostics.h"

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/text.h"
#include "logx/logx.h"

namespace vornami::debug {
namespace json = base::json;
namespace {

// A positive number is the level itself, so "3" gives 3. The words "true" and "yes" give 1, while
// "0", "-2" and "TRUE" leave debugging off.
int64_t LevelFromEnv() {
  const char* v = std::getenv("VORNAMI_DEBUG");
  if (v == nullptr) return 0;
  std::string_view s(v);
  if (auto n = base::ParseInt(s); n && *n > 0) return *n;
  if (s == "true" || s == "yes" || s == "1") return 1;
  return 0;
}

std::atomic<int64_t>& LevelVar() {
  // The environment is read on first use, so later changes to the variable go unnoticed until
  // ReinitForTest.
  static std::atomic<int64_t> level{LevelFromEnv()};
  return level;
}

// Relaxed order is enough because the level guards no other data.
int64_t Level() { return LevelVar().load(std::memory_order_relaxed); }

bool Unsafe() {
  const char* v = std::getenv("VORNAMI_DEBUG_UNSAFE");
  // Only the exact value "1" counts, unlike the level, which also takes words. It is looked up on
  // each call and not kept.
  return v != nullptr && std::string_view(v) == "1";
}

constexpr std::string_view kNonJSON = "[non-JSON body, redacted]";

json::Raw RedactedString() {
  static const json::Raw r = json::Raw::Trusted(json::Quote("<redacted>"));
  return r;
}

// Writes an object with its keys in byte order.
json::Raw WriteObject(const json::RawObject& obj) {
  json::Writer w;
  w.Object(obj);
  return w.TakeRaw();
}

// Private conversation content: the texts, tool inputs and results, thinking
// and its signature.
bool IsPrivateKey(std::string_view k) {
  // Other keys of a block, such as its type, id or name, stay readable so that the log still shows
  // the shape of the conversation.
  return k == "text" || k == "input" || k == "content" || k == "thinking" ||
         k == "signature";
}

// A list element: an object, or nullopt for a JSON null.
using Item = std::optional<json::RawObject>;

// Reads a list whose every element is an object or null; nullopt otherwise.
std::optional<std::vector<Item>> ReadObjectList(const json::Raw& raw) {
  if (!raw.IsArray()) return std::nullopt;
  auto items = json::ScanArray(raw.text());
  if (!items) return std::nullopt;
  std::vector<Item> out;
  out.reserve(items->size());
  for (const auto& it : *items) {
    if (it.IsNull()) {
      // A null keeps its place, so positions and counts match the source.
      out.emplace_back();
      continue;
    }
    auto obj = json::ScanObject(it.text());
    // One element of another kind rejects the whole list: [{"a":1},3] gives nullopt, and the
    // caller never works on a part of it.
    if (!obj) return std::nullopt;
    out.push_back(std::move(*obj));
  }
  return out;
}

void WriteItem(json::Writer& w, const Item& item) {
  if (item) {
    w.Object(*item);
  } else {
    w.Null();
  }
}

// The data of image and document sources is user content too.
void RedactSource(json::RawObject& block) {
  auto type = block.find("type");
  if (type == block.end()) return;
  auto t = json::DecodeString(type->second.text());
  // Other blocks are left as they are, and so is a block whose type cannot be read.
  if (!t || (*t != "image" && *t != "document")) return;
  auto src = block.find("source");
  if (src == block.end() || !src->second.IsObject()) return;
  auto obj = json::ScanObject(src->second.text());
  if (!obj) return;
  bool changed = false;
  for (auto& [k, v] : *obj) {
    if (k == "data" || k == "content") {
      v = RedactedString();
      changed = true;
    }
  }
  // An untouched source keeps its original text.
  if (changed) src->second = WriteObject(*obj);
}

// Keeps the outline of a block list and hides the rest: {"type":"text","text":"hi"} keeps its type
// and loses its text. A plain string, or a list with an element that is neither object nor null,
// is masked whole.
json::Raw RedactContent(const json::Raw& content) {
  // Needed before the first character is looked at below.
  if (content.empty()) return content;
  std::optional<std::vector<Item>> list;
  if (content.text()[0] == '[' && (list = ReadObjectList(content))) {
    std::vector<Item>& blocks = *list;
    json::Writer w(content.text().size() / 4 + 16);
    w.BeginArray();
    for (auto& b : blocks) {
      if (b) {
        for (auto& [k, v] : *b) {
          if (IsPrivateKey(k)) v = RedactedString();
        }
        // "source" is not among the private keys, so the loop above leaves its data in place.
        RedactSource(*b);
      }
      WriteItem(w, b);
    }
    w.EndArray();
    return w.TakeRaw();
  }
  return RedactedString();
}

// Masks "messages" and "system"; other members, such as the model and the tools, are logged with
// their values unchanged. A body that is no JSON object is replaced by a fixed text, since nothing
// in it can be told apart.
std::string RedactBody(std::string_view body) {
  auto obj = json::ScanObject(body);
  if (!obj) return std::string(kNonJSON);
  if (auto it = obj->find("messages"); it != obj->end() && !it->second.IsNull()) {
    // Anything in "messages" that is not a message object may still carry
    // conversation text, so it is masked whole rather than logged as it came.
    auto items = it->second.IsArray() ? json::ScanArray(it->second.text())
                                      : base::Result<std::vector<json::Raw>>();
    // The kind is tested again because the placeholder result for a value that is no list says
    // nothing about it.
    if (!it->second.IsArray() || !items) {
      it->second = RedactedString();
    } else {
      json::Writer w(body.size() / 4 + 16);
      w.BeginArray();
      for (const auto& item : *items) {
        if (item.IsNull()) {
          w.Null();
          continue;
        }
        auto m = item.IsObject() ? json::ScanObject(item.text()) : base::Result<json::RawObject>();
        if (!item.IsObject() || !m) {
          w.RawValue(RedactedString());
          continue;
        }
        // Only the content is masked, so the role remains visible.
        if (auto c = m->find("content"); c != m->end()) c->second = RedactContent(c->second);
        w.Object(*m);
      }
      w.EndArray();
      it->second = w.TakeRaw();
    }
  }
  if (auto it = obj->find("system"); it != obj->end()) it->second = RedactedString();
  return WriteObject(*obj).text();
}

// Names the blocks without their text: a string gives "text", and a text block followed by a call
// of Read gives "text,tool_use:Read". One malformed block turns the whole summary into "?".
std::string ContentSummary(const json::Raw& content) {
  if (content.empty() || content.IsNull()) return "";
  if (content.IsString()) return "text";
  auto list = ReadObjectList(content);
  if (!list) return "?";
  const std::vector<Item>& blocks = *list;
  std::string out;
  for (size_t i = 0; i < blocks.size(); ++i) {
    auto field = [&](std::string_view key) -> std::optional<std::string> {
      // A null block, like a missing field, reads as an empty string; nullopt is kept for a field
      // that is not a string.
      if (!blocks[i]) return std::string();
      auto it = blocks[i]->find(key);
      if (it == blocks[i]->end() || it->second.IsNull()) return std::string();
      auto s = json::DecodeString(it->second.text());
      if (!s) return std::nullopt;
      return *s;
    };
    auto type = field("type");
    auto name = field("name");
    if (!type || !name) return "?";  // a block of the wrong shape
    if (i > 0) out += ',';
    // A tool_use without a name falls through to the last branch and shows its bare type.
    if (*type == "tool_use" && !name->empty()) {
      out += "tool_use:" + *name;
    } else if (*type == "tool_result") {
      out += "tool_result";
    } else {
      out += *type;
    }
  }
  return out;
}

// Gives the count and at most eight names: two tools give "2(Read,Bash)", and ten give "10(", the
// first eight names and ",...)". A null entry counts with an empty name.
std::string ToolsSummary(const json::Raw& tools) {
  // Two bytes can hold no more than an empty list.
  if (tools.text().size() <= 2) return "0";
  auto list = ReadObjectList(tools);
  if (!list) return "0";
  std::vector<std::string> names;
  for (const auto& t : *list) {
    std::string name;
    if (!t) {
      names.push_back(std::move(name));
      continue;
    }
    if (auto it = t->find("name"); it != t->end() && !it->second.IsNull()) {
      auto s = json::DecodeString(it->second.text());
      // One name that is not a string gives up the whole summary.
      if (!s) return "0";
      name = *s;
    }
    names.push_back(std::move(name));
  }
  if (names.empty()) return "0";
  std::string joined;
  size_t shown = names.size() > 8 ? 8 : names.size();
  for (size_t i = 0; i < shown; ++i) {
    if (i > 0) joined += ',';
    joined += names[i];
  }
  if (names.size() > 8) return fmt::format("{}({},...)", names.size(), joined);
  return fmt::format("{}({})", names.size(), joined);
}

}  // namespace

bool Enabled() { return Level() > 0; }

void SetEnabled(bool on) {
  // Switching off is ignored, so a level set through the environment is never lowered here.
  if (!on) return;
  int64_t cur = LevelVar().load();
  // Raises the level to at least 1. A failed exchange reloads `cur`, so a higher level stored by
  // another thread in the meantime ends the loop and is kept.
  while (cur < 1 && !LevelVar().compare_exchange_weak(cur, 1)) {
  }
}

void LogLine(std::string_view component, std::string_view text) {
  if (!Enabled()) return;
  logx::Print(fmt::format("[DEBUG] {}: {}", component, text));
}

void LogBody(std::string_view component, std::string_view label, std::string_view body) {
  if (Level() < 2) return;
  std::string shown = Unsafe() ? std::string(body) : RedactBody(body);
  // The size is that of the original body, not of the redacted text below it.
  logx::Print(fmt::format("[DEBUG] {}: {} ({} bytes):\n{}", component, label, body.size(), shown));
}

void PrintStartupBanner() {
  // Warns even at level 0, as the switch is independent of the level.
  if (Unsafe()) {
    logx::Print("[WARN] *** VORNAMI_DEBUG_UNSAFE=1 is set — plaintext message content will be logged. ***");
    logx::Print("[WARN] *** Do NOT use this in shared environments. Logs may contain private prompts. ***");
  }
  int64_t level = Level();
  if (level >= 1) {
    logx::Print(fmt::format(
        "[DEBUG] Debug mode enabled (level={}). Request/response data will be logged to stderr.",
        level));
  }
  if (level >= 2) {
    logx::Print("[DEBUG] Full payload dumps enabled (level=2). This may include sensitive data.");
  }
}

// A body that is no object, or a model that is no string, gives a parse error. Unreadable messages
// only give a count of 0. A typical tail is "messages=2 tools=0 msgs=user[text]
// assistant[tool_use:Read]".
std::string SummarizeAnthropicRequest(std::string_view body) {
  auto obj = json::ScanObject(body);
  if (!obj) return fmt::format("(parse error: {})", obj.error().message());
  std::string model;
  if (auto it = obj->find("model"); it != obj->end() && !it->second.IsNull()) {
    auto s = json::DecodeString(it->second.text());
    if (!s) return fmt::format("(parse error: {})", s.error().message());
    model = *s;
  }
  json::Raw tools;
  if (auto it = obj->find("tools"); it != obj->end()) tools = it->second;

  std::optional<std::vector<Item>> list;
  std::string msgText;
  size_t count = 0;
  if (auto it = obj->find("messages"); it != obj->end() && (list = ReadObjectList(it->second))) {
    const std::vector<Item>& msgs = *list;
    count = msgs.size();
    for (size_t i = 0; i < msgs.size(); ++i) {
      std::string role;
      json::Raw content;
      if (msgs[i]) {
        if (auto r = msgs[i]->find("role"); r != msgs[i]->end()) {
          // A role that is no string is left blank, so the rest of the message still shows.
          if (auto s = json::DecodeString(r->second.text())) role = *s;
        }
        if (auto c = msgs[i]->find("content"); c != msgs[i]->end()) content = c->second;
      }
      if (i > 0) msgText += ' ';
      msgText += role + "[" + ContentSummary(content) + "]";
    }
  }
  return fmt::format("model={} messages={} tools={} msgs={}", base::Quote(model), count,
                     ToolsSummary(tools), msgText);
}

// Also discards a level raised by SetEnabled.
void ReinitForTest() { LevelVar().store(LevelFromEnv()); }

}  // namespace vornami::debug
