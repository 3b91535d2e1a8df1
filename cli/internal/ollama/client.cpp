#include "ollama/client.h"

#include <charconv>
#include <utility>

#include <fmt/format.h>

#include "base/json.h"
#include "base/text.h"
#include "httpclient/httpclient.h"
#include "ollama/internal/decode.h"

namespace vornami::ollama {
namespace {

using base::Error;
using base::Fail;
using internal::DecodeObject;
using internal::ReadInt;
using internal::ReadString;

constexpr std::string_view kLatestSuffix = ":latest";

Error Unreachable(std::string_view url, const Error& cause) {
  return Error::WithCause(
      fmt::format("failed to contact Ollama at {}: {}\nIs Ollama running? Start it with: ollama serve",
                  url, cause.message()),
      cause);
}

// Ollama took the connection and then sent nothing for `idle`.
Error StalledError(std::string_view url, std::string_view path, std::chrono::milliseconds idle,
                   const Error& cause) {
  return Error::WithCause(fmt::format("Ollama at {} stopped answering: nothing received from {} "
                                      "for {}",
                                      url, path, base::FormatDuration(idle)),
                          cause);
}

httpclient::Request JSONPost(std::string_view url, std::string_view path, std::string body) {
  httpclient::Request req;
  req.method = "POST";
  req.url = fmt::format("{}{}", url, path);
  req.headers = {{"Content-Type", "application/json"}};
  req.body = std::move(body);
  return req;
}

httpclient::Request Get(std::string_view url, std::string_view path) {
  httpclient::Request req;
  req.url = fmt::format("{}{}", url, path);
  return req;
}

std::string_view TrimLatest(std::string_view name) {
  if (name.ends_with(kLatestSuffix)) name.remove_suffix(kLatestSuffix.size());
  return name;
}

base::Result<int64_t> ParseVersionPart(std::string_view part) {
  int64_t value = 0;
  auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
  if (ec == std::errc::result_out_of_range) {
    return Fail(fmt::format("parsing {}: value out of range", base::Quote(part)),
                base::ErrorCode::kInvalidArgument);
  }
  if (part.empty() || ec != std::errc() || end != part.data() + part.size()) {
    return Fail(fmt::format("parsing {}: invalid syntax", base::Quote(part)),
                base::ErrorCode::kInvalidArgument);
  }
  return value;
}

struct PullLine {
  std::string status;
  std::string digest;
  int64_t total = 0;
  int64_t completed = 0;
  std::string error;
};

base::Result<PullLine> DecodePullLine(std::string_view line) {
  auto obj = DecodeObject(line);
  if (!obj) return Fail(obj.error());
  PullLine out;
  for (auto st : {ReadString(*obj, "status", &out.status), ReadString(*obj, "digest", &out.digest),
                  ReadInt(*obj, "total", &out.total), ReadInt(*obj, "completed", &out.completed),
                  ReadString(*obj, "error", &out.error)}) {
    if (!st) return Fail(st.error());
  }
  return out;
}

}  // namespace

bool Version::AtLeast(const Version& other) const {
  if (Major != other.Major) return Major > other.Major;
  if (Minor != other.Minor) return Minor > other.Minor;
  return Patch >= other.Patch;
}

base::Result<Version> ParseVersion(std::string_view text) {
  std::string_view core = text.substr(0, text.find_first_of("-+"));
  std::vector<std::string_view> parts;
  for (size_t start = 0;;) {
    size_t dot = core.find('.', start);
    parts.push_back(core.substr(start, dot == std::string_view::npos ? dot : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (parts.size() != 2 && parts.size() != 3) {
    return Fail(fmt::format("invalid version format: {}", base::Quote(text)),
                base::ErrorCode::kInvalidArgument);
  }
  static constexpr const char* kNames[] = {"major", "minor", "patch"};
  int64_t values[3] = {0, 0, 0};
  for (size_t i = 0; i < parts.size(); ++i) {
    auto v = ParseVersionPart(parts[i]);
    if (!v) {
      return Fail(Error::WithCause(fmt::format("invalid {} version in {}: {}", kNames[i],
                                               base::Quote(text), v.error().message()),
                                   v.error()));
    }
    values[i] = *v;
  }
  return Version{values[0], values[1], values[2], std::string(text)};
}

base::Result<std::vector<std::string>> ListModels(const base::Context& ctx, std::string_view url,
                                                  std::chrono::milliseconds idle_timeout) {
  auto resp = internal::Exchange(ctx, Get(url, "/api/tags"), /*read_body=*/true, idle_timeout);
  if (!resp) {
    if (internal::Stalled(ctx, resp.error())) {
      return Fail(StalledError(url, "/api/tags", idle_timeout, resp.error()));
    }
    return Fail(Unreachable(url, resp.error()));
  }
  if (resp->status != 200) {
    return Fail(fmt::format("ollama /api/tags returned status {}", resp->status));
  }
  if (resp->body_error && internal::Stalled(ctx, *resp->body_error)) {
    return Fail(StalledError(url, "/api/tags", idle_timeout, *resp->body_error));
  }
  if (resp->body_error && internal::TimedOutOrCanceled(*resp->body_error)) {
    return Fail(Unreachable(url, *resp->body_error));
  }
  auto decoded = [&]() -> base::Result<std::vector<std::string>> {
    // The server answered: a body that broke off does not decode.
    if (resp->body_error) return Fail(*resp->body_error);
    auto obj = DecodeObject(resp->body);
    if (!obj) return Fail(obj.error());
    std::vector<std::string> names;
    const auto* models = internal::Member(*obj, "models");
    if (models == nullptr) return names;
    if (!models->is_array()) {
      return Fail("cannot decode \"models\": not a list", base::ErrorCode::kInvalidArgument);
    }
    for (const auto& entry : *models) {
      if (!entry.is_null() && !entry.is_object()) {
        return Fail("cannot decode an entry of \"models\": not an object",
                    base::ErrorCode::kInvalidArgument);
      }
      std::string name;
      if (auto st = ReadString(entry, "name", &name); !st) return Fail(st.error());
      names.push_back(std::move(name));
    }
    return names;
  }();
  if (!decoded) {
    return Fail(Error::Wrap("failed to decode Ollama tags response", decoded.error()));
  }
  return decoded;
}

base::Result<bool> HasModel(const base::Context& ctx, std::string_view url,
                            std::string_view model) {
  auto names = ListModels(ctx, url);
  if (!names) return Fail(names.error());
  std::string_view want = TrimLatest(model);
  for (const auto& name : *names) {
    if (TrimLatest(name) == want) return true;
  }
  return false;
}

base::Result<bool> NeedsPull(const base::Context& ctx, std::string_view url,
                             std::string_view model) {
  auto has = HasModel(ctx, url, model);
  if (!has) return Fail(Error::Wrap("failed to check local models", has.error()));
  return !*has;
}

base::Status PullModel(const base::Context& ctx, std::string_view url, std::string_view model,
                       const PullProgress& progress, std::chrono::milliseconds idle_timeout) {
  base::json::Writer body;
  body.BeginObject().Field("name", model).EndObject();
  auto stream = internal::ClientWithIdleTimeout(idle_timeout)
                    ->Open(ctx, JSONPost(url, "/api/pull", body.Take()));
  if (!stream) {
    if (internal::Stalled(ctx, stream.error())) {
      return Fail(StalledError(url, "/api/pull", idle_timeout, stream.error()));
    }
    return Fail(Unreachable(url, stream.error()));
  }
  auto& s = **stream;
  if (s.status() != 200) return Fail(fmt::format("ollama /api/pull returned status {}", s.status()));

  // The server ends a finished download with a "success" line; a body that
  // ends without one was cut, and the model is not there.
  bool finished = false;
  for (;;) {
    auto line = s.ReadLine(kMaxPullLine);
    if (!line) {
      if (internal::Stalled(ctx, line.error())) {
        return Fail(StalledError(url, "/api/pull", idle_timeout, line.error()));
      }
      return Fail(line.error());
    }
    if (!*line) break;
    if ((*line)->empty()) continue;
    auto rec = DecodePullLine(**line);
    if (!rec) continue;
    if (!rec->error.empty()) return Fail(fmt::format("pull failed: {}", rec->error));
    if (progress) progress(rec->status, rec->completed, rec->total);
    if (rec->status == "success") finished = true;
  }
  if (!finished) {
    return Fail("pull failed: the stream ended before the server reported success",
                base::ErrorCode::kEndOfStream);
  }
  return {};
}

base::Status EnsureModel(const base::Context& ctx, std::string_view url, std::string_view model,
                         const PullProgress& progress) {
  auto needs = NeedsPull(ctx, url, model);
  if (!needs) return Fail(needs.error());
  if (!*needs) return {};
  return PullModel(ctx, url, model, progress);
}

base::Status CopyModel(const base::Context& ctx, std::string_view url, std::string_view source,
                       std::string_view destination) {
  base::json::Writer body;
  body.BeginObject().Field("source", source).Field("destination", destination).EndObject();
  auto resp = internal::Exchange(ctx, JSONPost(url, "/api/copy", body.Take()),
                                 /*read_body=*/false);
  if (!resp) {
    return Fail(Error::WithCause(
        fmt::format("failed to contact Ollama at {}: {}", url, resp.error().message()),
        resp.error()));
  }
  if (resp->status != 200) {
    return Fail(fmt::format("ollama /api/copy returned status {}", resp->status));
  }
  return {};
}

base::Status EnsureModelAlias(const base::Context& ctx, std::string_view url,
                              std::string_view source, std::string_view alias,
                              const PullProgress& progress) {
  if (!source.empty() && source != alias) {
    // A failure here is dropped: the alias may still be pulled under its own name.
    if (EnsureModel(ctx, url, source, progress) && CopyModel(ctx, url, source, alias)) return {};
  }
  return EnsureModel(ctx, url, alias, progress);
}

base::Status VerifyModelLoads(const base::Context& ctx, std::string_view url,
                              std::string_view model, std::chrono::milliseconds timeout) {
  base::json::Writer body;
  body.BeginObject().Field("model", model).Field("stream", false).EndObject();
  auto resp = internal::Exchange(ctx.WithTimeout(timeout),
                                 JSONPost(url, "/api/generate", body.Take()), /*read_body=*/true);
  if (!resp) {
    return Fail(Error::Wrap(fmt::format("load {}", model), resp.error()));
  }
  if (resp->status != 200) {
    return Fail(
        fmt::format("ollama /api/generate (load) returned status {} for {}", resp->status, model));
  }
  if (resp->body_error && internal::TimedOutOrCanceled(*resp->body_error)) {
    return Fail(Error::Wrap(fmt::format("load {}", model), *resp->body_error));
  }
  // An answer that does not decode (or broke off) still means the model loaded.
  if (auto obj = DecodeObject(resp->body)) {
    std::string err;
    if (ReadString(*obj, "error", &err) && !err.empty()) {
      return Fail(fmt::format("load {}: {}", model, err));
    }
  }
  return {};
}

base::Status Unload(const base::Context& ctx, std::string_view url, std::string_view model,
                    std::chrono::milliseconds timeout) {
  if (model.empty()) return {};
  base::json::Writer body;
  body.BeginObject().Field("keep_alive", 0).Field("model", model).EndObject();
  auto resp = internal::Exchange(ctx.WithTimeout(timeout),
                                 JSONPost(url, "/api/generate", body.Take()), /*read_body=*/false);
  if (!resp) return Fail(Error::Wrap(fmt::format("unload {}", model), resp.error()));
  if (resp->status != 200) return Fail(fmt::format("unload {}: status {}", model, resp->status));
  return {};
}

base::Result<Version> GetVersion(const base::Context& ctx, std::string_view url,
                                 std::chrono::milliseconds timeout) {
  auto resp =
      internal::Exchange(ctx.WithTimeout(timeout), Get(url, "/api/version"), /*read_body=*/true);
  if (!resp) return Fail(Error::Wrap("query /api/version", resp.error()));
  if (resp->status != 200) {
    return Fail(fmt::format("/api/version returned status {}", resp->status));
  }
  if (resp->body_error && internal::TimedOutOrCanceled(*resp->body_error)) {
    return Fail(Error::Wrap("query /api/version", *resp->body_error));
  }
  std::string text;
  base::Status st;
  if (resp->body_error) {
    st = Fail(*resp->body_error);
  } else if (auto obj = DecodeObject(resp->body)) {
    st = ReadString(*obj, "version", &text);
  } else {
    st = Fail(obj.error());
  }
  if (!st) return Fail(Error::Wrap("decode /api/version response", st.error()));
  auto version = ParseVersion(text);
  if (!version) {
    return Fail(Error::WithCause(
        fmt::format("parse version {}: {}", base::Quote(text), version.error().message()),
        version.error()));
  }
  return version;
}

}  // namespace vornami::ollama
