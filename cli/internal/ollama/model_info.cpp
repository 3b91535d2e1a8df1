/*
 * Asks the server about models and works out how many bytes their KV cache needs per token.
 * ProbeModel posts to /api/show, while ListRunning and ProbeRunning read /api/ps; all three go
 * through internal::Exchange, check the status, and hand the body to a decoder that rejects the
 * whole answer when a field it reads has the wrong kind. KVBytesPerToken makes no request: it
 * computes from the ModelInfo that ProbeModel fills. In the numeric facts, 0 stands for unknown.
 */
#include "ollama/model_info.h"

#include <charconv>
#include <cmath>

#include <fmt/format.h>
#include <re2/re2.h>

#include "base/json.h"
#include "base/text.h"
#include "httpclient/httpclient.h"
#include "ollama/internal/decode.h"

namespace vornami::ollama {
namespace {

using base::Error;
using base::Fail;
using internal::Member;
using internal::ReadInt;
using internal::ReadString;
using nlohmann::json;

struct ShowAnswer {
  std::string family;
  std::string parameter_size;
  std::string quantization_level;
  json model_info = json::object();
  std::string parameters;
};

// A null v passes whatever ok says, which lets callers write "p && p->is_object()" for an optional
// member: ok is then false for a missing one, yet the check succeeds. Passing false with a
// non-null v is the way to build the error itself.
base::Status CheckKind(const json* v, bool ok, std::string_view what) {
  if (v == nullptr || ok) return {};
  return Fail(fmt::format("cannot decode \"{}\": wrong kind of value", what),
              base::ErrorCode::kInvalidArgument);
}

base::Result<ShowAnswer> DecodeShow(std::string_view body) {
  auto obj = internal::DecodeObject(body);
  if (!obj) return Fail(obj.error());
  ShowAnswer out;
  const json* details = Member(*obj, "details");
  if (auto st = CheckKind(details, details && details->is_object(), "details"); !st) {
    return Fail(st.error());
  }
  if (details != nullptr) {
    // The list is built first, so all three reads run before any status is checked; the first
    // failure in list order is the one reported, and out is dropped with it.
    for (auto st : {ReadString(*details, "family", &out.family),
                    ReadString(*details, "parameter_size", &out.parameter_size),
                    ReadString(*details, "quantization_level", &out.quantization_level)}) {
      if (!st) return Fail(st.error());
    }
    // Read for its shape only; nothing uses the list.
    const json* families = Member(*details, "families");
    if (auto st = CheckKind(families, families && families->is_array(), "families"); !st) {
      return Fail(st.error());
    }
    if (families != nullptr) {
      for (const auto& f : *families) {
        if (!f.is_string() && !f.is_null()) return Fail(CheckKind(&f, false, "families").error());
      }
    }
  }
  const json* info = Member(*obj, "model_info");
  if (auto st = CheckKind(info, info && info->is_object(), "model_info"); !st) {
    return Fail(st.error());
  }
  // info points into obj, which is destroyed on return, so the object has to be copied.
  if (info != nullptr) out.model_info = *info;
  if (auto st = ReadString(*obj, "parameters", &out.parameters); !st) return Fail(st.error());
  return out;
}

// A JSON number truncated toward zero; 0 for anything else.
int64_t NumberValue(const json& info, const std::string& key) {
  auto it = info.find(key);
  if (it == info.end() || !it->is_number()) return 0;
  if (it->is_number_integer()) {
    // Out of int64 range counts as unknown here, where ReadInt would fail the whole answer.
    if (it->is_number_unsigned() && it->get<uint64_t>() > uint64_t{INT64_MAX}) return 0;
    return it->get<int64_t>();
  }
  double d = it->get<double>();
  // Casting a double outside the int64 range is undefined behaviour, so the bounds sit just inside
  // 2^63 (about 9.22e18). The negated form also turns NaN away, since its comparisons are false.
  // Within the bounds 4096.9 gives 4096 and -2.7 gives -2.
  if (!(d > -9.2e18 && d < 9.2e18)) return 0;
  return static_cast<int64_t>(std::trunc(d));
}

int64_t NumCtxFromParameters(const std::string& parameters) {
  // (?m) lets ^ match at the start of every line, so the setting is found anywhere in a multi-line
  // text: a line "num_ctx   8192" gives 8192. The first match wins.
  static const re2::RE2 kNumCtx(R"((?m)^num_ctx\s+(\d+))");
  std::string digits;
  if (!re2::RE2::PartialMatch(parameters, kNumCtx, &digits)) return 0;
  int64_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // A digit run too large for int64 makes from_chars report an error and yields 0, so ProbeModel
  // goes on to its next source.
  if (ec != std::errc() || end != digits.data() + digits.size()) return 0;
  return value;
}

using PsEntry = LoadedModel;

base::Result<std::vector<PsEntry>> DecodePs(std::string_view body) {
  auto obj = internal::DecodeObject(body);
  if (!obj) return Fail(obj.error());
  std::vector<PsEntry> out;
  const json* models = Member(*obj, "models");
  // A missing or null list means no models are loaded, not a bad answer.
  if (models == nullptr) return out;
  if (!models->is_array()) return Fail(CheckKind(models, false, "models").error());
  for (const auto& m : *models) {
    // A null entry is let through and still adds an element, with its fields at their defaults,
    // because the readers below find no members in it.
    if (!m.is_null() && !m.is_object()) return Fail(CheckKind(&m, false, "models").error());
    PsEntry e;
    std::string family, parameter_size;
    for (auto st : {ReadString(m, "name", &e.name), ReadString(m, "model", &e.model),
                    ReadInt(m, "size", &e.size),
                    ReadInt(m, "size_vram", &e.size_vram)}) {
      if (!st) return Fail(st.error());
    }
    if (const json* details = Member(m, "details")) {
      if (!details->is_object()) return Fail(CheckKind(details, false, "details").error());
      for (auto st : {ReadString(*details, "family", &family),
                      ReadString(*details, "parameter_size", &parameter_size)}) {
        if (!st) return Fail(st.error());
      }
    }
    out.push_back(std::move(e));
  }
  return out;
}

bool RunningMatches(std::string_view loaded, std::string_view wanted) {
  if (loaded == wanted) return true;
  // A wanted name without a tag matches any tag of that model: "llama3" matches "llama3:latest"
  // but not "llama3.1:8b", where '.' follows the prefix. The size test comes first so that the
  // index stays in range.
  if (loaded.size() > wanted.size() && loaded.starts_with(wanted) && loaded[wanted.size()] == ':') {
    return true;
  }
  return wanted.starts_with(loaded);
}

}  // namespace

base::Result<ModelInfo> ProbeModel(const base::Context& ctx, std::string_view url,
                                   std::string_view model, std::chrono::milliseconds timeout) {
  base::json::Writer body;
  body.BeginObject().Field("model", model).EndObject();
  httpclient::Request req{.method = "POST",
                          .url = fmt::format("{}/api/show", url),
                          .headers = {{"Content-Type", "application/json"}},
                          .body = body.Take()};
  // The deadline covers the whole exchange, body included. No idle time-out is passed, so the
  // request runs on SharedClient(), which sets no limit of its own.
  auto resp = internal::Exchange(ctx.WithTimeout(timeout), req, /*read_body=*/true);
  if (!resp) return Fail(Error::Wrap("query /api/show", resp.error()));
  if (resp->status != 200) return Fail(fmt::format("/api/show returned status {}", resp->status));
  // A time-out or cancellation part-way through the body is reported as a failed query, like one
  // before the status. Any other break, such as a dropped connection, becomes a decode error
  // below.
  if (resp->body_error && internal::TimedOutOrCanceled(*resp->body_error)) {
    return Fail(Error::Wrap("query /api/show", *resp->body_error));
  }
  auto show = resp->body_error ? base::Result<ShowAnswer>(Fail(*resp->body_error))
                               : DecodeShow(resp->body);
  if (!show) return Fail(Error::Wrap("decode /api/show response", show.error()));

  ModelInfo info;
  info.Quantization = show->quantization_level;
  info.Family = show->family;
  info.ParamSize = show->parameter_size;
  const json& mi = show->model_info;
  std::string arch;
  if (auto it = mi.find("general.architecture"); it != mi.end() && it->is_string()) {
    arch = it->get<std::string>();
  }
  // Sources in order of precedence: num_ctx from the parameters text, then the bare
  // "context_length" key, then the one prefixed with the architecture. With "llama" and no other
  // source, "llama.context_length" decides; if that fails too, NumCtx stays 0.
  info.NumCtx = NumCtxFromParameters(show->parameters);
  if (info.NumCtx == 0) info.NumCtx = NumberValue(mi, "context_length");
  if (info.NumCtx == 0 && !arch.empty()) info.NumCtx = NumberValue(mi, arch + ".context_length");
  // Without an architecture name the prefixed keys cannot be formed, so these fields keep their
  // defaults. A key holding something other than a number, such as an array, reads as 0, and
  // KVBytesPerToken then returns 0 if a count it needs is affected.
  if (!arch.empty()) {
    info.BlockCount = NumberValue(mi, arch + ".block_count");
    info.HeadCount = NumberValue(mi, arch + ".attention.head_count");
    info.HeadCountKV = NumberValue(mi, arch + ".attention.head_count_kv");
    info.KeyLength = NumberValue(mi, arch + ".attention.key_length");
    info.ValueLength = NumberValue(mi, arch + ".attention.value_length");
    info.EmbeddingLength = NumberValue(mi, arch + ".embedding_length");
  }
  return info;
}

base::Result<std::vector<LoadedModel>> ListRunning(const base::Context& ctx,
                                                   std::string_view url,
                                                   std::chrono::milliseconds timeout) {
  httpclient::Request req{.method = "GET", .url = fmt::format("{}/api/ps", url)};
  auto resp = internal::Exchange(ctx.WithTimeout(timeout), req, /*read_body=*/true);
  if (!resp) return Fail(Error::Wrap("query /api/ps", resp.error()));
  if (resp->status != 200) return Fail(fmt::format("/api/ps returned status {}", resp->status));
  // Every kind of broken body counts as a failed query here, unlike in the two probes, so a
  // partial list is never decoded.
  if (resp->body_error) return Fail(Error::Wrap("query /api/ps", *resp->body_error));
  auto entries = DecodePs(resp->body);
  if (!entries) return Fail(Error::Wrap("decode /api/ps response", entries.error()));
  return entries;
}

base::Result<std::optional<RunningModelInfo>> ProbeRunning(const base::Context& ctx,
                                                           std::string_view url,
                                                           std::string_view model,
                                                           std::chrono::milliseconds timeout) {
  httpclient::Request req{.method = "GET", .url = fmt::format("{}/api/ps", url)};
  auto resp = internal::Exchange(ctx.WithTimeout(timeout), req, /*read_body=*/true);
  if (!resp) return Fail(Error::Wrap("query /api/ps", resp.error()));
  if (resp->status != 200) return Fail(fmt::format("/api/ps returned status {}", resp->status));
  if (resp->body_error && internal::TimedOutOrCanceled(*resp->body_error)) {
    return Fail(Error::Wrap("query /api/ps", *resp->body_error));
  }
  auto entries = resp->body_error
                     ? base::Result<std::vector<PsEntry>>(Fail(*resp->body_error))
                     : DecodePs(resp->body);
  if (!entries) return Fail(Error::Wrap("decode /api/ps response", entries.error()));
  for (const auto& e : *entries) {
    if (RunningMatches(e.name, model)) {
      return std::optional<RunningModelInfo>(
          RunningModelInfo{.ContextSize = 0, .VRAM = e.size_vram, .TotalSize = e.size});
    }
  }
  // An empty optional is a successful answer: the server replied, but no entry matched the model.
  return std::optional<RunningModelInfo>();
}

double KVBytesPerToken(const ModelInfo* info, double bytes_per_elem) {
  // 0 tells the caller that the size cannot be worked out, which includes a null info.
  if (info == nullptr || info->BlockCount <= 0 || info->HeadCountKV <= 0) return 0;
  int64_t key = info->KeyLength;
  if (key < 1 && info->HeadCount > 0 && info->EmbeddingLength > 0) {
    // Without a stated key length, the embedding is split evenly over the heads: 4096 / 32 = 128.
    // With 32 blocks, 8 KV heads, no value length and 2 bytes per element, the result is 32 * 8 *
    // (128 + 128) * 2 = 131072 bytes per token.
    key = info->EmbeddingLength / info->HeadCount;
  }
  if (key <= 0) return 0;
  int64_t value = info->ValueLength >= 1 ? info->ValueLength : key;
  double elem = bytes_per_elem > 0 ? bytes_per_elem : 2;
  // In floating point throughout: absurd facts from the server must not
  // overflow an integer sum.
  return static_cast<double>(info->BlockCount) * static_cast<double>(info->HeadCountKV) *
         (static_cast<double>(key) + static_cast<double>(value)) * elem;
}

// Case and surrounding spaces don't matter, so " Q8_0 " gives 1. Any unrecognised type counts as 2
// bytes, the same fallback KVBytesPerToken uses when bytes_per_elem is not positive.
double KVCacheBytesPerElem(std::string_view cache_type) {
  std::string name = base::ToLower(base::TrimSpace(cache_type));
  if (name == "q4_0") return 0.5;
  if (name == "q8_0") return 1;
  return 2;
}

}  // namespace vornami::ollama
