// The proxy's control routes and the local road's planning glue
// (control.cpp).
//
// "/capture", "/debug" and "/timing-profile" report whether their switch is
// on (GET) and switch it on for the rest of the process (POST); nothing
// switches them off. They answer only requests from this machine that no web
// page sent (see httpserve::RefuseForeign): capture records whole
// conversations.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/orchestration.h"
#include "httpserve/response.h"
#include "optimize/trace.h"

namespace httplib {
class Server;
}

namespace vornami::connect {

class sseWriter;

void handleCapture(const base::Context& ctx, const httplib::Request& req,
                   httpserve::ResponseWriter& w);
void handleDebug(const base::Context& ctx, const httplib::Request& req,
                 httpserve::ResponseWriter& w);
void handleTimingProfile(const base::Context& ctx, const httplib::Request& req,
                         httpserve::ResponseWriter& w);

// Registers the three routes for every method (those other than GET and POST
// answer 405).
void registerControlRoutes(httplib::Server& server);

// The re-orientation call against the local Ollama server with the
// request's model; one per request.
class localReorientRunner final : public engine::ReorientRunner {
 public:
  localReorientRunner(std::string ollamaURL, std::string model, int64_t planningTimeoutSec)
      : ollamaURL(std::move(ollamaURL)), model(std::move(model)),
        planningTimeoutSec(planningTimeoutSec) {}

  base::Result<std::string> RunReorient(const base::Context& ctx, std::string_view user_text,
                                        std::string_view tool_summary,
                                        const std::vector<std::string>& tool_names) override;

  std::string ollamaURL;
  std::string model;
  int64_t planningTimeoutSec = 0;
};

// VORNAMI_PLANNING_OBS is "1" or "true" in any case.
bool planningObservabilityEnabled();
// With the switch on, writes the trace's planning diagnostic as a thinking
// block at index 0 and returns 1 (the next free block index); otherwise
// writes nothing and returns 0. Either pointer may be null.
int64_t emitPlanningObservabilityIfEnabled(sseWriter* sse, const optimize::RequestTrace* trace);

}  // namespace vornami::connect
