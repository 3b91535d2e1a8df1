/*
 * Turns the Anthropic and Ollama wire records into JSON and back, and makes tool-use ids. Each
 * record is written member by member through a json::Writer, and a record held inside another
 * writes itself under its key. Reading goes the other way: a Fields object over the text fills a
 * fresh record, and Done gives back either that record or the failure. Stream chunks have a second
 * way in, a strict cursor over the line that gives up at the first surprise, after which the
 * general reader starts again from the same text. The two chunk readers must know the same
 * members, or the result would depend on which of them took the line.
 */
#include "translate/records.h"

#include <array>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <utility>

#include "base/json_record.h"
#include "base/random.h"
#include "logx/logx.h"
#include "translate/internal/chunk_line.h"

namespace vornami::translate {
namespace {

// Failures name the record and the member; a nested record's failure is
// wrapped in its member's.
constexpr json::RecordErrors kDecodeErrors{.object = "translate: decode {}",
                                           .field = "translate: decode {} field \"{}\"",
                                           .wrap_nested = true};

// Fixes the error wording for every record read here, so a reader needs to name just the record
// and its source.
class Fields : public json::RecordReader {
 public:
  // Reads from JSON text.
  Fields(std::string_view record, std::string_view text)
      : RecordReader(record, text, kDecodeErrors) {}
  // Reads from members that are already split, with no text to parse; the view is moved in, so the
  // caller's is spent.
  Fields(std::string_view record, json::ObjectView members)
      : RecordReader(record, std::move(members), kDecodeErrors) {}
};

using json::Encode;
using json::OmitAbsent;
using json::OmitEmpty;

}  // namespace

// Every record's string form goes through its Writer form.
#define VN_TRANSLATE_TO_STRING(T) \
  std::string T::ToJSON() const { return Encode(*this); }

// --- ImageSource -----------------------------------------------------------

void ImageSource::ToJSON(json::Writer& w) const {
  // All three members are written even when empty, unlike the OmitEmpty members of other records.
  w.BeginObject().Field("type", type).Field("media_type", media_type).Field("data", data).EndObject();
}
VN_TRANSLATE_TO_STRING(ImageSource)
Result<ImageSource> ImageSource::FromJSON(std::string_view text) {
  ImageSource v;
  // The pattern of every FromJSON: the calls on f are not checked one by one, a failure stays in
  // f, and Done turns it into the returned error instead of v.
  Fields f("ImageSource", text);
  f.Str("type", v.type);
  f.Str("media_type", v.media_type);
  f.Str("data", v.data);
  return f.Done(std::move(v));
}

// --- AnthropicContentBlock -------------------------------------------------

void AnthropicContentBlock::ToJSON(json::Writer& w) const {
  // One record serves every kind of block, so only type is written unconditionally; the rest
  // appear when the block has them.
  w.BeginObject().Field("type", type);
  OmitEmpty(w, "text", text);
  OmitEmpty(w, "thinking", thinking);
  OmitEmpty(w, "id", id);
  OmitEmpty(w, "name", name);
  OmitEmpty(w, "input", input);
  OmitEmpty(w, "tool_use_id", tool_use_id);
  OmitEmpty(w, "content", content);
  // Key returns the writer placed after the key, and the nested record writes itself there as the
  // value. The test comes first because a key without a value would break the JSON.
  if (source) source->ToJSON(w.Key("source"));
  OmitEmpty(w, "content_ref", content_ref);
  w.EndObject();
}
VN_TRANSLATE_TO_STRING(AnthropicContentBlock)
Result<AnthropicContentBlock> AnthropicContentBlock::FromJSON(std::string_view text) {
  AnthropicContentBlock v;
  Fields f("AnthropicContentBlock", text);
  f.Str("type", v.type);
  f.Str("text", v.text);
  f.Str("thinking", v.thinking);
  f.Str("id", v.id);
  f.Str("name", v.name);
  // Kept as raw JSON, since a tool's input has whatever shape that tool defines.
  f.Raw("input", v.input);
  f.Str("tool_use_id", v.tool_use_id);
  f.Raw("content", v.content);
  f.Opt("source", v.source);
  f.Str("content_ref", v.content_ref);
  return f.Done(std::move(v));
}

// --- AnthropicMessage ------------------------------------------------------

void AnthropicMessage::ToJSON(json::Writer& w) const {
  w.BeginObject().Field("role", role).Field("content", content).EndObject();
}
VN_TRANSLATE_TO_STRING(AnthropicMessage)
Result<AnthropicMessage> AnthropicMessage::FromJSON(std::string_view text) {
  AnthropicMessage v;
  Fields f("AnthropicMessage", text);
  f.Str("role", v.role);
  // Raw because Anthropic allows either a string or a list of blocks here; whoever uses the
  // content has to tell them apart.
  f.Raw("content", v.content);
  return f.Done(std::move(v));
}

// --- AnthropicTool ---------------------------------------------------------

void AnthropicTool::ToJSON(json::Writer& w) const {
  w.BeginObject().Field("name", name);
  OmitEmpty(w, "description", description);
  // Written even when the tool has no description, which is left out if empty.
  w.Field("input_schema", input_schema).EndObject();
}
VN_TRANSLATE_TO_STRING(AnthropicTool)
Result<AnthropicTool> AnthropicTool::FromJSON(std::string_view text) {
  AnthropicTool v;
  Fields f("AnthropicTool", text);
  f.Str("name", v.name);
  f.Str("description", v.description);
  f.Raw("input_schema", v.input_schema);
  return f.Done(std::move(v));
}

// --- AnthropicRequest ------------------------------------------------------

void AnthropicRequest::ToJSON(json::Writer& w) const {
  w.BeginObject().Field("model", model);
  // OmitAbsent goes with the members read through Opt, where "not sent" differs from zero: a
  // temperature of 0 that the client sent is written back, while one it never sent stays out.
  OmitAbsent(w, "max_tokens", max_tokens);
  json::List(w, "messages", messages);
  OmitEmpty(w, "system", system);
  // A plain bool, so false is written too and a missing stream cannot be told from false after
  // reading.
  w.Field("stream", stream);
  OmitEmpty(w, "tools", tools);
  OmitEmpty(w, "thinking", thinking);
  OmitAbsent(w, "temperature", temperature);
  OmitAbsent(w, "top_p", top_p);
  OmitAbsent(w, "top_k", top_k);
  OmitEmpty(w, "stop_sequences", stop_sequences);
  OmitAbsent(w, "repetition_penalty", repetition_penalty);
  OmitAbsent(w, "frequency_penalty", frequency_penalty);
  OmitAbsent(w, "presence_penalty", presence_penalty);
  OmitAbsent(w, "repeat_last_n", repeat_last_n);
  OmitEmpty(w, "privacy_mode", privacy_mode);
  w.EndObject();
}
VN_TRANSLATE_TO_STRING(AnthropicRequest)
namespace {
// Shared by FromJSON and FromMembers so that both accept the same members; a new member belongs
// here and in ToJSON. The last step matches the exact text of an empty JSON string, so an empty
// list as system prompt is kept as it came.
void ReadRequest(Fields& f, AnthropicRequest& v) {
  f.Str("model", v.model);
  f.Opt("max_tokens", v.max_tokens);
  f.List("messages", v.messages);
  f.Raw("system", v.system);
  f.Bool("stream", v.stream);
  f.Raw("tools", v.tools);
  f.Raw("thinking", v.thinking);
  f.Opt("temperature", v.temperature);
  f.Opt("top_p", v.top_p);
  f.Opt("top_k", v.top_k);
  f.StrList("stop_sequences", v.stop_sequences);
  f.Opt("repetition_penalty", v.repetition_penalty);
  f.Opt("frequency_penalty", v.frequency_penalty);
  f.Opt("presence_penalty", v.presence_penalty);
  f.Opt("repeat_last_n", v.repeat_last_n);
  f.Str("privacy_mode", v.privacy_mode);
  // An empty system prompt is no system prompt: a rewritten request drops it.
  if (v.system.text() == "\"\"") v.system = json::Raw();
}
}  // namespace

Result<AnthropicRequest> AnthropicRequest::FromJSON(std::string_view text) {
  AnthropicRequest v;
  Fields f("AnthropicRequest", text);
  ReadRequest(f, v);
  return f.Done(std::move(v));
}

// Builds the request from members already split, passing over the one named leave_out, and so
// spares a round trip through text. Any trouble on that path is not reported from there: the
// members are written out as text and read again, and that second reading decides the result.
Result<AnthropicRequest> AnthropicRequest::FromMembers(const json::RawObject& members,
                                                       std::string_view leave_out) {
  // No view, or a failed read below, falls through to the text path.
  if (auto view = json::ObjectView::OfMembers(members, leave_out)) {
    AnthropicRequest v;
    Fields f("AnthropicRequest", std::move(*view));
    ReadRequest(f, v);
    // The error held in f is dropped on purpose here, because its wording would come from the
    // members and not from the text.
    if (f.ok()) return v;
  }
  // A failure is worded from the text, as the text reads.
  json::Writer enc;
  // Leaves out the same member as the view did. With members model and extra and leave_out
  // "extra", the text holds model alone, so a bad value in extra cannot cause the failure.
  enc.BeginObject();
  for (const auto& [key, value] : members) {
    if (key != leave_out) enc.Key(key).RawValue(value);
  }
  enc.EndObject();
  // FromCompact fits because the text was written by the Writer just above.
  return json::FromCompact<AnthropicRequest>(enc.str());
}

// --- OllamaOptions ---------------------------------------------------------

void OllamaOptions::ToJSON(json::Writer& w) const {
  w.BeginObject();
  // Plain integers here, where zero counts as not set and is left out; the optional members below
  // keep an explicit zero.
  OmitEmpty(w, "num_ctx", num_ctx);
  OmitEmpty(w, "num_gpu", num_gpu);
  OmitEmpty(w, "num_predict", num_predict);
  OmitAbsent(w, "temperature", temperature);
  OmitAbsent(w, "top_p", top_p);
  OmitAbsent(w, "top_k", top_k);
  OmitEmpty(w, "stop", stop);
  OmitAbsent(w, "repeat_penalty", repeat_penalty);
  OmitAbsent(w, "frequency_penalty", frequency_penalty);
  OmitAbsent(w, "presence_penalty", presence_penalty);
  OmitAbsent(w, "repeat_last_n", repeat_last_n);
  OmitEmpty(w, "num_keep", num_keep);
  // Optional, so a seed of 0 still reaches Ollama as a seed.
  OmitAbsent(w, "seed", seed);
  w.EndObject();
}
VN_TRANSLATE_TO_STRING(OllamaOptions)
Result<OllamaOptions> OllamaOptions::FromJSON(std::string_view text) {
  OllamaOptions v;
  Fields f("OllamaOptions", text);
  // Int for the members that are plain integers, Opt for those that must remember whether they
  // were sent; each choice has to match OmitEmpty or OmitAbsent in ToJSON.
  f.Int("num_ctx", v.num_ctx);
  f.Int("num_gpu", v.num_gpu);
  f.Int("num_predict", v.num_predict);
  f.Opt("temperature", v.temperature);
  f.Opt("top_p", v.top_p);
  f.Opt("top_k", v.top_k);
  f.StrList("stop", v.stop);
  f.Opt("repeat_penalty", v.repeat_penalty);
  f.Opt("frequency_penalty", v.frequency_penalty);
  f.Opt("presence_penalty", v.presence_penalty);
  f.Opt("repeat_last_n", v.repeat_last_n);
  f.Int("num_keep", v.num_keep);
  f.Opt("seed", v.seed);
  return f.Done(std::move(v));
}

// --- OllamaFunctionCall / OllamaToolCall -----------------------------------

void OllamaFunctionCall::ToJSON(json::Writer& w) const {
  w.BeginObject().Field("name", name).Field("arguments", arguments).EndObject();
}
VN_TRANSLATE_TO_STRING(OllamaFunctionCall)
Result<OllamaFunctionCall> OllamaFunctionCall::FromJSON(std::string_view text) {
  OllamaFunctionCall v;
  Fields f("OllamaFunctionCall", text);
  f.Str("name", v.name);
  // The arguments stay raw JSON, as their shape depends on the function called.
  f.Raw("arguments", v.arguments);
  return f.Done(std::move(v));
}

void OllamaToolCall::ToJSON(json::Writer& w) const {
  w.BeginObject();
  // Written without a test: a tool call always carries its function object, even if the name in it
  // is empty.
  function.ToJSON(w.Key("function"));
  w.EndObject();
}
VN_TRANSLATE_TO_STRING(OllamaToolCall)
Result<OllamaToolCall> OllamaToolCall::FromJSON(std::string_view text) {
  OllamaToolCall v;
  Fields f("OllamaToolCall", text);
  // A failure inside function is reported as a failure of this member, with the inner one wrapped
  // in it.
  f.Record("function", v.function);
  return f.Done(std::move(v));
}

// --- OllamaMessage ---------------------------------------------------------

void OllamaMessage::ToJSON(json::Writer& w) const {
  w.BeginObject().Field("role", role);
  // content_quoted, when set, wins over content and goes out as it stands. It must therefore be a
  // complete JSON string with its quotes and escapes, as nothing is escaped here; an empty one
  // means content is encoded in the usual way.
  if (content_quoted.empty()) {
    w.Field("content", content);
  } else {
    w.Key("content").RawValue(content_quoted);
  }
  OmitEmpty(w, "images", images);
  OmitEmpty(w, "tool_calls", tool_calls);
  w.EndObject();
}
VN_TRANSLATE_TO_STRING(OllamaMessage)
Result<OllamaMessage> OllamaMessage::FromJSON(std::string_view text) {
  OllamaMessage v;
  Fields f("OllamaMessage", text);
  f.Str("role", v.role);
  // Reading fills content and leaves content_quoted alone, so a record that was read back is
  // written from content.
  f.Str("content", v.content);
  f.StrList("images", v.images);
  // Raw here, while OllamaChunkMessage reads its tool calls into records.
  f.Raw("tool_calls", v.tool_calls);
  return f.Done(std::move(v));
}

// --- OllamaToolFunction / OllamaToolDef ------------------------------------

void OllamaToolFunction::ToJSON(json::Writer& w) const {
  // The description is written even when empty, unlike in AnthropicTool.
  w.BeginObject()
      .Field("name", name)
      .Field("description", description)
      .Field("parameters", parameters)
      .EndObject();
}
VN_TRANSLATE_TO_STRING(OllamaToolFunction)
Result<OllamaToolFunction> OllamaToolFunction::FromJSON(std::string_view text) {
  OllamaToolFunction v;
  Fields f("OllamaToolFunction", text);
  f.Str("name", v.name);
  f.Str("description", v.description);
  f.Raw("parameters", v.parameters);
  return f.Done(std::move(v));
}

void OllamaToolDef::ToJSON(json::Writer& w) const {
  w.BeginObject().Field("type", type);
  function.ToJSON(w.Key("function"));
  w.EndObject();
}
VN_TRANSLATE_TO_STRING(OllamaToolDef)
Result<OllamaToolDef> OllamaToolDef::FromJSON(std::string_view text) {
  OllamaToolDef v;
  // Drops whatever type a new record starts with, so that a default cannot pass for something the
  // text said.
  v.type.clear();
  Fields f("OllamaToolDef", text);
  f.Str("type", v.type);
  f.Record("function", v.function);
  return f.Done(std::move(v));
}

// --- OllamaRequest ---------------------------------------------------------

void OllamaRequest::ToJSON(json::Writer& w) const {
  w.BeginObject().Field("model", model);
  json::List(w, "messages", messages);
  w.Field("stream", stream);
  // Always present: with no option set it is an empty object.
  options.ToJSON(w.Key("options"));
  OmitEmpty(w, "tools", tools);
  // Optional, so an explicit false is sent and differs from saying nothing about thinking.
  OmitAbsent(w, "think", think);
  OmitEmpty(w, "format", format);
  OmitAbsent(w, "truncate", truncate);
  OmitEmpty(w, "keep_alive", keep_alive);
  w.EndObject();
}
// The body sent to Ollama for every turn: its buffer is sized from the
// texts it carries up front instead of growing (and copying) step by step.
std::string OllamaRequest::ToJSON() const {
  // The 512 stands for the keys, the options and the punctuation, which are not counted one by
  // one.
  size_t size = 512 + model.size() + tools.text().size() + format.text().size() + keep_alive.size();
  for (const OllamaMessage& m : messages) {
    // The 64 per message covers its keys and braces, the 4 per image its quotes and comma.
    size += 64 + m.role.size() + m.content.size() + m.tool_calls.text().size();
    for (const std::string& image : m.images) size += image.size() + 4;
  }
  // The extra sixteenth leaves room for escapes, where one byte becomes two or more. With a 6-byte
  // model, no tools, and one message of role "user" and 1000 bytes of content, size is 518 + 1068
  // = 1586 and the buffer is asked for 1586 + 99 = 1685 bytes.
  json::Writer w(size + size / 16);
  // The Writer form does the writing, so the string form differs in its buffer and not in its
  // text.
  ToJSON(w);
  return w.Take();
}
Result<OllamaRequest> OllamaRequest::FromJSON(std::string_view text) {
  OllamaRequest v;
  Fields f("OllamaRequest", text);
  f.Str("model", v.model);
  f.List("messages", v.messages);
  // A member missing from the text is no error by itself; v then keeps what it had.
  f.Bool("stream", v.stream);
  f.Record("options", v.options);
  f.Raw("tools", v.tools);
  f.Opt("think", v.think);
  f.Raw("format", v.format);
  f.Opt("truncate", v.truncate);
  f.Str("keep_alive", v.keep_alive);
  return f.Done(std::move(v));
}

// --- OllamaChunkMessage / OllamaStreamChunk --------------------------------

void OllamaChunkMessage::ToJSON(json::Writer& w) const {
  w.BeginObject().Field("role", role).Field("content", content);
  OmitEmpty(w, "thinking", thinking);
  // The test keeps an answer without tool calls from carrying an empty list.
  if (!tool_calls.empty()) json::List(w, "tool_calls", tool_calls);
  w.EndObject();
}
VN_TRANSLATE_TO_STRING(OllamaChunkMessage)
Result<OllamaChunkMessage> OllamaChunkMessage::FromJSON(std::string_view text) {
  OllamaChunkMessage v;
  Fields f("OllamaChunkMessage", text);
  f.Str("role", v.role);
  f.Str("content", v.content);
  f.Str("thinking", v.thinking);
  // Each element is read as an OllamaToolCall, so one malformed call fails the whole message.
  f.List("tool_calls", v.tool_calls);
  return f.Done(std::move(v));
}

void OllamaStreamChunk::ToJSON(json::Writer& w) const {
  w.BeginObject().Field("model", model);
  message.ToJSON(w.Key("message"));
  // Written even when false, as the stream's reader looks at it on every line; the counters below
  // are left out while zero, which they are until the last chunk.
  w.Field("done", done);
  OmitEmpty(w, "done_reason", done_reason);
  OmitEmpty(w, "total_duration", total_duration);
  OmitEmpty(w, "load_duration", load_duration);
  OmitEmpty(w, "prompt_eval_count", prompt_eval_count);
  OmitEmpty(w, "eval_count", eval_count);
  OmitEmpty(w, "prompt_eval_duration", prompt_eval_duration);
  OmitEmpty(w, "eval_duration", eval_duration);
  w.EndObject();
}
VN_TRANSLATE_TO_STRING(OllamaStreamChunk)
namespace {

// Equal bytes. Inlined where it is used: in a function as large as the
// line reader, GCC leaves string_view's own comparison a call each time.
[[gnu::always_inline]] inline bool Eq(std::string_view a, std::string_view b) {
  // The sizes are compared first, so memcmp never reads past the shorter view. Callers pass the
  // literal as b, which makes the length a constant the compiler can expand in place.
  return a.size() == b.size() && __builtin_memcmp(a.data(), b.data(), b.size()) == 0;
}

// One pass over a line as Ollama writes it. Every step fails (and the line
// goes to the record reader) on anything the record reader might read
// otherwise: white space, a key in another case (Go's decoder matches keys
// regardless of case), a repeated member, a null, a number that is not a
// plain integer, a nested value of an unknown member.
class PlainLine {
 public:
  // Keeps a view, not a copy: the line must outlive this object and the keys it hands out.
  explicit PlainLine(std::string_view text) : s_(text) {}

