/*
 * Sends requests to the server and checks the JSON that comes back. Exchange picks an HTTP client
 * by idle time-out, opens a stream and turns it into an Answer; DecodeObject parses a body, and
 * Member, ReadString and ReadInt pick fields out of the result. The clients live in function-local
 * statics, so callers across the process share them and their connections. Failures travel as
 * base::Result or base::Status, except a body that breaks off, which Exchange stores inside an
 * otherwise successful Answer.
 */
#include "ollama/internal/decode.h"

#include <map>
#include <mutex>

#include <fmt/format.h>

#include "base/json.h"

namespace vornami::ollama::internal {
namespace {

const char* KindName(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::object: return "object";
    case nlohmann::json::value_t::array: return "array";
    case nlohmann::json::value_t::string: return "string";
    case nlohmann::json::value_t::boolean: return "bool";
    case nlohmann::json::value_t::number_float:
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned: return "number";
    default: return "null";
  }
}

base::Error KindError(std::string_view key, const nlohmann::json& v, std::string_view want) {
  return base::Error(fmt::format("cannot decode {} into field \"{}\" of type {}", KindName(v),
                                 key, want),
                     base::ErrorCode::kInvalidArgument);
}

}  // namespace

std::shared_ptr<httpclient::Client> SharedClient() {
  static const auto client = [] {
    httpclient::Options opts;
    opts.response_header_timeout = std::chrono::milliseconds(0);
    opts.total_timeout = std::chrono::milliseconds(0);
    return std::make_shared<httpclient::Client>(opts);
  }();
  return client;
}

std::shared_ptr<httpclient::Client> ClientWithIdleTimeout(std::chrono::milliseconds idle) {
  if (idle.count() <= 0) return SharedClient();
  // One client per distinct time-out (the defaults, and what tests set), so
  // calls keep reusing connections.
  static std::mutex mu;
  static std::map<int64_t, std::shared_ptr<httpclient::Client>> clients;
  std::lock_guard lock(mu);
  // operator[] inserts an empty pointer for a new time-out, and the lock is still held while it is
  // filled, so two threads asking for the same value get one client. Entries are never removed.
  auto& client = clients[idle.count()];
  if (!client) {
    httpclient::Options opts;
    opts.response_header_timeout = idle;
    opts.idle_timeout = idle;
    client = std::make_shared<httpclient::Client>(opts);
  }
  return client;
}

base::Result<Answer> Exchange(const base::Context& ctx, const httpclient::Request& req,
                              bool read_body, std::chrono::milliseconds idle) {
  auto stream = ClientWithIdleTimeout(idle)->Open(ctx, req);
  if (!stream) return base::Fail(stream.error());
  Answer out;
  out.status = (*stream)->status();
  if (out.status == 200 && read_body) {
    auto body = (*stream)->ReadAll();
    if (body) {
      out.body = std::move(*body);
    } else {
      // The call still succeeds here, so the caller keeps the status and must look at body_error
      // before using body.
      out.body_error = body.error();
    }
  }
  (*stream)->Close();
  return out;
}

bool TimedOutOrCanceled(const base::Error& err) {
  return err.Is(base::ErrorCode::kDeadlineExceeded) || err.Is(base::ErrorCode::kCanceled);
}

bool Stalled(const base::Context& ctx, const base::Error& err) {
  // An expired Context can also surface as kDeadlineExceeded, so a finished Context is ruled out
  // before the wording is examined.
  if (ctx.Done() || !err.Is(base::ErrorCode::kDeadlineExceeded)) return false;
  // The client's own wording of its header and idle time-outs (a connect
  // time-out is a server not reached, worded "dial tcp ...").
  const std::string& m = err.message();
  return m.find("timeout awaiting response headers") != std::string::npos ||
         m.find("i/o timeout (no data for ") != std::string::npos;
}

base::Result<nlohmann::json> DecodeObject(std::string_view body) {
  auto value = base::json::DecodeValue(body);
  if (!value) return base::Fail(value.error());
  if (value->is_null()) return nlohmann::json::object();
  if (!value->is_object()) {
    return base::Fail(fmt::format("cannot decode {} into an object", KindName(*value)),
                      base::ErrorCode::kInvalidArgument);
  }
  return std::move(*value);
}

const nlohmann::json* Member(const nlohmann::json& obj, std::string_view key) {
  // A non-object has no members, so a null list entry reads as one with every field absent. The
  // returned pointer points into obj and must not outlive it.
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return nullptr;
  return &*it;
}

base::Status ReadString(const nlohmann::json& obj, std::string_view key, std::string* out) {
  const auto* v = Member(obj, key);
  if (v == nullptr) return {};
  if (!v->is_string()) return base::Fail(KindError(key, *v, "string"));
  *out = v->get<std::string>();
  return {};
}

base::Status ReadInt(const nlohmann::json& obj, std::string_view key, int64_t* out) {
  const auto* v = Member(obj, key);
  if (v == nullptr) return {};
  if (v->is_number_integer()) {
    // is_number_integer() is also true for unsigned values. 9223372036854775808 is one above
    // INT64_MAX and would not survive the conversion below, so it is an error. A float such as
    // 4096.0 fails too, at the end.
    if (v->is_number_unsigned() && v->get<uint64_t>() > uint64_t{INT64_MAX}) {
      return base::Fail(KindError(key, *v, "int64"));
    }
    *out = v->get<int64_t>();
    return {};
  }
  return base::Fail(KindError(key, *v, "int64"));
}

}  // namespace vornami::ollama::internal
