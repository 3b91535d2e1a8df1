// The capture file's records, the scenarios made from it and the platform
// name written into its metadata.
#include <fmt/format.h>

#include "base/files.h"
#include "base/json_record.h"
#include "base/text.h"
#include "capture/capture.h"
#include "capture/internal/helpers.h"

namespace vornami::capture {

namespace json = base::json;

namespace {

// Passed to each reader below, so the records here share one set of decode error settings.
constexpr json::RecordErrors kDecodeErrors{};

}  // namespace

// The flag dirty is written even when false, so a reader can tell a clean tree from a turn without
// git state, where Turn leaves out the whole object.
void TurnGitState::ToJSON(json::Writer& w) const {
  w.BeginObject();
  json::OmitEmpty(w, "commit_hash", commit_hash);
  json::OmitEmpty(w, "branch", branch);
  w.Field("dirty", dirty);
  w.EndObject();
}

// The field calls are not checked one by one; a field that fails to decode can only surface
// through Done, which returns either the filled value or the error. The other FromJSON methods
// here follow the same pattern.
base::Result<TurnGitState> TurnGitState::FromJSON(std::string_view text) {
  json::RecordReader r("TurnGitState", text, kDecodeErrors);
  TurnGitState v;
  r.Str("commit_hash", v.commit_hash);
  r.Str("branch", v.branch);
  r.Bool("dirty", v.dirty);
  return r.Done(std::move(v));
}

void SessionMetadata::ToJSON(json::Writer& w) const {
  w.BeginObject();
  w.Field("cli_version", cli_version);
  w.Field("platform", platform);
  json::OmitEmpty(w, "project_dir", project_dir);
  // An unset optional drops the key altogether, which FromJSON reads back as unset.
  if (optimize_config) w.Field("optimize_config", *optimize_config);
  w.Field("captured_at", captured_at);
  w.EndObject();
}

base::Result<SessionMetadata> SessionMetadata::FromJSON(std::string_view text) {
  json::RecordReader r("SessionMetadata", text, kDecodeErrors);
  SessionMetadata v;
  r.Str("cli_version", v.cli_version);
  r.Str("platform", v.platform);
  r.Str("project_dir", v.project_dir);
  r.Str("captured_at", v.captured_at);
  // A null stays null: "no settings" differs from "not given".
  if (auto it = r.object().find("optimize_config"); r.ok() && it != r.object().end()) {
    // Reached only when the reader has no error so far and the key is present. The value is taken
    // from the raw object as it stands, so its content is not interpreted here.
    v.optimize_config = it->second;
  }
  return r.Done(std::move(v));
}

// The keys and value kinds must match Turn::FromJSON, since LoadSessionScenarios reads saved
// sessions back through it.
void Turn::ToJSON(json::Writer& w) const {
  w.BeginObject();
  w.Field("timestamp", timestamp);
  w.Field("messages", messages);  // an empty Raw is written as null
  json::OmitEmpty(w, "system", system);
  json::OmitEmpty(w, "tools", tools);
  // Key writes the name and hands back the writer, so the nested ToJSON supplies the object that
  // becomes its value.
  if (git_state) git_state->ToJSON(w.Key("git_state"));
  if (!ollama_stream.empty()) {
    w.Key("ollama_stream").BeginArray();
    // Each chunk is already JSON text and goes out unquoted; FromJSON takes the list back with
    // RawList, while anthropic_sse is read as plain strings.
    for (const auto& chunk : ollama_stream) w.RawValue(chunk);
    w.EndArray();
  }
  json::OmitEmpty(w, "anthropic_sse", anthropic_sse);
  w.EndObject();
}

// The messages, system and tools values stay raw JSON, so their inner shape is not checked at this
// point. ParseMessages does that for a message array.
base::Result<Turn> Turn::FromJSON(std::string_view text) {
  json::RecordReader r("Turn", text, kDecodeErrors);
  Turn v;
  r.Str("timestamp", v.timestamp);
  r.Raw("messages", v.messages);
  r.Raw("system", v.system);
  r.Raw("tools", v.tools);
  r.Opt("git_state", v.git_state);
  r.RawList("ollama_stream", v.ollama_stream);
  r.StrList("anthropic_sse", v.anthropic_sse);
  return r.Done(std::move(v));
}

void Session::ToJSON(json::Writer& w) const {
  w.BeginObject();
  w.Field("session_id", session_id);
  w.Field("model", model);
  if (metadata) metadata->ToJSON(w.Key("metadata"));
  json::List(w, "turns", turns);
  w.EndObject();
}

base::Result<Session> Session::FromJSON(std::string_view text) {
  json::RecordReader r("Session", text, kDecodeErrors);
  Session v;
  r.Str("session_id", v.session_id);
  r.Str("model", v.model);
  r.Opt("metadata", v.metadata);
  r.List("turns", v.turns);
  return r.Done(std::move(v));
}

void ReplayScenario::ToJSON(json::Writer& w) const {
  w.BeginObject();
  w.Field("id", id);
  w.Field("category", category);
  w.Field("name", name);
  w.Field("messages", messages);
  json::OmitEmpty(w, "system", system);
  json::OmitEmpty(w, "tools", tools);
  // The cast settles which integer type Field receives, whichever one int64_t stands for on the
  // platform.
  w.Field("turn_index", static_cast<long long>(turn_index));
  w.EndObject();
}

base::Result<ReplayScenario> ReplayScenario::FromJSON(std::string_view text) {
  json::RecordReader r("ReplayScenario", text, kDecodeErrors);
  ReplayScenario v;
  r.Str("id", v.id);
  r.Str("category", v.category);
  r.Str("name", v.name);
  r.Raw("messages", v.messages);
  r.Raw("system", v.system);
  r.Raw("tools", v.tools);
  r.Int("turn_index", v.turn_index);
  return r.Done(std::move(v));
}

// Content is kept raw because the Anthropic API allows either a string or an array of blocks
// there.
base::Result<AnthropicMessage> AnthropicMessage::FromJSON(std::string_view text) {
  json::RecordReader r("AnthropicMessage", text, kDecodeErrors);
  AnthropicMessage v;
  r.Str("role", v.role);
  r.Raw("content", v.content);
  return r.Done(std::move(v));
}

// All or nothing: the first item that fails to decode fails the whole call, and the messages
// decoded before it are dropped. The order of the array is kept.
base::Result<std::vector<AnthropicMessage>> ParseMessages(const json::Raw& raw) {
  auto items = json::ScanArray(raw.text());
  if (!items) return base::Fail(items.error());
  std::vector<AnthropicMessage> out;
  out.reserve(items->size());
  for (const auto& item : *items) {
    auto m = AnthropicMessage::FromJSON(item.text());
    if (!m) return base::Fail(m.error());
    out.push_back(std::move(*m));
  }
  return out;
}

// Turns a saved session file into one scenario for each turn that has messages. Failures to read
// or decode the file are both wrapped with the same prefix; a session with no usable turns gives
// an empty list, not an error.
base::Result<std::vector<ReplayScenario>> LoadSessionScenarios(const std::filesystem::path& path) {
  constexpr std::string_view kWhat = "failed to load session";
  auto text = base::ReadFile(path);
  if (!text) return base::WrapFail(kWhat, text.error());
  auto session = Session::FromJSON(*text);
  if (!session) return base::WrapFail(kWhat, session.error());
  std::string_view short_id = session->session_id;
  // An id shorter than 8 characters is used whole. The view points into session->session_id, so
  // that string must not be moved or changed while the loop runs.
  short_id = short_id.substr(0, 8);
  std::vector<ReplayScenario> out;
  // The index counts skipped turns too, so numbers match positions in the file: if turn 0 holds
  // null, the first scenario has turn_index 1.
  for (size_t i = 0; i < session->turns.size(); ++i) {
    Turn& turn = session->turns[i];
    // A turn recorded from a body without messages holds null: nothing to replay.
    if (turn.messages.empty() || turn.messages.IsNull()) continue;
    // The id has the full session id and the zero-based index, the name the short id and a
    // one-based number. Session 0123456789abcdef at index 1 gives
    // "session_0123456789abcdef_turn_1" and "Session 01234567 Turn 2". The raw fields are moved
    // out of the turn, which is not used again.
    out.push_back({
        .id = fmt::format("session_{}_turn_{}", session->session_id, i),
        .category = "session_replay",
        .name = fmt::format("Session {} Turn {}", short_id, i + 1),
        .messages = std::move(turn.messages),
        .system = std::move(turn.system),
        .tools = std::move(turn.tools),
        .turn_index = static_cast<int64_t>(i),
    });
  }
  return out;
}

namespace internal {

std::string_view Platform() {
#if defined(_WIN32)
#define VN_OS "windows"
#elif defined(__APPLE__)
#define VN_OS "darwin"
#elif defined(__FreeBSD__)
#define VN_OS "freebsd"
#else
// The fallback: a target that matches none of the tests above is named linux.
#define VN_OS "linux"
#endif
#if defined(__x86_64__) || defined(_M_X64)
#define VN_ARCH "amd64"
#elif defined(__aarch64__) || defined(_M_ARM64)
#define VN_ARCH "arm64"
#elif defined(__i386__) || defined(_M_IX86)
#define VN_ARCH "386"
#elif defined(__arm__)
#define VN_ARCH "arm"
#elif defined(__riscv) && __riscv_xlen == 64
// The width test leaves 32-bit RISC-V to the unknown branch.
#define VN_ARCH "riscv64"
#elif defined(__powerpc64__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
// Only little-endian POWER matches; a big-endian build ends up as unknown.
#define VN_ARCH "ppc64le"
#elif defined(__s390x__)
#define VN_ARCH "s390x"
#else
#define VN_ARCH "unknown"
#endif
  // The adjacent literals join at compile time, so the returned view refers to static storage and
  // stays valid for the life of the program.
  return VN_OS "/" VN_ARCH;
#undef VN_OS
#undef VN_ARCH
}

// The time comes in as an argument, so for a given input and build the result is fully determined.
SessionMetadata BuildSessionMetadata(const MetadataInput& input,
                                     std::chrono::system_clock::time_point now) {
  // Designated initializers must keep the declaration order of the SessionMetadata fields, or this
  // does not compile.
  return {.cli_version = input.cli_version,
          .platform = std::string(Platform()),
          .project_dir = input.project_dir,
          .optimize_config = input.optimize_config,
          .captured_at = base::FormatRFC3339(now)};
}

}  // namespace internal

// The public form differs only in supplying the current time.
SessionMetadata BuildSessionMetadata(const MetadataInput& input) {
  return internal::BuildSessionMetadata(input, std::chrono::system_clock::now());
}

}  // namespace vornami::capture