  // Consumes c or leaves the position alone, which lets callers try one character after another.
  // The bounds test has to come first.
  bool Eat(char c) {
    if (i_ >= s_.size() || s_[i_] != c) return false;
    ++i_;
    return true;
  }
  // Must be asked after the outer object, since Object stops at its closing brace and does not
  // look at what follows.
  bool AtEnd() const { return i_ == s_.size(); }

  // A key of lower-case letters, digits and '_', and its colon.
  std::optional<std::string_view> Key() {
    // The view returned points into the line. An upper-case letter or a backslash ends the loop
    // early, and the missing quote then fails the key.
    if (!Eat('"')) return std::nullopt;
    const size_t begin = i_;
    while (i_ < s_.size() && ((s_[i_] >= 'a' && s_[i_] <= 'z') || (s_[i_] >= '0' && s_[i_] <= '9') || s_[i_] == '_')) {
      ++i_;
    }
    const size_t end = i_;
    // Refuses an empty key and a space before the colon: "done": passes, "done" : does not.
    if (end == begin || !Eat('"') || !Eat(':')) return std::nullopt;
    return std::string_view(s_.data() + begin, end - begin);
  }

  // A string member; `out` null skips it (checked all the same).
  bool Str(std::string* out) {
    // The opening quote's position is kept because DecodeString gets the literal with its quotes.
    const size_t open = i_;
    if (!Eat('"')) return false;
    // Stays true while no escape and no byte above ASCII turns up; such a string equals its bytes
    // and is copied without decoding.
    bool plain = true;
    const size_t n = s_.size();
    for (;;) {
      while (i_ < n && kByte[static_cast<unsigned char>(s_[i_])] == kPlainByte) ++i_;
      // The line ended inside the string. A backslash as the last byte also lands here, with i_
      // one past the end, hence >= and not ==.
      if (i_ >= n) return false;
      const uint8_t kind = kByte[static_cast<unsigned char>(s_[i_])];
      // An escaped quote never gets here, as the backslash before it skipped both bytes.
      if (kind == kQuote) break;
      // JSON does not allow bare control bytes in a string; the record reader decides what to say
      // about them.
      if (kind == kControl) return false;
      plain = false;
      // The escaped byte is skipped (DecodeString checks the escape); a byte
      // of 0x80 and above is decoded too (invalid UTF-8 reads as U+FFFD).
      i_ += kind == kBackslash ? 2 : 1;
    }
    ++i_;
    if (plain) {
      // Cuts off both quotes: for "hi" at open 0, i_ is now 4 and the length is 4 - 0 - 2 = 2.
      // Assigning reuses the buffer the string already has.
      if (out != nullptr) out->assign(s_.data() + open + 1, i_ - open - 2);
      return true;
    }
    auto decoded = json::DecodeString(std::string_view(s_.data() + open, i_ - open));
    // A bad escape such as \q is not judged here, it just hands the line over.
    if (!decoded) return false;
    if (out != nullptr) *out = std::move(*decoded);
    return true;
  }

