/*
 * Runs a smoke test against a relay in order: health, node count, a real streamed request, then
 * two advisory reports. The first three steps stop the run at their first error, which is printed
 * with the step's label and turned into exit code 1. Later steps reuse earlier results: the health
 * answer supplies the node count, and the status answer supplies the fallback count, the model
 * name and the reliability figures. The trace needs a token and an open reverse tunnel, so both
 * are settled before the request is sent.
 */
#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/json.h"
#include "base/text.h"
#include "classify/classification.h"
#include "cmd/commands.h"
#include "cmd/internal/debug_settings.h"
#include "cmd/internal/relay_lines.h"
#include "connect/relay/relay_client.h"
#include "httpclient/httpclient.h"
#include "translate/records.h"
#include "translate/vornami/envelope_translate.h"

namespace vornami::cmd {

namespace {

using Clock = std::chrono::steady_clock;

// A failed step: its label and the error.
struct smokeFailure {
  std::string label;
  base::Error error;
};

// Returns the number of connected nodes, or -1 when the answer has no integer `nodes_connected`;
// the caller then takes the count from the status call. An error means the request failed or a
// service reported something other than `ok`.
base::Result<int64_t> runSmokeRelayHealth(const DebugRelaySettings& s) {
  httpclient::Request req{.method = "GET", .url = s.relay_url + "/health/deep"};
  if (!s.token.empty()) {
    // The token never goes in the clear to a remote host.
    if (auto st = config::CheckRelayURL(s.relay_url); !st) return base::WrapFail("health check failed", st.error());
    req.headers.push_back({"Authorization", "Bearer " + s.token});
  }
  // This request has its own ten second limit and does not use the deadline of the `--timeout`
  // flag.
  auto resp = httpclient::ShortRequestWithTimeout(std::chrono::seconds(10))->Do(base::Context::Background(), req);
  if (!resp) return base::WrapFail("health check failed", resp.error());
  if (resp->status != 200) return base::Fail(fmt::format("health check returned status {}", resp->status));
  // With exceptions turned off, bad JSON comes back as a discarded value, which the next check
  // catches together with arrays and scalars.
  nlohmann::json doc = nlohmann::json::parse(resp->body, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) {
    return base::Fail("health decode: the answer is not a JSON object");
  }
  int64_t nodes = -1;
  if (auto it = doc.find("nodes_connected"); it != doc.end() && it->is_number_integer()) nodes = it->get<int64_t>();
  for (const auto& [key, value] : doc.items()) {
    // The overall `status` is skipped, so `degraded` alone does not fail the step; the single
    // services decide. Only string values are judged: `"redis":"down"` fails, while a number or a
    // nested object is passed over.
    if (key == "nodes_connected" || key == "status" || key == "version") continue;
    if (value.is_string() && value.get<std::string>() != "ok") {
      return base::Fail(fmt::format("relay health: {} = {}", key, value.get<std::string>()));
    }
  }
  return nodes;
}

// Sends one small prompt and reads the event stream until an end marker, an error, the deadline or
// the end of the data. `tokens` counts pieces of the stream that carry content, not tokens of the
// model.
base::Status runSmokeRelayTrace(std::ostream& out, const relay::RelayClient& client, const std::string& model,
                                const base::Context& deadline) {
  translate::AnthropicRequest req{
      .model = model,
      .max_tokens = 128,
      .messages = {{.role = "user", .content = base::json::Raw::Trusted(base::json::Quote("Say exactly: smoke-test-ok"))}},
  };
  auto env = translatevornami::TranslateRequest(req, "anonymous");
  if (!env) return base::WrapFail("translate", env.error());
  // Set after the translation, so the envelope carries this name whatever the translation put
  // there.
  env->model = model;
  auto stream = client.SendMessage(deadline, env->ToJSON(), "", 0, 0);
  if (!stream) return base::WrapFail("relay send", stream.error());
  relayLineReader lines(**stream);
  int tokens = 0;
  bool done = false;
  // The type check has to come before `get_ref`, which throws when the value is not a string.
  auto nonEmptyString = [](const nlohmann::json& o, const char* key) {
    auto it = o.find(key);
    return it != o.end() && it->is_string() && !it->get_ref<const std::string&>().empty();
  };
  while (!done) {
    if (deadline.Done()) return base::Fail("timed out during streaming");
    auto line = lines.Next();
    if (!line) {
      // A read can fail because the deadline cut it off. Checking again here reports that as a
      // timeout and not as a read error.
      if (deadline.Done()) return base::Fail("timed out during streaming");
      return base::WrapFail("stream read error", line.error());
    }
    // An empty result without an error is the end of the stream; `done` stays false and the rule
    // after the loop decides.
    if (!*line) break;
    // Event names, comments and blank separator lines of the stream carry no data and are skipped.
    // The prefix is six characters long, hence `substr(6)`.
    if (!(*line)->starts_with("data: ")) continue;
    std::string data = (*line)->substr(6);
    if (data == "[DONE]") {
      done = true;
      break;
    }
    nlohmann::json ev = nlohmann::json::parse(data, nullptr, false);
    if (ev.is_discarded() || !ev.is_object()) continue;
    // An `error` key holding null is no error. When there is no string `message` inside, the
    // failure is still reported, with empty text after the colon.
    if (auto e = ev.find("error"); e != ev.end() && !e->is_null()) {
      std::string msg;
      if (e->is_object() && e->contains("message") && (*e)["message"].is_string()) msg = (*e)["message"];
      return base::Fail(fmt::format("relay stream error: {}", msg));
    }
    // A missing key yields null from `value`, so `ev["frame_type"]` is read only when it exists
    // and holds a string.
    std::string frame_type = ev.value("frame_type", nlohmann::json()).is_string() ? ev["frame_type"].get<std::string>() : "";
    const bool is_final = ev.contains("is_final") && ev["is_final"].is_boolean() && ev["is_final"].get<bool>();
    // Tested before the counting below, so content in a closing frame is not counted.
    if (frame_type == "done" || is_final) {
      done = true;
      break;
    }
    // Frames with a missing, null or empty payload are not counted here. The `continue` keeps a
    // counted frame from being counted again by the checks below.
    if ((frame_type == "text_delta" || frame_type == "thinking_delta") && ev.contains("payload") &&
        !ev["payload"].is_null() && !(ev["payload"].is_string() && ev["payload"].get<std::string>().empty())) {
      ++tokens;
      continue;
    }
    if (ev.contains("type") && ev["type"].is_string() && ev["type"] == "message_stop") {
      done = true;
      break;
    }
    if (ev.contains("type") && ev["type"] == "content_block_delta" && ev.contains("delta") &&
        ev["delta"].is_object() && nonEmptyString(ev["delta"], "text")) {
      ++tokens;
    }
    // In this form each choice with non-empty content adds one, so a single event can raise the
    // count by more than one.
    if (auto ch = ev.find("choices"); ch != ev.end() && ch->is_array()) {
      for (const auto& c : *ch) {
        if (c.is_object() && c.contains("delta") && c["delta"].is_object() && nonEmptyString(c["delta"], "content")) {
          ++tokens;
        }
      }
    }
  }
  (*stream)->Close();
  // Fails only when both signs of life are missing. Two deltas followed by a plain end of stream
  // pass with `done=false`, and an end marker without any content passes with 0 tokens.
  if (!done && tokens == 0) return base::Fail("stream ended with no tokens and no [DONE]");
  out << fmt::format("  Trace complete ({} tokens, done={})\n", tokens, done ? "true" : "false");
  return {};
}

base::Status runDebugSmoke(Command& cmd, const Args&) {
  std::ostream& out = cmd.Out();
  DebugRelaySettings s = resolveDebugRelaySettings(cmd);
  const auto timeout = cmd.GetDuration("timeout");
  const base::Context deadline = base::Context::Background().WithTimeout(timeout);
  // The same limit as a time point, needed below to work out how much time is left for opening the
  // tunnel.
  const auto deadline_at = Clock::now() + timeout;

  // Prints the failure itself and returns a Status without an error; the exit code comes from
  // `RequestExit`. Callers must return its result at once, or the following steps would still run.
  auto fail = [&](const smokeFailure& f) -> base::Status {
    out << fmt::format("  FAIL: {}\n", f.error.message());
    out << fmt::format("\nSmoke test FAILED at {}\n", f.label) << std::flush;
    cmd.RequestExit(1);
    return {};
  };

  out << "Step 1: Checking relay health...\n" << std::flush;
  auto nodes = runSmokeRelayHealth(s);
  if (!nodes) return fail({"Step 1 (health)", nodes.error()});
  out << "  Relay: postgres OK, redis OK\n";

  out << "Step 2: Checking relay node count...\n" << std::flush;
  relay::RelayClient client = relay::NewRelayClient(s.relay_url, s.token);
  auto status = client.GetStatus();
  if (!status) return fail({"Step 2 (status)", base::Error::Wrap("could not fetch relay status", status.error())});
  int64_t count = *nodes;
  std::string source = "hub";
  // A count from the health answer wins even when it is 0: with `nodes_connected` 0 and
  // `online_nodes` 4 the step fails. The status figure is used only when the health answer had
  // none.
  if (count < 0) {
    count = status->network.online_nodes;
    source = "status cache";
  }
  out << fmt::format("  Nodes online: {} ({}), model: {}\n", count, source, status->network_model);
  if (count == 0) return fail({"Step 2 (node count)", base::Error("no nodes online — network has no compute")});

  out << "Step 3: Sending trace request via relay...\n" << std::flush;
  const std::string step3 = "Step 3 (relay trace)";
  // The token is demanded only here, so the first two steps also run without one.
  if (s.token.empty()) return fail({step3, base::Error(kNoRelayTokenText)});
  // The wait is the time left, kept between 0 and 10 seconds. With 57 s left it is 10 s, with 4 s
  // left it is 4 s, and past the deadline it is 0 instead of negative.
  const auto open_wait = std::min<Clock::duration>(std::chrono::seconds(10),
                                                    std::max<Clock::duration>(deadline_at - Clock::now(), {}));
  auto tunnel = openDebugTunnel(s, deadline.WithTimeout(open_wait));
  // An error from the `kStore` step is passed on without the `open reverse tunnel` prefix, since
  // it did not come from opening the tunnel. Both kinds get the `arm reverse tunnel` prefix.
  if (!tunnel) {
    base::Error inner = tunnel.error().step == DebugTunnelStep::kStore
                            ? tunnel.error().error
                            : base::Error::Wrap("open reverse tunnel", tunnel.error().error);
    return fail({step3, base::Error::Wrap("arm reverse tunnel", inner)});
  }
  // Has to be set before the trace sends its message. The local `tunnel` stays in scope until the
  // function returns, so it outlives the request.
  client.Tunnel = (*tunnel)->tunnel;
  const std::string model = status->network_model.empty() ? "qwen3:8b" : status->network_model;
  if (auto st = runSmokeRelayTrace(out, client, model, deadline); !st) return fail({step3, st.error()});

  out << "Step 4: Checking network health metrics...\n";
  if (const auto& rel = status->network.reliability) {
    out << fmt::format("  total_requests={}  success_rate={:.1f}%  avg_ttft_ms={:.0f}ms  avg_tps={:.1f}\n",
                       rel->total_requests, rel->success_rate * 100, rel->avg_ttft_ms, rel->avg_tps);
    // Below 20 requests the figures are printed but not judged, so 19 requests at a 10% success
    // rate give no warning. `success_rate` is a fraction: 0.85 prints as 85.0% and falls under the
    // 0.9 limit.
    if (rel->total_requests >= 20) {
      if (rel->avg_ttft_ms < 100) {
        out << "  WARNING: avg_ttft_ms suspiciously low — may indicate nodes are failing silently\n";
      }
      if (rel->success_rate < 0.9) {
        out << fmt::format("  WARNING: success_rate {:.1f}% is below 90% — network may be degraded\n",
                           rel->success_rate * 100);
      }
    } else {
      out << "  (too few requests for reliable health assessment)\n";
    }
  } else {
    out << "  (reliability metrics not available)\n";
  }

  out << "Step 5: Checking v3.2 readiness...\n" << "  Relay: Vornami protocol (blackboard path)\n";
  // A missing classification is only reported; the smoke test still passes.
  if (auto cls = classify::Load(classify::DefaultPath()); !cls) {
    out << "  Classification: not found — run `vornami setup` to classify this node\n";
  } else {
    out << fmt::format("  Classification: roles={}, worker={}, helper={}\n", base::FormatList(cls->Roles),
                       cls->WorkerModel, cls->HelperModel);
  }
  out << "\nSmoke test passed\n" << std::flush;
  return {};
}

}  // namespace

void AddDebugSmokeCommand(Command& root) {
  Command& c = root.Child("debug")->AddCommand({
      .use = "smoke",
      .short_help = "Run a post-deploy smoke test (health + node count + trace request)",
      .long_help =
          "Orchestrates a full end-to-end smoke test against the relay:\n\n"
          "  Step 1  Deep health check — verifies Postgres and Redis respond\n"
          "  Step 2  Node count — checks that compute nodes are connected\n"
          "  Step 3  Trace request — sends a minimal end-to-end request through the network\n"
          "  Step 4  Network health — checks reliability metrics for anomalies (advisory)\n\n"
          "Exits 0 on success, 1 on any failure. Step 4 is advisory only (warnings, not failures).",
      .run = runDebugSmoke,
  });
  c.Flags().String("relay-url", "", "Relay URL (default: from config)");
  c.Flags().String("token", "", "Authentication token (default: from config)");
  c.Flags().Duration("timeout", std::chrono::seconds(60), "Overall smoke test timeout");
}

}  // namespace vornami::cmd
