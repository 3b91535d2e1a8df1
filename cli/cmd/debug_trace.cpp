/*
 * Sends one tiny request through the relay and prints a timestamped line for each stage it passes.
 * The stages run in order: relay status, balance, reverse tunnel, sending, then the event stream.
 * The stream is read line by line, lines are gathered into frames, and a blank line hands the
 * finished frame to the event handler, which shares the start time and token counter with the main
 * routine. A failed balance check is reported and skipped, whereas failures of the other stages
 * end the trace.
 */
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/json.h"
#include "cmd/commands.h"
#include "cmd/internal/debug_settings.h"
#include "cmd/internal/relay_lines.h"
#include "connect/relay/relay_client.h"
#include "translate/records.h"
#include "translate/vornami/envelope_translate.h"

namespace vornami::cmd {

namespace {

using Clock = std::chrono::steady_clock;

// One budget for opening the tunnel, sending and reading the stream together. It starts before the
// status check, so time spent there and on the balance also reduces it.
constexpr auto kTraceDeadline = std::chrono::seconds(90);

// Progress state shared by the stages and the event handler. It refers to the command's output
// stream, which must outlive it.
struct traceRun {
  std::ostream& out;
  Clock::time_point start;
  // Counts delta and tool-call events, not tokens as a model's tokenizer would: an event carrying
  // several words adds one.
  int tokens = 0;
  bool first_token = false;

