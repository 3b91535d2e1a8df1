// The web tools run inside the orchestration loop (webtool_run.cpp), shared by
// the roads that carry them out on this machine: the local road's proxy and
// a node serving its owner's own task. A model's WebSearch or WebFetch call
// is run here, the call and its result are appended to the request as one
// exchange, and the loop asks the model again. Each road says how it
// searches and fetches, which session remembers served and dead pages, and
// how it logs.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "engine/orchestration.h"
#include "optimize/session_state.h"
#include "optimize/shadow.h"
#include "optimize/trace.h"
#include "websearch/tools.h"
#include "websearch/websearch.h"

namespace vornami::websearch {

enum class WebToolEvent {
  kSearchSkipped,  // after bot detection
  kSearchRun,
  kSearchError,    // detail: the error
  kFetchDead,      // detail: why the page was unusable before
  kFetchRepeat,    // bytes, ref
  kFetchRun,
  kFetchError,     // detail: the error
  kFetchDone,      // lines, shown, bytes; detail: why unusable, or empty
};

struct WebToolEventInfo {
  std::string_view subject{};  // the query or the URL
  std::string_view detail{};
  int64_t bytes = 0;
  std::string_view ref{};
  int64_t totalLines = 0;
  int64_t shownLines = 0;
};

struct WebToolRoad {
  // Whether the road runs web calls at all (asked at every answer).
  std::function<bool()> enabled{};
  std::function<base::Result<std::string>(const base::Context&, const WebSearchCall&)> search{};
  std::function<base::Result<FetchResult>(const base::Context&, std::string_view url)> fetch{};
  // The session whose served and dead pages count; may give null.
  std::function<optimize::SessionState*()> session{};
  std::function<void(WebToolEvent, const WebToolEventInfo&)> log{};
  std::shared_ptr<optimize::ShadowStore> shadow{};  // may be null
  std::shared_ptr<optimize::RequestTrace> trace{};  // may be null
};

// One interceptor per request or task: its search-blocked flag and fetch
// guard live as long as it does.
engine::ToolInterceptor WebToolInterceptor(WebToolRoad road);

}  // namespace vornami::websearch