  // Reads an integer that fits int64_t. A failure does not put the position back, which is fine
  // because every failure ends the whole pass.
  bool Int(int64_t& out) {
    const size_t begin = i_;
    // The sign is optional, so the result is ignored.
    Eat('-');
    const size_t digits = i_;
    while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
    // Fails on a lone minus and on a leading zero: 007 is refused, 0 and -0 pass.
    if (i_ == digits || (s_[digits] == '0' && i_ - digits > 1)) return false;
    // Without this, 1.5 would first be taken as 1.
    if (i_ < s_.size() && (s_[i_] == '.' || s_[i_] == 'e' || s_[i_] == 'E')) return false;
    auto [end, ec] = std::from_chars(s_.data() + begin, s_.data() + i_, out);
    // from_chars reports a value out of range, so 9223372036854775808, one above the largest
    // int64_t, goes to the record reader instead of wrapping.
    return ec == std::errc() && end == s_.data() + i_;
  }

  // Exact lower-case words; null fails here and sends the line to the record reader.
  bool Bool(bool& out) {
    if (Literal("true")) {
      out = true;
      return true;
    }
    if (Literal("false")) {
      out = false;
      return true;
    }
    return false;
  }

  // The value of a member nobody reads: a string, a number, a literal.
  bool Skip() {
    // An object or array matches none of the cases below and fails, so the line is then read in
    // full by the other reader.
    if (i_ >= s_.size()) return false;
    const char c = s_[i_];
    if (c == '"') return Str(nullptr);
    if (c == '-' || (c >= '0' && c <= '9')) return Number();
    return Literal("true") || Literal("false") || Literal("null");
  }