  // Prints the seconds since the start with one decimal and pads the phase to 14 columns, as in
  // "[1.2s] tunnel         Opening reverse tunnel...". The flush makes each line visible at once,
  // so a stalled stage can be recognised by the last line shown.
  void Line(std::string_view phase, std::string_view msg) {
    const double secs = std::chrono::duration<double>(Clock::now() - start).count();
    out << fmt::format("[{:.1f}s] {:<14} {}\n", secs, phase, msg) << std::flush;
  }
};

// Takes one complete frame, with type empty if no event line was seen. It reports and counts but
// does not end the trace: after "error" or "done" the reading loop continues until the stream
// closes or fails.
void handleTraceEvent(traceRun& t, const std::string& type, const std::string& data) {
  if (type == "message_start") {
    t.Line("generating", "Message stream started");
  } else if (type == "text_delta" || type == "content_block_delta" || type == "thinking_delta") {
    ++t.tokens;
    // The first delta alone gets a line, which marks the time to the first output. Later ones just
    // raise the counter.
    if (!t.first_token) {
      t.first_token = true;
      if (type == "thinking_delta") {
        t.Line("thinking", "First thinking token");
      } else {
        t.Line("generating", "First token received");
      }
    }
  } else if (type == "tool_call_start" || type == "tool_call_delta" || type == "tool_call_end") {
    // Tool-call events count without setting first_token, so a text delta that follows them is
    // still announced as the first token.
    ++t.tokens;
  } else if (type == "message_delta") {
    t.Line("generating", fmt::format("Message delta ({} tokens so far)", t.tokens));
  } else if (type == "message_stop") {
    t.Line("complete", "Message complete");
  } else if (type == "done") {
    t.Line("complete", fmt::format("Stream done ({} tokens)", t.tokens));
  } else if (type == "error") {
    // Exceptions are turned off, so unreadable data gives a discarded value that fails the
    // is_object test. If error.type and error.message are not both strings, the raw data is
    // printed instead.
    nlohmann::json doc = nlohmann::json::parse(data, nullptr, false);
    const nlohmann::json* err = nullptr;
    if (doc.is_object() && doc.contains("error") && doc["error"].is_object()) err = &doc["error"];
    if (err != nullptr && err->contains("type") && (*err)["type"].is_string() && err->contains("message") &&
        (*err)["message"].is_string()) {
      t.Line("error", fmt::format("ERROR: {} — {}", (*err)["type"].get<std::string>(),
                                  (*err)["message"].get<std::string>()));
    } else {
      t.Line("error", "ERROR: " + data);
    }
  } else if (type == "ping" || type == "status" || type == "message_end" || type == "content_block_start" ||
             type == "content_block_stop" || type.empty()) {
    // Consumed without a report.
  } else {
    t.Line("event", "Unknown event: " + type);
  }
}

base::Status runDebugTrace(Command& cmd, const Args&) {
  DebugRelaySettings s = resolveDebugRelaySettings(cmd);
  if (s.token.empty()) return base::Fail(kNoRelayTokenText);
  const bool verbose = cmd.GetBool("verbose");
  traceRun t{.out = cmd.Out(), .start = Clock::now()};
  const base::Context deadline = base::Context::Background().WithTimeout(kTraceDeadline);

  t.Line("preflight", fmt::format("Checking relay at {}...", s.relay_url));
  relay::RelayClient client = relay::NewRelayClient(s.relay_url, s.token);
  // A relay that does not answer ends the trace here. Zero online nodes does not, because the
  // request is queued until a node connects.
  auto status = client.GetStatus();
  if (!status) return base::WrapFail("relay unreachable", status.error());
  t.Line("preflight", fmt::format("Relay OK — {} nodes online, model: {}", status->network.online_nodes,
                                  status->network_model));
  if (status->network.online_nodes == 0) {
    t.out << "\nNo compute nodes are online. The request will queue until a node connects.\n" << std::flush;
  }

  t.Line("balance", "Checking balance...");
  if (auto bal = client.GetBalance(); !bal) {
    t.Line("balance", fmt::format("Balance check failed: {} (continuing anyway)", bal.error().message()));
  } else {
    t.Line("balance", fmt::format("Balance: {} tokens (served: {}, consumed: {}, active: {})", bal->balance,
                                  bal->tokens_served, bal->tokens_consumed, bal->active_requests));
  }

  t.Line("tunnel", "Opening reverse tunnel...");
  auto tunnel = openDebugTunnel(s, deadline);
  if (!tunnel) {
    // A failure in the store step is passed on with its own text; the hint about the relay needing
    // a tunnel is added just for the other steps.
    if (tunnel.error().step == DebugTunnelStep::kStore) return base::Fail(tunnel.error().error);
    return base::Fail(base::Error::WithCause(
        fmt::format("open tunnel: {} (the relay requires a reverse tunnel)", tunnel.error().error.message()),
        tunnel.error().error));
  }
  // Must be set before SendMessage, since the relay requires a reverse tunnel for the request.
  client.Tunnel = (*tunnel)->tunnel;
  t.Line("tunnel", fmt::format("Tunnel open (cli_tunnel_id={})", (*tunnel)->tunnel->TunnelID()));

  // Uses the model the relay reports, so the trace exercises what the network serves; the fixed
  // name stands in when the relay reports none.
  const std::string model = status->network_model.empty() ? "qwen3:8b" : status->network_model;
  t.Line("routing", fmt::format("Sending request (model={})...", model));
  translate::AnthropicRequest req{
      .model = model,
      .max_tokens = 32,
      .messages = {{.role = "user", .content = base::json::Raw::Trusted(base::json::Quote("Say exactly: trace-test-ok"))}},
  };
  auto env = translatevornami::TranslateRequest(req, "anonymous");
  if (!env) return base::WrapFail("translate", env.error());
  // Sets the model on the translated envelope as well, so the name sent is the one printed in the
  // routing line whatever the translation put there.
  env->model = model;
  auto stream = client.SendMessage(deadline, env->ToJSON(), "", 0, 0);
  if (!stream) return base::WrapFail("relay request failed", stream.error());

  t.Line("relay", "SSE stream connected, reading events...");
  relayLineReader lines(**stream);
  std::string event_type;
  std::vector<std::string> data_lines;
  while (true) {
    if (deadline.Done()) return base::Fail("timed out during streaming");
    // Next has three outcomes: an error, an empty value at the end of the stream, or a line. The
    // deadline is checked again on an error so that a read cut short by it is reported as a
    // timeout and not as a read error.
    auto line = lines.Next();
    if (!line) {
      if (deadline.Done()) return base::Fail("timed out during streaming");
      return base::WrapFail("stream read error", line.error());
    }
    if (!*line) break;
    const std::string& l = **line;
    if (verbose && !l.empty()) t.out << "  SSE> " << l << "\n" << std::flush;
    // The prefixes, including their space, are 7 and 6 characters long. The lines "event: ping",
    // "data: {}" and a blank one form one frame with type "ping" and data "{}". Lines with other
    // beginnings are ignored.
    if (l.starts_with("event: ")) {
      event_type = l.substr(7);
    } else if (l.starts_with("data: ")) {
      data_lines.push_back(l.substr(6));
    } else if (l.empty()) {
      // A frame without data lines is dropped unreported. Several data lines are joined with line
      // breaks, as server-sent events prescribe.
      if (!data_lines.empty()) {
        std::string joined;
        for (size_t i = 0; i < data_lines.size(); ++i) joined += (i ? "\n" : "") + data_lines[i];
        handleTraceEvent(t, event_type, joined);
      }
      // Cleared after each blank line, so a frame that names no event does not inherit the type of
      // the one before.
      event_type.clear();
      data_lines.clear();
    }
  }
  (*stream)->Close();
  t.Line("complete", fmt::format("Stream ended ({} tokens)", t.tokens));
  return {};
}

}  // namespace

// Expects the debug command to exist on root already, because Child's result is dereferenced.
void AddDebugTraceCommand(Command& root) {
  Command& c = root.Child("debug")->AddCommand({
      .use = "trace",
      .short_help = "Send a test request and trace its lifecycle through the network",
      .long_help = "Sends a minimal test request to the relay and reports step-by-step progress.\n"
                   "Useful for diagnosing why requests fail silently.\n"
                   "The SSE events are displayed as they arrive for debugging.",
      .run = runDebugTrace,
  });
  c.Flags().String("relay-url", "", "Relay URL (default: from config)");
  c.Flags().String("token", "", "Authentication token (default: from config)");
  c.Flags().Bool("verbose", false, "Show raw SSE frames").Short('v');
}

}  // namespace vornami::cmd
