// The local road's web-tool interceptor (webtools.cpp): a WebSearch or
// WebFetch call of the local model is run on this machine, the call and its
// result are appended to the request, and the loop asks the model again.
#pragma once

#include <memory>

#include "engine/orchestration.h"
#include "optimize/shadow.h"
#include "optimize/trace.h"

namespace vornami::connect {

class Proxy;

// One interceptor per agent request: its search-blocked flag and fetch guard
// live as long as the request. `shadow` and `trace` may be null.
engine::ToolInterceptor passthroughWebToolInterceptor(Proxy* proxy, std::shared_ptr<optimize::ShadowStore> shadow,
                                                      std::shared_ptr<optimize::RequestTrace> trace);

}  // namespace vornami::connect
