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

// One request's writes to its session: the content of every offload it
// runs, in one batch begun at the first new content, and the ledger entry
// of each, committed together at the end. Tool-use ids are remembered only
// once their content is listed.
class Writes {
 public:
  Writes(const protocol::RequestEnvelope& env, session::Store& store) : env_(env), store_(store) {}

  base::Status Put(const std::string& ref, std::string_view tier, std::string_view content) {
    if (auto st = begin(); !st) return st;
    return batch_->Put(ref, tier, content);
  }

  // The entry that lists `refs` for the request, to be committed; a failure
  // to commit it becomes `res`'s error, or is logged when `res` has one.
  void List(OffloadResult& res, std::vector<std::string> refs,
            std::unordered_map<std::string, std::string> remember = {}) {
    if (refs.empty()) return;
    session::LedgerEntry entry;
    entry.kind = "content_write";
    entry.request_id = env_.request_id;
    entry.content_refs = std::move(refs);
    base::json::Writer data;
    data.BeginObject().Field("source", "cli_envelope_offload").Field("bytes_shifted", res.BytesShifted).EndObject();
    entry.data = data.TakeRaw();
    entries_.push_back(std::move(entry));
    listed_.push_back(&res);
    for (auto& kv : remember) remember_.insert(std::move(kv));
  }

  void Commit() {
    if (entries_.empty()) return;
    base::Status st = begin();
    if (st) {
      auto r = batch_->Commit(std::move(entries_));
      if (!r) st = std::unexpected(r.error());
    }
    batch_.reset();  // lets the session's other writers in
    if (!st) {
      const base::Error err = base::Error::Wrap("contentoffload: append ledger", st.error());
      for (OffloadResult* res : listed_) {
        if (res->Err) {
          logx::Printf("[connect] {}", err.message());
        } else {
          res->Err = err;
        }
      }
      return;
    }
    for (const auto& [tool_use_id, ref] : remember_) store_.RememberToolUseRef(env_.session_id, tool_use_id, ref);
  }

 private:
  // The batch, begun at the first write.
  base::Status begin() {
    if (batch_) return {};
    auto begun = store_.Begin(env_.session_id);
    if (!begun) return std::unexpected(begun.error());
    batch_ = std::move(*begun);
    return {};
  }

  const protocol::RequestEnvelope& env_;
  session::Store& store_;
  std::unique_ptr<session::Store::WriteBatch> batch_;
  std::vector<session::LedgerEntry> entries_;
  std::vector<OffloadResult*> listed_;
  std::unordered_map<std::string, std::string> remember_;  // tool-use id -> new reference
};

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

namespace {

// A failed write ends the walk; what was placed before it stays listed for
// the request, so the node can fetch the references the envelope carries.
void ToolOutputs(protocol::RequestEnvelope& env, session::Store& store, int64_t threshold, Writes& writes,
                 OffloadResult& res) {
  const size_t min = MinSize(threshold);
  std::vector<std::string> refs;
  std::unordered_map<std::string, std::string> remember;  // tool-use id -> new reference
  for (protocol::Exchange& ex : env.exchanges) {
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
        } else if (auto known = store.RefForToolUse(env.session_id, key)) {
          ref = std::move(*known);
        } else {
          ref = session::NewContentRef();
          if (auto st = writes.Put(ref, kTierFull, block.text); !st) {
            res.Err = base::Error::Wrap(fmt::format("contentoffload: put {}", ref), st.error());
            writes.List(res, std::move(refs), std::move(remember));
            return;
          }
          for (const auto& [tier, text] : DerivedTiers(block.text, msg.tool_name)) {
            if (writes.Put(ref, tier, text)) {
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
  writes.List(res, std::move(refs), std::move(remember));
}

void Attachments(protocol::RequestEnvelope& env, int64_t threshold, Writes& writes, OffloadResult& res) {
  const auto min = static_cast<size_t>(threshold > 0 ? threshold : kAttachmentThreshold);
  std::vector<std::string> refs;
  for (protocol::Exchange& ex : env.exchanges) {
    for (protocol::Message& msg : ex.messages) {
      for (protocol::ContentBlock& block : msg.content) {
        if ((block.type != "image" && block.type != "document") || !block.content_ref.empty() ||
            block.data.empty() || block.data.size() < min) {
          continue;
        }
        std::string ref = session::NewContentRef();
        if (auto st = writes.Put(ref, kTierFull, block.data); !st) {
          res.Err = base::Error::Wrap(fmt::format("contentoffload: put {}", ref), st.error());
          writes.List(res, std::move(refs));
          return;
        }
        Place(res, block, block.data, std::move(ref), refs);
      }
    }
  }
  writes.List(res, std::move(refs));
}

}  // namespace

OffloadResult OffloadLargeToolOutputs(protocol::RequestEnvelope* env, session::Store* store, int64_t threshold) {
  OffloadResult res;
  if (auto st = Refuse(env, store); !st) {
    res.Err = st.error();
    return res;
  }
  Writes writes(*env, *store);
  ToolOutputs(*env, *store, threshold, writes, res);
  writes.Commit();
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
  Writes writes(*env, *store);
  Attachments(*env, threshold, writes, res);
  writes.Commit();
  return res;
}

OffloadResults OffloadToolOutputsAndAttachments(protocol::RequestEnvelope* env, session::Store* store,
                                                int64_t threshold) {
  OffloadResults out;
  if (auto st = Refuse(env, store); !st) {
    out.ToolOutputs.Err = out.Attachments.Err = st.error();
    return out;
  }
  Writes writes(*env, *store);
  ToolOutputs(*env, *store, threshold, writes, out.ToolOutputs);
  Attachments(*env, 0, writes, out.Attachments);
  writes.Commit();
  return out;
}

}  // namespace vornami::connect
