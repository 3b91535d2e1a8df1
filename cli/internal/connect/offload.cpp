// Content offload of the relay road: tool outputs and large attachments of
// an envelope move into the session store and travel as references.
#include <algorithm>
#include <string>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "connect/content_server.h"
#include "connect/internal/relay_road.h"
#include "logx/logx.h"

namespace vornami::connect {
namespace {

constexpr int64_t kAttachmentThreshold = 262144;
constexpr size_t kExtractedMax = 2048;

base::Status Refuse(const protocol::RequestEnvelope* env, const session::Store* store) {
  if (env == nullptr) return base::Fail("contentoffload: nil envelope");
  if (store == nullptr) return base::Fail("contentoffload: nil store");
  if (env->session_id.empty() || env->request_id.empty()) {
    return base::Fail("contentoffload: envelope missing session_id or request_id");
  }
  return {};
}

// A tool output's text that travels as a reference: at least `min` bytes
// and not one already.
bool Offloadable(const protocol::ContentBlock& b, size_t min) {
  return b.type == "text" && b.content_ref.empty() && !b.text.empty() && b.text.size() >= min;
}

size_t MinSize(int64_t threshold) { return static_cast<size_t>(threshold > 0 ? threshold : 1); }

// The ledger entry that allows the references for the envelope's request;
// through `batch` when content was written, which it makes durable first.
// Tool-use ids are remembered only once their content is listed.
base::Status AppendLedger(const protocol::RequestEnvelope& env, session::Store& store,
                          session::Store::WriteBatch* batch, std::vector<std::string> refs,
                          int64_t shifted,
                          const std::unordered_map<std::string, std::string>& remember = {}) {
  if (refs.empty()) return {};
  session::LedgerEntry entry;
  entry.kind = "content_write";
  entry.request_id = env.request_id;
  entry.content_refs = std::move(refs);
  base::json::Writer data;
  data.BeginObject().Field("source", "cli_envelope_offload").Field("bytes_shifted", shifted).EndObject();
  entry.data = data.TakeRaw();
  auto r = batch != nullptr ? batch->Commit(std::move(entry)) : store.Append(env.session_id, std::move(entry));
  if (!r) return base::WrapFail("contentoffload: append ledger", r.error());
  for (const auto& [tool_use_id, ref] : remember) store.RememberToolUseRef(env.session_id, tool_use_id, ref);
  return {};
}

// A failed write ends the walk; what was placed before it stays listed for
// the request, so the node can fetch the references the envelope carries.
void Stop(OffloadResult& res, const std::string& ref, const base::Error& cause,
          const protocol::RequestEnvelope& env, session::Store& store, session::Store::WriteBatch* batch,
          std::vector<std::string>& refs, const std::unordered_map<std::string, std::string>& remember = {}) {
  res.Err = base::Error::Wrap(fmt::format("contentoffload: put {}", ref), cause);
  if (auto led = AppendLedger(env, store, batch, std::move(refs), res.BytesShifted, remember); !led) {
    logx::Printf("[connect] {}", led.error().message());
  }
}

// The request's writes to its session, begun at its first new content.
base::Status EnsureBatch(session::Store& store, const std::string& session_id,
                         std::unique_ptr<session::Store::WriteBatch>& batch) {
  if (batch) return {};
  auto begun = store.Begin(session_id);
  if (!begun) return std::unexpected(begun.error());
  batch = std::move(*begun);
  return {};
}

// The block travels as `ref` from now on; `payload` is its text or data.
void Place(OffloadResult& res, protocol::ContentBlock& block, std::string& payload, std::string ref,
           std::vector<std::string>& refs) {
  res.BytesShifted += static_cast<int64_t>(payload.size());
  ++res.Blocks;
  block.content_ref = ref;
  payload.clear();
  refs.push_back(std::move(ref));
}

// At most `n` bytes of `s`, not splitting a UTF-8 character.
std::string_view Head(std::string_view s, size_t n) {
  if (s.size() <= n) return s;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return s.substr(0, n);
}

std::string ExtractedTier(std::string_view text) {
  if (text.size() <= kExtractedMax) return std::string(text);
  std::vector<std::string_view> lines;
  for (size_t from = 0;;) {
    size_t nl = text.find('\n', from);
    lines.push_back(text.substr(from, nl == std::string_view::npos ? std::string_view::npos : nl - from));
    if (nl == std::string_view::npos) break;
    from = nl + 1;
  }
  if (lines.size() <= 20) return std::string(Head(text, kExtractedMax)) + "\n…[truncated]";
  std::string out;
  for (size_t i = 0; i < 10; ++i) {
    if (i > 0) out += '\n';
    out += lines[i];
  }
  out += fmt::format("\n…[{} lines elided]…\n", lines.size() - 20);
  for (size_t i = lines.size() - 10; i < lines.size(); ++i) {
    if (i > lines.size() - 10) out += '\n';
    out += lines[i];
  }
  return out;
}

}  // namespace

std::map<std::string, std::string> DerivedTiers(std::string_view text, std::string_view tool_name) {
  const auto lines = static_cast<int64_t>(std::count(text.begin(), text.end(), '\n')) + 1;
  std::map<std::string, std::string> tiers;
  tiers[std::string(kTierExtracted)] = ExtractedTier(text);
  tiers[std::string(kTierSummary)] =
      tool_name.empty() ? fmt::format("[Tool returned {} lines, {} bytes]", lines, text.size())
                        : fmt::format("[{} returned {} lines, {} bytes]", tool_name, lines, text.size());
  tiers[std::string(kTierBreadcrumb)] =
      tool_name.empty() ? std::string("[Tool called]") : fmt::format("[{} called]", tool_name);
  return tiers;
}

OffloadResult OffloadLargeToolOutputs(protocol::RequestEnvelope* env, session::Store* store, int64_t threshold) {
  OffloadResult res;
  if (auto st = Refuse(env, store); !st) {
    res.Err = st.error();
    return res;
  }
  const size_t min = MinSize(threshold);
  std::vector<std::string> refs;
  std::unique_ptr<session::Store::WriteBatch> batch;
  std::unordered_map<std::string, std::string> remember;  // tool-use id -> new reference
  for (protocol::Exchange& ex : env->exchanges) {
    for (protocol::Message& msg : ex.messages) {
      if (msg.role != "tool_output") continue;
      size_t ordinal = 0;
      for (protocol::ContentBlock& block : msg.content) {
        if (!Offloadable(block, min)) continue;
        // A reference stands for one block: the first large block of an
        // output goes under its tool-use id, each later one under the id and
        // its place, so a second block is never sent as the first one's text.
        const std::string key = msg.invocation_id.empty() || ordinal == 0
                                    ? msg.invocation_id
                                    : fmt::format("{}#{}", msg.invocation_id, ordinal);
        ++ordinal;
        std::string ref;
        auto staged = key.empty() ? remember.end() : remember.find(key);
        if (staged != remember.end()) {
          ref = staged->second;
        } else if (auto known = store->RefForToolUse(env->session_id, key)) {
          ref = std::move(*known);
        } else {
          ref = session::NewContentRef();
          base::Status st = EnsureBatch(*store, env->session_id, batch);
          if (st) st = batch->Put(ref, kTierFull, block.text);
          if (!st) {
            Stop(res, ref, st.error(), *env, *store, batch.get(), refs, remember);
            return res;
          }
          for (const auto& [tier, text] : DerivedTiers(block.text, msg.tool_name)) {
            if (batch->Put(ref, tier, text)) {
              ++res.TiersWritten;
            } else {
              ++res.TierWriteErrors;
            }
          }
          if (!key.empty()) remember.emplace(key, ref);
        }
        Place(res, block, block.text, std::move(ref), refs);
      }
    }
  }
  if (auto st = AppendLedger(*env, *store, batch.get(), std::move(refs), res.BytesShifted, remember); !st) {
    res.Err = st.error();
  }
  return res;
}

int64_t WouldBeOffloadedBytes(const protocol::RequestEnvelope& env, int64_t threshold) {
  const size_t min = MinSize(threshold);
  int64_t total = 0;
  for (const protocol::Exchange& ex : env.exchanges) {
    for (const protocol::Message& msg : ex.messages) {
      if (msg.role != "tool_output") continue;
      for (const protocol::ContentBlock& b : msg.content) {
        if (Offloadable(b, min)) total += static_cast<int64_t>(b.text.size());
      }
    }
  }
  return total;
}

OffloadResult OffloadLargeAttachments(protocol::RequestEnvelope* env, session::Store* store, int64_t threshold) {
  OffloadResult res;
  if (auto st = Refuse(env, store); !st) {
    res.Err = st.error();
    return res;
  }
  const auto min = static_cast<size_t>(threshold > 0 ? threshold : kAttachmentThreshold);
  std::vector<std::string> refs;
  std::unique_ptr<session::Store::WriteBatch> batch;
  for (protocol::Exchange& ex : env->exchanges) {
    for (protocol::Message& msg : ex.messages) {
      for (protocol::ContentBlock& block : msg.content) {
        if ((block.type != "image" && block.type != "document") || !block.content_ref.empty() ||
            block.data.empty() || block.data.size() < min) {
          continue;
        }
        std::string ref = session::NewContentRef();
        base::Status st = EnsureBatch(*store, env->session_id, batch);
        if (st) st = batch->Put(ref, kTierFull, block.data);
        if (!st) {
          Stop(res, ref, st.error(), *env, *store, batch.get(), refs);
          return res;
        }
        Place(res, block, block.data, std::move(ref), refs);
      }
    }
  }
  if (auto st = AppendLedger(*env, *store, batch.get(), std::move(refs), res.BytesShifted); !st) {
    res.Err = st.error();
  }
  return res;
}

}  // namespace vornami::connect
