/*
 * Serves the local endpoints that report and switch on request capture, debug diagnostics and
 * timing profiles, and holds two small planning helpers. The handlers differ just in the switch
 * they describe; one shared routine checks the caller, acts on the method and answers with the
 * state as JSON. These routes can turn a switch on but not off.
 */
#include "connect/internal/control.h"

#include <chrono>
#include <cstdlib>
#include <functional>

#include <fmt/format.h>
#include <httplib.h>

#include "base/text.h"
#include "capture/capture.h"
#include "connect/internal/sse.h"
#include "debug/diagnostics.h"
#include "httpserve/local_only.h"
#include "logx/logx.h"
#include "planning/planning.h"
#include "timingprofile/timingprofile.h"

namespace vornami::connect {
namespace {

// The views must point at text that outlives the switch; the handlers use string literals.
struct ControlSwitch {
  std::string_view key;
  std::function<bool()> enabled;
  std::function<void()> enable;
  std::string_view log_line;
};

void ServeControl(const ControlSwitch& sw, const httplib::Request& req,
                  httpserve::ResponseWriter& w) {
  // Has to stay ahead of the method check, so that a foreign request can neither change nor read a
  // switch. When it returns true the response is already written.
  if (httpserve::RefuseForeign(req, w)) return;
  if (req.method == "POST") {
    sw.enable();
    logx::Print(sw.log_line);
  } else if (req.method != "GET") {
    httpserve::PlainError(w, "method not allowed", 405);
    return;
  }
  base::json::Writer body;
  // The state is read after a POST has enabled it, so the answer shows the result and repeating
  // the POST gives the same body.
  body.BeginObject().Field(sw.key, sw.enabled() ? "enabled" : "disabled").EndObject();
  w.SetHeader("Content-Type", "application/json");
  w.WriteHeader(200);
  w.Write(body.str());
}

}  // namespace

void handleCapture(const base::Context&, const httplib::Request& req,
                   httpserve::ResponseWriter& w) {
  static const ControlSwitch sw{"capture", capture::Enabled, capture::Enable,
                                "[capture] Request capture enabled via /capture endpoint"};
  ServeControl(sw, req, w);
}

void handleDebug(const base::Context&, const httplib::Request& req, httpserve::ResponseWriter& w) {
  static const ControlSwitch sw{"debug", debug::Enabled,
                                [] {
                                  debug::SetEnabled(true);
                                  logx::SetVerbose(true);
                                },
                                "[debug] Debug diagnostics enabled via /debug endpoint"};
  ServeControl(sw, req, w);
}

void handleTimingProfile(const base::Context&, const httplib::Request& req,
                         httpserve::ResponseWriter& w) {
  static const ControlSwitch sw{
      "timing_profile", timingprofile::Enabled, timingprofile::Enable,
      "[timing] Cross-node timing profiles enabled via /timing-profile endpoint"};
  ServeControl(sw, req, w);
}

void registerControlRoutes(httplib::Server& server) {
  const std::pair<const char*, httpserve::Handler> routes[] = {
      {"/capture", handleCapture},
      {"/debug", handleDebug},
      {"/timing-profile", handleTimingProfile},
  };
  // Methods that will be refused are registered too, so that they reach the handler and get its
  // 405 instead of the library's 404.
  for (const auto& [path, handler] : routes) {
    auto h = httpserve::Adapt(handler);
    server.Get(path, h);
    server.Post(path, h);
    server.Put(path, h);
    server.Patch(path, h);
    server.Delete(path, h);
    server.Options(path, h);
  }
}

base::Result<std::string> localReorientRunner::RunReorient(
    const base::Context& ctx, std::string_view user_text, std::string_view tool_summary,
    const std::vector<std::string>& tool_names) {
  return planning::RunReorientCall(ctx, ollamaURL, model, user_text, tool_summary, tool_names,
                                   std::chrono::seconds(planningTimeoutSec));
}

// Accepts exactly "1", or "true" in any case; unset and other values such as "yes" mean off. The
// variable is read again on each call.
bool planningObservabilityEnabled() {
  const char* v = std::getenv("VORNAMI_PLANNING_OBS");
  return v != nullptr && (std::string_view(v) == "1" || base::EqualFold(v, "true"));
}

// Returns 1 when a thinking block was written at index 0, and 0 when nothing was, so the caller
// can tell whether that index is taken.
int64_t emitPlanningObservabilityIfEnabled(sseWriter* sse, const optimize::RequestTrace* trace) {
  if (sse == nullptr || trace == nullptr || !planningObservabilityEnabled()) return 0;
  std::string text = optimize::FormatPlanningObservability(*trace);
  if (text.empty()) return 0;
  sse->WriteSyntheticThinkingDiagnostic(0, text);
  return 1;
}

}  // namespace vornami::connect