  // Members of an object, each handed to `member(key)`, which reads its value.
  template <class F>
  bool Object(F&& member) {
    // The callback must consume exactly the value and return false to stop. Keys may come in any
    // order, and repeats are the callback's concern, see Once. After a comma a key is required, so
    // a trailing comma fails.
    if (!Eat('{')) return false;
    if (Eat('}')) return true;
    do {
      auto key = Key();
      if (!key || !member(*key)) return false;
    } while (Eat(','));
    return Eat('}');
  }

 private:
  [[gnu::always_inline]] bool Literal(std::string_view word) {
    // The remaining length is tested first, so a line cut off in mid-word, such as tru, is not
    // read beyond its end. The subtraction cannot wrap, as i_ passes the end only in Str, whose
    // failure ends the pass.
    if (s_.size() - i_ < word.size() || !Eq(std::string_view(s_.data() + i_, word.size()), word)) return false;
    i_ += word.size();
    return true;
  }
  bool Digits() {
    const size_t begin = i_;
    while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
    // At least one digit, which is what refuses 1. and 1e in Number.
    return i_ > begin;
  }
  // JSON's number grammar.
  bool Number() {
    Eat('-');
    // A leading zero stands alone: 0 and 0.5 pass, 01 does not.
    if (Eat('0')) {
      if (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') return false;
    } else if (!Digits()) {
      return false;
    }
    if (Eat('.') && !Digits()) return false;
    if (Eat('e') || Eat('E')) {
      // One sign at most: a plus, or else a minus if there is one.
      if (!Eat('+')) Eat('-');
      if (!Digits()) return false;
    }
    return true;
  }

  // What a byte inside a string is to Str.
  static constexpr uint8_t kPlainByte = 0, kQuote = 1, kBackslash = 2, kControl = 3, kHigh = 4;
  // Built at compile time, so Str settles each byte with one lookup. For example 'a' maps to 0,
  // the quote to 1, a line feed (0x0A) to 3 and 0xC3 to 4. Str indexes it with an unsigned char,
  // since a signed one would turn 0xC3 into a negative index.
  static constexpr std::array<uint8_t, 256> kByte = [] {
    std::array<uint8_t, 256> t{};
    for (int c = 0; c < 256; ++c) {
      t[c] = c < 0x20 ? kControl : c >= 0x80 ? kHigh : c == '"' ? kQuote : c == '\\' ? kBackslash : kPlainByte;
    }
    return t;
  }();

  std::string_view s_;
  // Moves forward only; no step goes back to an earlier byte.
  size_t i_ = 0;
};

// Each known member once: the record reader settles repeats its own way.
class Once {
 public:
  // One bit per member number, which must stay below 32. First(2) tests the mask 4: the first call
  // sets it and returns true, the next returns false.
  bool First(int member) {
    const uint32_t bit = 1u << member;
    if ((seen_ & bit) != 0) return false;
    seen_ |= bit;
    return true;
  }

