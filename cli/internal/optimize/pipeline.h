// The optimizer pipeline: decodes one Messages-API request, runs the stages
// in their fixed order, measures what each saved, writes the changed keys
// back and returns the request's trace.
//
//   auto cfg = std::make_shared<OptimizeConfig>(DefaultOptimizeConfig());
//   ApplyProfile(*cfg, LookupProfile(model));
//   auto p = NewPipeline(cfg);
//   std::shared_ptr<RequestTrace> trace = p->Run(body);   // body changed in place
//
// A pipeline serves one request at a time: stages write into its settings
// and DeferredSections.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "optimize/config.h"
#include "optimize/request_context.h"
#include "optimize/shadow_drain.h"
#include "optimize/trace.h"

namespace vornami::optimize {

class Pipeline;
std::unique_ptr<Pipeline> NewPipeline(std::shared_ptr<OptimizeConfig> cfg);

using DeferredSectionMap = std::map<std::string, std::string, std::less<>>;

// Threads: one request at a time (one task); not for concurrent Run calls.
class Pipeline {
 public:
  // The stage list is chosen here once; later switch changes do not alter it.
  static std::unique_ptr<Pipeline> WithStages(std::shared_ptr<OptimizeConfig> cfg,
                                              std::vector<std::unique_ptr<Middleware>> stages);

  // Optimizes `body` in place. Absent trace (and the body untouched) when the
  // settings are switched off. Never fails: a failing stage is logged and
  // skipped. The stages read the request's contents through `contents`
  // (RequestContext::Contents), a new memo when null: a caller that decoded
  // the same request before may hand its memo on.
  //
  // `messages`, when given, carries the records of the body's "messages" both
  // ways: a caller that decoded that member (every item, as
  // AnthropicMessage::FromJSON reads it) hands them in so the stages skip
  // decoding it again, and after the stages ran it holds the records
  // "messages" was written from (absent when the body had no list that
  // decodes). Left as handed in when the settings are switched off.
  //
  // `replaced`, when given, receives the body's "messages" as it stood before
  // the stages' list was written in its place (empty when it was not): a
  // caller that falls back on the list it sent keeps it without a copy.
  std::shared_ptr<RequestTrace> Run(
      base::json::RawObject& body, std::shared_ptr<translate::ContentMemo> contents = nullptr,
      std::optional<std::vector<translate::AnthropicMessage>>* messages = nullptr,
      base::json::Raw* replaced = nullptr);

  OptimizeConfig& Config() { return *cfg_; }
  std::vector<std::string_view> StageNames() const;

  // The store of full tool results; none by default (the session preparation
  // or the caller sets it).
  std::shared_ptr<ShadowStore> Shadow;
  // System-prompt sections moved out by the sectioner, by name; the
  // orchestration loop answers instruction requests from it.
  std::shared_ptr<DeferredSectionMap> DeferredSections = std::make_shared<DeferredSectionMap>();

 private:
  friend std::unique_ptr<Pipeline> NewPipeline(std::shared_ptr<OptimizeConfig> cfg);
  std::vector<std::unique_ptr<Middleware>> stages_;
  std::shared_ptr<OptimizeConfig> cfg_;
};

// Builds the pipeline for `cfg` (the built-in settings when null). The
// pipeline keeps the record and reads it on every Run.
std::unique_ptr<Pipeline> NewPipeline(std::shared_ptr<OptimizeConfig> cfg = nullptr);

// Step after the stages when the pipeline has a shadow store: books the
// drained counters and records into the trace, adds an offload record for
// every evicted file read, and repairs tool results whose shadow marker points
// at an evicted entry.
void ApplyShadowDrain(RequestContext& ctx, RequestTrace& trace, ShadowDrain drain);

// What a tool result becomes when its shadow marker points at an evicted entry.
inline constexpr std::string_view kEvictedContentText =
    "[content no longer available — re-read the file if you still need it]";

}  // namespace vornami::optimize
