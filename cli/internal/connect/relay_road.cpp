// The relay road after the door: the agent's request becomes the network's
// envelope, tool outputs move into the session store, and the envelope is
// posted to the relay, whose answer pipeRelay hands back to the agent.
#include <fmt/format.h>
#include <httplib.h>

#include "connect/content_server.h"
#include "connect/internal/local.h"
#include "connect/internal/relay_road.h"
#include "connect/internal/sse.h"
#include "connect/internal/turnlog.h"
#include "connect/internal/webtools.h"
#include "connect/proxy.h"
#include "connect/relay/relay_client.h"
#include "connect/relay/tunnel.h"
#include "engine/hints.h"
#include "logx/logx.h"
#include "mitigations/mitigations.h"
#include "optimize/profiles.h"
#include "optimize/session_state.h"
#include "timingprofile/timingprofile.h"
#include "translate/records.h"
#include "translate/vornami/envelope_translate.h"
#include "websearch/tools.h"

namespace vornami::connect {
namespace json = base::json;

namespace {
constexpr size_t kLargePayload = 512000;
}  // namespace

std::string pressureTier(double ratio) {
  if (ratio >= 0.95) return "critical";
  if (ratio > 0.85) return "high";
  if (ratio >= 0.70) return "medium";
  return "low";
}

void Proxy::handleRelayRoad(const base::Context& ctx, const httplib::Request& req,
                            const std::shared_ptr<sseWriter>& sse, const json::RawObject& body,
                            const std::string& relayModel, const std::string& clientModel) {
  const size_t payloadBytes = encodedSize(body);
  if (std::string msg = mitigations::CheckPayloadSizeMsg(payloadBytes); !msg.empty()) {
    sse->WriteError("request_too_large", msg);
    return;
  }
  if (payloadBytes > kLargePayload) {
    logx::Printf("[connect] warning: large payload ({} bytes) — consider more targeted tool usage", payloadBytes);
  }
  if (wantsStatusEvents(req)) sse->WriteStatus("routing", "Finding a compute node...");

  auto areq = translate::AnthropicRequest::FromMembers(body);
  if (!areq) {
    logx::Printf("[connect] failed to parse Anthropic request: {}", areq.error().message());
    sse->WriteError("server_error", "Failed to prepare request");
    return;
  }
  if (RelayClient->PrivacyMode == "private" || RelayClient->PrivacyMode == "group") {
    areq->privacy_mode = RelayClient->PrivacyMode;
  }
  if (WebSearch.Enabled) {
    if (auto tools = parseToolList(areq->tools); tools && !appendWebToolDefs(areq->tools, *tools).empty()) {
      logx::Print("[connect] injected WebSearch/WebFetch tool definitions for relay path");
    }
    // The agent's own web calls that failed or came back empty run here,
    // with the real services: the proxy's test hooks are the local road's.
    websearch::InterceptOpts opts{.Shadow = Session ? Session->Shadow.get() : nullptr,
                                  .Session = Session.get(),
                                  .Search = WebSearch.MakeSearchOpts({}, {})};
    if (websearch::InterceptWebToolResults(ctx, areq->messages, &opts)) {
      logx::Print("[connect] replaced web tool error results with local execution");
    }
  }

  auto env = translatevornami::TranslateRequest(*areq, "anonymous");
  if (!env) {
    logx::Printf("[connect] Vornami translation failed: {}", env.error().message());
    sse->WriteError("server_error", "Failed to translate request");
    return;
  }
  env->model = relayModel;

  // From here the agent hears from us while the relay is reached and
  // answers: the message start now, pings, and the watchdog over the post.
  relayAnswer answer(ctx, sse, relayTimes, clientModel, env->request_id);
  auto fail = [&](std::string_view type, std::string_view message) {
    answer.stopPings();  // no ping may follow the message's end
    sse->WriteError(type, message);
  };

  auto hints = OrchHints();  // one read: another request may replace them meanwhile
  if (hints) {
    if (!env->hints) env->hints = protocol::Hints{};
    engine::HintsToProtocol(*hints, *env->hints);
    logx::Printf("[connect] serialized orchestration hints: spot={} turns={} explore={} plan={}",
                 hints->SpotScore, hints->TurnCount, hints->ConsecutiveExploreOnly,
                 hints->Plan != nullptr);
  }
  if (optimize::ModelProfile prof = optimize::LookupProfile(relayModel); prof.MaxContextTokens > 0) {
    const double bpt = prof.BytesPerToken > 0 ? prof.BytesPerToken : 4;
    const auto estimate =
        static_cast<int64_t>(static_cast<double>(payloadBytes) / bpt) + prof.TemplateOverhead;
    if (!env->hints) env->hints = protocol::Hints{};
    env->hints->pressure_tier =
        pressureTier(static_cast<double>(estimate) / static_cast<double>(prof.MaxContextTokens));
    env->hints->context_budget = prof.MaxContextTokens;
  }
  if (timingprofile::Enabled()) {
    if (!env->hints) env->hints = protocol::Hints{};
    env->hints->timing_profile = true;
  }

  // Tool outputs stay here and are fetched through the tunnel, so a request
  // that carries any must not leave before the tunnel is up.
  const std::shared_ptr<relay::TunnelClient>& tunnel = RelayClient->Tunnel;
  bool armed = SessionStore && tunnel && tunnel->IsConnected();
  const int64_t eligible = WouldBeOffloadedBytes(*env, ContentOffloadThresholdBytes);
  if (eligible > 0 && !armed) {
    if (SessionStore && tunnel) {
      if (auto st = tunnel->EnsureOpen(ctx.WithTimeout(relayTimes.tunnelWait)); st) {
        armed = true;
      } else {
        logx::Printf("[connect] tunnel rearm wait failed: {}", st.error().message());
      }
    }
    if (!armed) {
      logx::Printf(
          "[connect] refusing to send envelope: tunnel not armed and request has {} bytes of "
          "offload-eligible tool_output content",
          eligible);
      fail("service_unavailable", "Tunnel reconnecting — please retry in a moment.");
      return;
    }
  }
  if (armed) {
    auto [r, a] = OffloadToolOutputsAndAttachments(&*env, SessionStore.get(), ContentOffloadThresholdBytes);
    if (r.Err) {
      logx::Printf("[connect] content offload failed: {} (sent {} blocks / {} bytes)", r.Err->message(),
                   r.Blocks, r.BytesShifted);
    } else if (r.Blocks > 0) {
      logx::Printf(
          "[connect] offloaded {} tool_output block(s) to session store ({} bytes shifted, {} derived "
          "tier(s) written, {} derived tier write errors)",
          r.Blocks, r.BytesShifted, r.TiersWritten, r.TierWriteErrors);
    }
    sessionAgg().addOffloadedBytes(r.BytesShifted);
    if (a.Err) {
      logx::Printf("[connect] attachment offload failed: {} (sent {} blocks / {} bytes)", a.Err->message(),
                   a.Blocks, a.BytesShifted);
    } else if (a.Blocks > 0) {
      logx::Printf("[connect] offloaded {} attachment block(s) to session store ({} bytes shifted)", a.Blocks,
                   a.BytesShifted);
    }
    sessionAgg().addOffloadedBytes(a.BytesShifted);
  }

  std::string envelope = env->ToJSON();
  const auto envelopeKiB = static_cast<int64_t>(envelope.size() / 1024);
  const auto original = static_cast<int64_t>(req.body.size() / 3);
  const base::Context& relayCtx = answer.relayContext();
  // The post would wait for the tunnel as long as the agent does; a relay
  // that cannot be reached is told within the reach wait instead.
  if (tunnel && !tunnel->IsConnected()) {
    if (auto st = tunnel->EnsureOpen(relayCtx.WithTimeout(relayTimes.relayReach)); !st) {
      logx::Printf("[connect] relay request failed: relay: ensure tunnel open: {}", st.error().message());
      if (answer.writeTimeout()) return;
      if (ctx.Done()) {
        const base::Error gone = ctx.Err();
        auto [type, message] = classifyError(&gone);
        fail(type, message);
      } else {
        fail("api_error", relayUnreachableMessage());
      }
      return;
    }
  }
  auto stream = RelayClient->SendMessage(relayCtx, std::move(envelope), env->request_id, original, 0);
  if (!stream) {
    logx::Printf("[connect] relay request failed: {}", stream.error().message());
    if (answer.writeTimeout()) return;  // the watchdog ended the post
    auto [type, message] = classifyError(&stream.error());
    fail(type, message);
    return;
  }

  const int64_t turnCount = hints ? hints->TurnCount : 0;
  const int64_t explore = hints ? hints->ConsecutiveExploreOnly : 0;
  const int64_t turn = turnCount + 1;
  if (int64_t attempt = detectResubmitAfterCancel(env->session_id, turnCount, explore); attempt > 0) {
    logx::Printf("[turn {} ↻ attempt {}] client resubmitted after cancel", fmtTurnN(turn), attempt);
  }
  logx::Print(formatTurnStart(turn, env->request_id, env->session_id,
                              envelopeKiB));
  pipeRelay(ctx, sse, answer, std::move(*stream), env->request_id, env->session_id, turn, turnCount,
            explore);
}

}  // namespace vornami::connect