 private:
  uint32_t seen_ = 0;
};

// Fills m as it goes, so after a failure m may hold part of the message. The numbers given to once
// are its own and do not clash with those of the enclosing chunk.
bool ReadPlainMessage(PlainLine& in, OllamaChunkMessage& m) {
  Once once;
  return in.Object([&](std::string_view key) {
    // First runs before Str, so a repeated member is refused before it can overwrite the value
    // already read.
    if (Eq(key, "role")) return once.First(0) && in.Str(&m.role);
    if (Eq(key, "content")) return once.First(1) && in.Str(&m.content);
    if (Eq(key, "thinking")) return once.First(2) && in.Str(&m.thinking);
    // Named so that any tool_calls value, even null, which Skip would accept, goes to the record
    // reader.
    if (Eq(key, "tool_calls")) return false;
    return in.Skip();
  });
}

}  // namespace

namespace internal {

std::optional<OllamaStreamChunk> ReadPlainChunkLine(std::string_view line) {
  OllamaStreamChunk v;
  // The half-filled v is dropped on failure, so the caller sees a whole chunk or none.
  if (!ReadPlainChunkLine(line, v)) return std::nullopt;
  return v;
}

// Resets v, then reads the line into it. False may leave v partly filled, so the caller must
// overwrite it or not use it.
bool ReadPlainChunkLine(std::string_view line, OllamaStreamChunk& v) {
  {
    // A fresh chunk, but with the buffers of the strings every line sets.
    std::string model = std::move(v.model), role = std::move(v.message.role),
                content = std::move(v.message.content);
    // Clears what the previous line left, such as thinking, done and the counters; a line without
    // these members would otherwise show old values. The three strings are moved out beforehand
    // because this assignment would lose their buffers.
    v = OllamaStreamChunk{};
    // clear empties a string and keeps its capacity, and also settles the unspecified content of a
    // moved-from string.
    model.clear();
    role.clear();
    content.clear();
    v.model = std::move(model);
    v.message.role = std::move(role);
    v.message.content = std::move(content);
  }
  PlainLine in(line);
  Once once;
  // Each number passed to once must be unique within this list.
  const bool read = in.Object([&](std::string_view key) {
    if (Eq(key, "model")) return once.First(0) && in.Str(&v.model);
    if (Eq(key, "message")) return once.First(1) && ReadPlainMessage(in, v.message);
    if (Eq(key, "done")) return once.First(2) && in.Bool(v.done);
    if (Eq(key, "done_reason")) return once.First(3) && in.Str(&v.done_reason);
    if (Eq(key, "total_duration")) return once.First(4) && in.Int(v.total_duration);
    if (Eq(key, "load_duration")) return once.First(5) && in.Int(v.load_duration);
    if (Eq(key, "prompt_eval_count")) return once.First(6) && in.Int(v.prompt_eval_count);
    if (Eq(key, "eval_count")) return once.First(7) && in.Int(v.eval_count);
    if (Eq(key, "prompt_eval_duration")) return once.First(8) && in.Int(v.prompt_eval_duration);
    if (Eq(key, "eval_duration")) return once.First(9) && in.Int(v.eval_duration);
    // An unknown member is passed over without a trace. A member added to ReadChunkRecord alone
    // would end up here and be lost on every line this reader accepts.
    return in.Skip();
  });
  // Bytes after the closing brace, even a line break, make the line not plain.
  return read && in.AtEnd();
}

// Must list the same members as ReadPlainChunkLine. Failures are worded here, as the plain reader
// has no errors to give.
Result<OllamaStreamChunk> ReadChunkRecord(std::string_view text) {
  OllamaStreamChunk v;
  Fields f("OllamaStreamChunk", text);
  f.Str("model", v.model);
  f.Record("message", v.message);
  f.Bool("done", v.done);
  f.Str("done_reason", v.done_reason);
  f.Int("total_duration", v.total_duration);
  f.Int("load_duration", v.load_duration);
  f.Int("prompt_eval_count", v.prompt_eval_count);
  f.Int("eval_count", v.eval_count);
  f.Int("prompt_eval_duration", v.prompt_eval_duration);
  f.Int("eval_duration", v.eval_duration);
  return f.Done(std::move(v));
}

}  // namespace internal

// Every line of every answer comes here: most are read in one pass.
Result<OllamaStreamChunk> OllamaStreamChunk::FromJSON(std::string_view text) {
  // A line refused by the plain reader is read again from its start, so it costs two passes but
  // gives the same kind of result.
  if (auto plain = internal::ReadPlainChunkLine(text)) return std::move(*plain);
  return internal::ReadChunkRecord(text);
}

// For a caller that reads line after line into one chunk and so keeps its string buffers. On an
// error into may already have been changed by the plain attempt and must not be used.
Result<void> OllamaStreamChunk::FromJSONInto(std::string_view text, OllamaStreamChunk& into) {
  if (internal::ReadPlainChunkLine(text, into)) return {};
  auto record = internal::ReadChunkRecord(text);
  if (!record) return std::unexpected(record.error());
  // Replaces everything the failed plain attempt left behind.
  into = std::move(*record);
  return {};
}

// --- Event payloads --------------------------------------------------------

void Usage::ToJSON(json::Writer& w) const {
  // Both counts are written even at zero.
  w.BeginObject().Field("input_tokens", input_tokens).Field("output_tokens", output_tokens).EndObject();
}
VN_TRANSLATE_TO_STRING(Usage)
Result<Usage> Usage::FromJSON(std::string_view text) {
  Usage v;
  Fields f("Usage", text);
  f.Int("input_tokens", v.input_tokens);
  f.Int("output_tokens", v.output_tokens);
  return f.Done(std::move(v));
}

void MessageShell::ToJSON(json::Writer& w) const {
  w.BeginObject().Field("id", id).Field("type", type).Field("role", role);
  // The brackets are written in any case, so an empty message has "content":[]; each element is
  // ready JSON and goes out as it is.
  w.Key("content").BeginArray();
  for (const json::Raw& c : content) w.RawValue(c);
  w.EndArray();
  w.Field("model", model);
  w.Key("stop_reason");
  // Absent is written as null and not left out: the key is already out and needs a value, and
  // Anthropic's message_start carries a null stop_reason.
  if (stop_reason) {
    w.String(*stop_reason);
  } else {
    w.Null();
  }
  usage.ToJSON(w.Key("usage"));
  w.EndObject();
}
VN_TRANSLATE_TO_STRING(MessageShell)
Result<MessageShell> MessageShell::FromJSON(std::string_view text) {
  MessageShell v;
  Fields f("MessageShell", text);
  f.Str("id", v.id);
  f.Str("type", v.type);
  f.Str("role", v.role);
  f.RawList("content", v.content);
  f.Str("model", v.model);
  f.Opt("stop_reason", v.stop_reason);
  f.Record("usage", v.usage);
  return f.Done(std::move(v));
}

void MessageStart::ToJSON(json::Writer& w) const {
  w.BeginObject().Field("type", type);
  message.ToJSON(w.Key("message"));
  w.EndObject();
}
VN_TRANSLATE_TO_STRING(MessageStart)
Result<MessageStart> MessageStart::FromJSON(std::string_view text) {
  MessageStart v;
  Fields f("MessageStart", text);
  f.Str("type", v.type);
  f.Record("message", v.message);
  return f.Done(std::move(v));
}

void ContentBlock::ToJSON(json::Writer& w) const {
  w.BeginObject().Field("type", type);
  // text and thinking are optional, so a block that opens with an empty text still shows
  // "text":"", while a tool block, where neither is set, shows neither.
  OmitAbsent(w, "text", text);
  OmitAbsent(w, "thinking", thinking);
  OmitEmpty(w, "id", id);
  OmitEmpty(w, "name", name);
  OmitEmpty(w, "input", input);
  w.EndObject();
}
VN_TRANSLATE_TO_STRING(ContentBlock)
Result<ContentBlock> ContentBlock::FromJSON(std::string_view text) {
  ContentBlock v;
  Fields f("ContentBlock", text);
  f.Str("type", v.type);
  f.Opt("text", v.text);
  f.Opt("thinking", v.thinking);
  f.Str("id", v.id);
  f.Str("name", v.name);
  f.Raw("input", v.input);
  return f.Done(std::move(v));
}

void ContentBlockStart::ToJSON(json::Writer& w) const {
  // Field writes an index of 0 too, which the first block needs.
  w.BeginObject().Field("type", type).Field("index", index);
  content_block.ToJSON(w.Key("content_block"));
  w.EndObject();
}
VN_TRANSLATE_TO_STRING(ContentBlockStart)
Result<ContentBlockStart> ContentBlockStart::FromJSON(std::string_view text) {
  ContentBlockStart v;
  Fields f("ContentBlockStart", text);
  f.Str("type", v.type);
  f.Int("index", v.index);
  f.Record("content_block", v.content_block);
  return f.Done(std::move(v));
}

void TextDelta::ToJSON(json::Writer& w) const {
  w.BeginObject().Field("type", type).Field("text", text).EndObject();
}
VN_TRANSLATE_TO_STRING(TextDelta)
Result<TextDelta> TextDelta::FromJSON(std::string_view text) {
  TextDelta v;
  Fields f("TextDelta", text);
  f.Str("type", v.type);
  f.Str("text", v.text);
  return f.Done(std::move(v));
}

void ThinkingDelta::ToJSON(json::Writer& w) const {
  w.BeginObject().Field("type", type).Field("thinking", thinking).EndObject();
}
VN_TRANSLATE_TO_STRING(ThinkingDelta)
Result<ThinkingDelta> ThinkingDelta::FromJSON(std::string_view text) {
  ThinkingDelta v;
  Fields f("ThinkingDelta", text);
  f.Str("type", v.type);
  f.Str("thinking", v.thinking);
  return f.Done(std::move(v));
}

void InputJsonDelta::ToJSON(json::Writer& w) const {
  // partial_json is a piece of JSON carried as a string, so it is escaped and not spliced in: the
  // piece {"a": goes out as "{\"a\":". A piece need not be valid JSON by itself.
  w.BeginObject().Field("type", type).Field("partial_json", partial_json).EndObject();
}
VN_TRANSLATE_TO_STRING(InputJsonDelta)
Result<InputJsonDelta> InputJsonDelta::FromJSON(std::string_view text) {
  InputJsonDelta v;
  Fields f("InputJsonDelta", text);
  f.Str("type", v.type);
  f.Str("partial_json", v.partial_json);
  return f.Done(std::move(v));
}

void ContentBlockDelta::ToJSON(json::Writer& w) const {
  // delta is raw JSON, which lets one record carry a text, thinking or input delta; the caller
  // encodes that delta first.
  w.BeginObject().Field("type", type).Field("index", index).Field("delta", delta).EndObject();
}
VN_TRANSLATE_TO_STRING(ContentBlockDelta)
Result<ContentBlockDelta> ContentBlockDelta::FromJSON(std::string_view text) {
  ContentBlockDelta v;
  Fields f("ContentBlockDelta", text);
  f.Str("type", v.type);
  f.Int("index", v.index);
  // Left undecoded: its own type member tells which delta record to read it with.
  f.Raw("delta", v.delta);
  return f.Done(std::move(v));
}

void ContentBlockStop::ToJSON(json::Writer& w) const {
  w.BeginObject().Field("type", type).Field("index", index).EndObject();
}
VN_TRANSLATE_TO_STRING(ContentBlockStop)
Result<ContentBlockStop> ContentBlockStop::FromJSON(std::string_view text) {
  ContentBlockStop v;
  Fields f("ContentBlockStop", text);
  f.Str("type", v.type);
  f.Int("index", v.index);
  return f.Done(std::move(v));
}

void MessageDeltaVal::ToJSON(json::Writer& w) const {
  // A plain string here, always written, where MessageShell can write null.
  w.BeginObject().Field("stop_reason", stop_reason).EndObject();
}
VN_TRANSLATE_TO_STRING(MessageDeltaVal)
Result<MessageDeltaVal> MessageDeltaVal::FromJSON(std::string_view text) {
  MessageDeltaVal v;
  Fields f("MessageDeltaVal", text);
  f.Str("stop_reason", v.stop_reason);
  return f.Done(std::move(v));
}

void MessageDelta::ToJSON(json::Writer& w) const {
  w.BeginObject().Field("type", type);
  // Both nested records are always written, each by its own ToJSON.
  delta.ToJSON(w.Key("delta"));
  usage.ToJSON(w.Key("usage"));
  w.EndObject();
}
VN_TRANSLATE_TO_STRING(MessageDelta)
Result<MessageDelta> MessageDelta::FromJSON(std::string_view text) {
  MessageDelta v;
  Fields f("MessageDelta", text);
  f.Str("type", v.type);
  f.Record("delta", v.delta);
  f.Record("usage", v.usage);
  return f.Done(std::move(v));
}

void MessageStop::ToJSON(json::Writer& w) const {
  w.BeginObject().Field("type", type).EndObject();
}
VN_TRANSLATE_TO_STRING(MessageStop)
Result<MessageStop> MessageStop::FromJSON(std::string_view text) {
  MessageStop v;
  Fields f("MessageStop", text);
  f.Str("type", v.type);
  return f.Done(std::move(v));
}

void ErrorDetail::ToJSON(json::Writer& w) const {
  w.BeginObject().Field("type", type).Field("message", message).EndObject();
}
VN_TRANSLATE_TO_STRING(ErrorDetail)
Result<ErrorDetail> ErrorDetail::FromJSON(std::string_view text) {
  ErrorDetail v;
  Fields f("ErrorDetail", text);
  f.Str("type", v.type);
  f.Str("message", v.message);
  return f.Done(std::move(v));
}

void ErrorEvent::ToJSON(json::Writer& w) const {
  w.BeginObject().Field("type", type);
  // The detail is nested under error, so type appears twice: the event's outside and the error's
  // inside.
  error.ToJSON(w.Key("error"));
  w.EndObject();
}
VN_TRANSLATE_TO_STRING(ErrorEvent)
Result<ErrorEvent> ErrorEvent::FromJSON(std::string_view text) {
  ErrorEvent v;
  Fields f("ErrorEvent", text);
  f.Str("type", v.type);
  f.Record("error", v.error);
  return f.Done(std::move(v));
}

#undef VN_TRANSLATE_TO_STRING

// --- Tool-use ids ----------------------------------------------------------

std::string GenerateToolID() {
  // RandomHex can fail, and the string returned here has no way to say so; that case ends the
  // process after logging the reason.
  auto hex = base::RandomHex(12);
  if (!hex) {
    // The id cannot fail and must not come from a weaker source.
    logx::Printf("translate: tool id generation failed: {}", hex.error().message());
    std::abort();
  }
  // The prefix gives the id the look of Anthropic's own tool-use ids.
  return "toolu_" + *hex;
}

}  // namespace vornami::translate
