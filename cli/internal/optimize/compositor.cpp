/*
 * Fits older parts of a conversation into a token budget by swapping blocks for shorter stored
 * versions. Apply turns the request into an envelope, Compose picks a version for each older block
 * that has layers, and the result is written back into the request's messages. The envelope holds
 * one exchange per message, and the write-back relies on that match of positions. Recent exchanges
 * are charged to the budget first and stay whole, so older blocks compete for what remains.
 * Replaced texts go into an in-memory store under their content reference.
 */
#include "optimize/compositor.h"

#include <algorithm>
#include <utility>

#include "logx/logx.h"
#include "optimize/block_rewrite.h"
#include "optimize/config.h"
#include "optimize/lookups.h"
#include "optimize/trace.h"

namespace vornami::optimize {

namespace json = base::json;

namespace {

constexpr int64_t kDefaultKeepLast = 8;  // "medium"

// Higher pressure leaves fewer exchanges untouched. In an envelope built from a request each
// message is an exchange, so "high" protects the last 6 messages, not 6 question-and-answer pairs.
int64_t KeepLast(std::string_view tier) {
  if (tier == "low") return 12;
  if (tier == "medium") return 8;
  if (tier == "high") return 6;
  if (tier == "critical") return 4;
  return kDefaultKeepLast;
}

// The text a tier stands for: a JSON string's text; any other body (an
// extracted JSON document) as written.
std::string TierText(const json::Raw& body) {
  // A body that claims to be a string but does not decode is used as written.
  if (body.IsString()) {
    if (auto s = json::DecodeString(body.text())) return std::move(*s);
  }
  return body.text();
}

// The text of a tool result as the envelope carries it: the first block's
// text of a block list, else the string.
std::string ToolResultText(const json::Raw& content) {
  if (content.empty()) return "";
  if (auto blocks = DecodeBlocks(content); blocks && !blocks->empty()) return blocks->front().text;
  if (auto s = json::DecodeString(content.text())) return std::move(*s);
  return "";
}

int64_t BlockTokens(const protocol::ContentBlock& b) { return estimateStringTokens(b.text); }

}  // namespace

// Four bytes count as one token, rounded down, so texts under 4 bytes are free.
int64_t estimateStringTokens(std::string_view text) { return static_cast<int64_t>(text.size() / 4); }

// Takes the richest version that is present, not revoked, confident enough and small enough. An
// extracted text of 400 bytes counts 100 tokens and needs a budget above 300; at exactly 300 the
// summary is tried next, which needs only twice its own size. With the budget spent or negative
// both are out, leaving the breadcrumb or, without one, the placeholder.
TierChoice selectTier(const StoredContentLayer& layer, int64_t budget) {
  auto usable = [&](std::string_view name) -> const StoredContentTier* {
    auto it = layer.Tiers.find(std::string(name));
    return it == layer.Tiers.end() || it->second.Revoked ? nullptr : &it->second;
  };
  struct Rule {
    std::string_view name;
    double min_confidence;
    int64_t factor;  // 0: taken whatever its size
  };
  // The order is the order of preference. The factor keeps one block from using up the budget: an
  // extracted text must stay under a third of what is left, a summary under half.
  static constexpr Rule kRules[] = {{"extracted", 0.6, 3}, {"summary", 0.3, 2}, {"breadcrumb", 0, 0}};
  for (const auto& rule : kRules) {
    const StoredContentTier* t = usable(rule.name);
    if (t == nullptr) continue;
    const double confidence = t->Confidence.entity_preservation;
    std::string text = TierText(t->Body);
    if (rule.factor > 0) {
      if (confidence < rule.min_confidence) continue;
      if (rule.factor * estimateStringTokens(text) >= budget) continue;
    }
    return {.Name = std::string(rule.name), .Text = std::move(text), .Confidence = confidence};
  }
  return {.Name = "placeholder", .Text = std::string(kPlaceholderText), .Confidence = 0};
}

CompositionResult Compose(const ContentLayerMap& layers, int64_t budget, std::string_view tier,
                          const protocol::RequestEnvelope& env) {
  // The record copies deeply, extra keys included: no encoding round trip
  // is needed for an independent copy.
  CompositionResult r{.Envelope = env};
  auto& exchanges = r.Envelope.exchanges;
  int64_t keep = KeepLast(tier);
  if (keep <= 0) keep = kDefaultKeepLast;
  // With 12 exchanges and 6 to keep, 0 to 5 may be replaced and 6 to 11 stay. The comparison comes
  // first because the unsigned subtraction would wrap in a shorter conversation.
  const size_t first_recent =
      exchanges.size() > static_cast<size_t>(keep) ? exchanges.size() - static_cast<size_t>(keep) : 0;

  auto spend = [&](int64_t tokens) {
    budget -= tokens;
    r.TotalTokens += tokens;
  };
  for (size_t i = first_recent; i < exchanges.size(); ++i) {
    const auto& ex = exchanges[i];
    // An estimate below 1 counts as missing, and the cost is then taken from the block texts. Tool
    // arguments are not text and add nothing.
    int64_t cost = ex.token_estimate;
    if (cost < 1) {
      cost = 0;
      for (const auto& m : ex.messages) {
        for (const auto& b : m.content) cost += BlockTokens(b);
      }
    }
    spend(cost);
  }
  // Runs from the oldest on, each choice seeing the budget left by the ones before. Blocks without
  // a reference cannot be swapped but still cost their size.
  for (size_t i = 0; i < first_recent; ++i) {
    for (auto& m : exchanges[i].messages) {
      for (auto& b : m.content) {
        if (b.content_ref.empty()) {
          spend(BlockTokens(b));
          continue;
        }
        const int64_t original = BlockTokens(b);
        auto layer = layers.find(b.content_ref);
        if (layer == layers.end()) {
          // No stored version exists, so the block stays as it is; the selection is recorded all
          // the same, with equal sizes.
          r.Selections.push_back({.ContentRef = b.content_ref,
                                  .SelectedTier = "full",
                                  .Confidence = 0,
                                  .OriginalTokens = original,
                                  .SelectedTokens = original});
          spend(original);
          continue;
        }
        TierChoice choice = selectTier(layer->second, budget);
        const int64_t tokens = estimateStringTokens(choice.Text);
        r.Selections.push_back({.ContentRef = b.content_ref,
                                .SelectedTier = choice.Name,
                                .Confidence = choice.Confidence,
                                .OriginalTokens = original,
                                .SelectedTokens = tokens});
        // The new block is built in full from the old one before the assignment replaces it. The
        // token count above has to precede this, since the text is moved out here.
        b = protocol::ContentBlock{.type = "composited",
                                   .text = std::move(choice.Text),
                                   .content_ref = b.content_ref,
                                   .tier = choice.Name,
                                   .original_type = b.type,
                                   .original_token_estimate = original,
                                   .confidence = choice.Confidence};
        spend(tokens);
      }
    }
  }
  return r;
}

protocol::ContentBlock anthropicBlockToProto(const translate::AnthropicContentBlock& b) {
  if (b.type == "tool_use") {
    // The reference is not carried over, so a tool call is never swapped and its arguments reach
    // the model unchanged.
    return {.type = "tool_invocation", .invocation_id = b.id, .tool_name = b.name, .arguments = b.input};
  }
  if (b.type == "tool_result") {
    return {.type = "text", .text = ToolResultText(b.content), .content_ref = b.content_ref};
  }
  // Thinking and image blocks carry no text of their own here.
  return {.type = "text", .text = b.type == "text" ? b.text : std::string(), .content_ref = b.content_ref};
}

protocol::RequestEnvelope requestContextToEnvelope(const RequestContext& ctx) {
  protocol::RequestEnvelope env{.protocol_version = 1, .envelope_type = "request", .model = ctx.Model};
  if (!ctx.System.empty()) {
    bool sections = false;
    if (ctx.System.IsArray()) {
      if (auto items = json::ScanArray(ctx.System); items && !items->empty()) {
        std::vector<protocol::SystemSection> list;
        for (const auto& item : *items) {
          auto s = protocol::SystemSection::FromJSON(item.text());
          if (!s) break;
          list.push_back(std::move(*s));
        }
        // All or nothing: one item that cannot be read drops the whole list, and an array then
        // leaves the envelope without sections.
        if (list.size() == items->size()) {
          env.system_prompt.sections = std::move(list);
          sections = true;
        }
      }
    }
    if (!sections && ctx.System.IsString()) {
      if (auto s = json::DecodeString(ctx.System.text())) {
        env.system_prompt.sections.push_back({.section_id = "main", .tier = 1, .content = std::move(*s)});
      }
    }
  }
  if (!ctx.Messages) return env;
  const auto& messages = *ctx.Messages;
  for (size_t j = 0; j < messages.size(); ++j) {
    protocol::Message m{.role = messages[j].role};
    if (auto blocks = DecodeBlocks(messages[j].content)) {
      m.content.reserve(blocks->size());
      for (const auto& b : *blocks) m.content.push_back(anthropicBlockToProto(b));
    } else if (auto text = json::DecodeString(messages[j].content.text())) {
      m.content.push_back({.type = "text", .text = std::move(*text)});
    } else {
      // Leaving a message out makes the envelope shorter than the request, and
      // envelopeToRequestContext then changes nothing.
      continue;
    }
    env.exchanges.push_back(protocol::Exchange{.exchange_id = "ex_msg_" + std::to_string(j),
                                               .sequence = static_cast<int64_t>(j),
                                               .messages = {std::move(m)}});
  }
  return env;
}

void envelopeToRequestContext(RequestContext& ctx, const CompositionResult& result) {
  if (!ctx.Messages) return;
  auto& messages = *ctx.Messages;
  const auto& exchanges = result.Envelope.exchanges;
  // Exchange i is written to message i, so differing counts would put texts into the wrong
  // messages.
  if (exchanges.size() != messages.size()) return;
  // The originals go into the context's store; without one, a new store
  // in memory. A store of another kind keeps what it has.
  std::shared_ptr<InMemoryStore> originals;
  bool store_checked = false;
  for (size_t i = 0; i < exchanges.size(); ++i) {
    if (exchanges[i].messages.empty()) continue;
    const auto& composed = exchanges[i].messages.front().content;
    if (std::none_of(composed.begin(), composed.end(),
                     [](const auto& b) { return b.type == "composited"; })) {
      continue;
    }
    auto list = decodeRawBlocks(messages[i].content);
    // Blocks are matched by position too; a message whose block count differs keeps its content.
    if (!list || list->blocks.size() != composed.size()) continue;
    if (!store_checked) {
      store_checked = true;
      // Looked up once, and only when there is something to replace, so a request without swaps
      // gets no new store.
      originals = std::dynamic_pointer_cast<InMemoryStore>(ctx.OriginalStore);
      if (!ctx.OriginalStore) ctx.OriginalStore = originals = std::make_shared<InMemoryStore>();
    }
    for (size_t k = 0; k < composed.size(); ++k) {
      const auto& c = composed[k];
      if (c.type != "composited") continue;
      const auto& original = list->blocks[k];
      if (originals) originals->Store(c.content_ref, anthropicBlockToProto(original).text);
      const json::Raw text = mustMarshal(c.text);
      if (original.type == "tool_result") {
        // Only the content member changes. The result keeps its tool_use_id and so its tie to the
        // call.
        list->raw[k] = withMember(list->raw[k], "content", text);
      } else if (original.type == "text") {
        list->raw[k] = withMember(list->raw[k], "text", text);
      } else {
        // Other kinds of block have no text member to fill, so a new text block takes their place
        // and carries the reference on.
        list->raw[k] = withMember(rawTextBlock(c.text), "content_ref", mustMarshal(c.content_ref));
      }
    }
    messages[i].content = joinRawBlocks(list->raw);
  }
}

std::string_view determinePipelineMode(const ContentLayerMap& layers,
                                       const protocol::RequestEnvelope& env) {
  int64_t refs = 0, layered = 0;
  for (const auto& ex : env.exchanges) {
    for (const auto& m : ex.messages) {
      for (const auto& b : m.content) {
        if (b.content_ref.empty()) continue;
        ++refs;
        if (layers.contains(b.content_ref)) ++layered;
      }
    }
  }
  // Tested first so that an envelope without references is deterministic; the comparison below
  // would find 0 equal to 0. Three references with layers for two of them give mixed.
  if (layered == 0) return "deterministic";
  return layered == refs ? "compositor" : "mixed";
}

base::Status CompositorMiddleware::Apply(RequestContext& ctx, OptimizeConfig& cfg) {
  // Without layers nothing can be swapped, so the request is left untouched.
  if (!cfg.CompositorEnabled || !cfg.ContentLayers || cfg.ContentLayers->empty()) return {};
  const ContentLayerMap& layers = *cfg.ContentLayers;
  if (ctx.Trace) ctx.Trace->CompositorLayersProvided = static_cast<int64_t>(layers.size());
  const protocol::RequestEnvelope env = requestContextToEnvelope(ctx);
  // A budget set on the request wins over the configured maximum.
  const int64_t budget = ctx.ContextBudget > 0 ? ctx.ContextBudget : cfg.ContextMaxTokens;
  CompositionResult result = Compose(layers, budget, PressureTierString(ctx.PressureTier), env);
  ctx.ContentLayers = cfg.ContentLayers;
  envelopeToRequestContext(ctx, result);
  logx::Debugf("[optimize] compositor: mode={} selections={} tokens={}",
               determinePipelineMode(layers, env), result.Selections.size(), result.TotalTokens);
  return {};
}

}  // namespace vornami::optimize
