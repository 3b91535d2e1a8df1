// The node's web tools (webtools.cpp): a WebSearch or WebFetch call of a
// task the node owns (its owner's own request) runs on this machine. Pages
// are always fetched through the guarded fetch, which refuses loopback,
// private, link-local and metadata addresses and anything but http(s):
// the owns-request flag is only the relay's word.
#pragma once

#include <memory>
#include <string>

#include "engine/orchestration.h"
#include "optimize/session_state.h"
#include "optimize/shadow.h"
#include "optimize/trace.h"
#include "websearch/websearch.h"

namespace vornami::serve {

struct nodeWebToolState {
  websearch::Config settings{};  // the node's copy, taken when the task starts
  bool ownsRequest = false;
  std::string requestID{};
  std::shared_ptr<optimize::ShadowStore> shadow{};   // may be null
  std::shared_ptr<optimize::RequestTrace> trace{};   // may be null
  std::shared_ptr<optimize::SessionState> session{};  // the task's own
};

engine::ToolInterceptor nodeWebToolInterceptor(nodeWebToolState st);

}  // namespace vornami::serve
