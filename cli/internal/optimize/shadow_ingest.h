// Pipeline stage that copies every large tool result of the incoming request
// into the shadow store, so later stages may shorten it and the model can ask
// for the original again. Never changes the request.
#pragma once

#include <string_view>

#include "base/error.h"
#include "optimize/config.h"
#include "optimize/request_context.h"

namespace vornami::optimize {

// Results shorter than this stay out of the store.
inline constexpr size_t kShadowIngestMinBytes = 500;

class ShadowIngest : public Middleware {
 public:
  base::Status Apply(RequestContext& ctx, OptimizeConfig& cfg) override;
  std::string_view Name() const override { return "ShadowIngest"; }
};

}  // namespace vornami::optimize
