// `vornami chat`: one request per typed line, answered over the network,
// with the reverse tunnel open so serving nodes can fetch offloaded content.
#include <signal.h>
#include <unistd.h>

#include <iostream>
#include <memory>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "base/json.h"
#include "base/signals.h"
#include "chat/chat.h"
#include "cmd/commands.h"
#include "cmd/root.h"
#include "config/config.h"
#include "connect/content_server.h"
#include "connect/relay/relay_client.h"
#include "connect/relay/tunnel.h"
#include "session/session.h"
#include "translate/vornami/envelope_translate.h"

namespace vornami::cmd {

namespace {

using namespace std::chrono_literals;

// Used when neither the flag nor the relay's status names a model.
constexpr std::string_view kChatFallbackModel = "qwen3:8b";

// The cancel action of the turn in progress: written by the main task as a
// turn starts, run by the signal task.
class TurnCancelSlot {
 public:
  // Waits while Fire is running an action, so once Set returns the previous action is neither
  // running nor able to start.
  void Set(std::function<void()> cancel) {
    std::lock_guard<std::mutex> lock(mu_);
    cancel_ = std::move(cancel);
  }
  // Runs the action with the lock held; an action that called Set or Fire on the same slot would
  // therefore deadlock.
  void Fire() {
    std::lock_guard<std::mutex> lock(mu_);
    if (cancel_) cancel_();
  }

 private:
  std::mutex mu_;  // guards cancel_
  // Does nothing until a turn begins, so an interrupt at the prompt has no turn to cancel.
  std::function<void()> cancel_ = [] {};
};

// Sends one line as a complete request with a single user message; earlier lines are not included.
// The reply is copied to `out` as it is read, and cancelling ctx is how a turn is cut short.
base::Status chatDispatch(const base::Context& ctx, const relay::RelayClient& client, const std::string& model,
                          int64_t max_tokens, const std::string& line, std::ostream& out) {
  translate::AnthropicRequest req;
  req.model = model;
  req.max_tokens = max_tokens;
  // The content field takes raw JSON, so the typed line must first become a quoted and escaped
  // JSON string.
  req.messages.push_back({.role = "user", .content = base::json::Raw::Trusted(base::json::Quote(line))});
  auto env = translatevornami::TranslateRequest(req, "anonymous");
  if (!env) return base::WrapFail("prepare request", env.error());
  // Set again after the translation, so the envelope names the chosen model whatever the
  // translator put there.
  env->model = model;
  auto stream = client.SendMessage(ctx, env->ToJSON(), "", 0, 0);
  if (!stream) return base::Fail(stream.error());
  relay::RelayStream& body = **stream;
  // `body` refers into `stream`, which must stay alive until the read loop is over. Close follows
  // on success and failure alike.
  base::Status st = chat::StreamResponse(ctx, [&body] { return body.Read(); }, out);
  body.Close();
  return st;
}

// Keeps the session store, tunnel and content server together for the length of the chat; runChat
// closes the tunnel through it.
struct chatTunnel {
  std::shared_ptr<session::Store> store;
  std::shared_ptr<relay::TunnelClient> tunnel;
  std::shared_ptr<connect::ContentServer> content;
};

// Builds the store, tunnel and content server, opens the tunnel and only then attaches it to the
// client. On failure the client is left without a tunnel. The client comes by reference because
// later turns must send through the same object.
base::Result<chatTunnel> armChatTunnel(const base::Context& ctx, relay::RelayClient& client,
                                       const std::string& relay_url, const std::string& token,
                                       const std::string& user_id) {
  auto store = session::Store::New("");
  if (!store) return base::WrapFail("session store", store.error());
  chatTunnel t;
  t.store = std::shared_ptr<session::Store>(std::move(*store));
  t.tunnel = relay::TunnelClient::New(relay_url, token, user_id,
                                      relay::TunnelConfig{.IdleTimeout = 600s,
                                                          .ReconnectMinWait = 250ms,
                                                          .ReconnectMaxWait = 30s});
  t.content = connect::NewContentServer(t.store, t.tunnel, t.store);
  // The handler is installed before the tunnel opens, so that the first frame to arrive already
  // finds it. Its shared pointer keeps the content server alive for as long as the handler exists.
  t.tunnel->SetHandler([server = t.content](const base::Context& c, const protocol::TunnelFrame& f) {
    return server->HandleTunnelFrame(c, f);
  });
  // The ten-second limit belongs to the opening call only; the session's own context has no
  // deadline.
  if (auto open = t.tunnel->EnsureOpen(ctx.WithTimeout(10s)); !open) {
    t.tunnel->Close();
    return base::WrapFail("open reverse tunnel", open.error());
  }
  client.Tunnel = t.tunnel;
  return t;
}

// Runs the prompt loop on the calling thread while a second thread waits for signals. The two meet
// only in the slot: a turn puts its cancel action there, and a signal runs whatever action is
// present.
base::Status runChatLoop(const base::Context& ctx, const std::string& banner, const chat::Dispatch& dispatch) {
  base::SignalSubscription signals({SIGINT, SIGTERM});
  auto slot = std::make_shared<TurnCancelSlot>();
  std::thread signal_task([&signals, slot] {
    while (signals.Next()) slot->Fire();
  });
  // Ignores the context handed in by the loop and derives a fresh one from the session's, so
  // cancelling one turn leaves the session and later turns untouched.
  chat::Dispatch per_turn = [&ctx, slot, &dispatch](const base::Context&, const std::string& line,
                                                    std::ostream& out) {
    base::Context turn = ctx.WithCancel();
    slot->Set([turn] { turn.Cancel(); });
    base::Status st = dispatch(turn, line, out);
    slot->Set([] {});  // a late interrupt must not reach the next turn
    turn.Cancel();
    return st;
  };
  chat::FdInputBuf stdin_buf(STDIN_FILENO);
  std::istream in(&stdin_buf);
  base::Status st = chat::Run(ctx, in, std::cout, banner, "", per_turn);
  // Stop must come before join: it ends the wait in Next, which lets the thread leave its loop.
  // The thread uses `signals` by reference, so it has to be finished before this function returns.
  signals.Stop();
  signal_task.join();
  return st;
}

// A config that fails to load is no error here; defaults stand in for it. The relay URL and token
// each come from the flag, then the config, then the built-in default. An explicitly blank
// --relay-url is kept as given, whereas a blank token still falls through to the default.
base::Status runChat(Command& cmd) {
  auto loaded = config::Load();
  config::Config cfg = loaded ? *loaded : config::DefaultConfig();
  const bool have_config = loaded.has_value();
  std::string relay_url = cmd.GetString("relay-url");
  if (!cmd.Changed("relay-url")) {
    relay_url = have_config && !cfg.RelayURL.empty() ? cfg.RelayURL : config::DefaultRelayURL();
  }
  std::string token = cmd.GetString("token");
  if (!cmd.Changed("token") && have_config && !cfg.RelayToken.empty()) token = cfg.RelayToken;
  if (token.empty()) token = config::DefaultToken();
  if (token.empty()) return base::Fail("no relay token available — run `vornami login` or set relay_token in config");
  const std::string user_id = have_config ? cfg.UserID : "";

  relay::RelayClient client = relay::NewRelayClient(relay_url, token);
  std::string model = cmd.GetString("model");
  // The relay is asked only when no model was given, and a failed status request quietly leads to
  // the fallback model.
  if (model.empty()) {
    auto status = client.GetStatus();
    model = status && !status->network_model.empty() ? status->network_model : std::string(kChatFallbackModel);
  }
  const int64_t max_tokens = cmd.GetInt64("max-tokens");

  base::Context ctx = base::Context::Background().WithCancel();
  auto tunnel = armChatTunnel(ctx, client, relay_url, token, user_id);
  if (!tunnel) {
    ctx.Cancel();
    return base::WrapFail("could not connect to the network", tunnel.error());
  }
  const std::string banner =
      fmt::format("Connected to {} (model: {}). Type a message, or /quit to exit.", relay_url, model);
  // Captures by reference are fine because runChatLoop does not return until the last turn is
  // over.
  base::Status st = runChatLoop(ctx, banner, [&](const base::Context& turn, const std::string& line, std::ostream& out) {
    return chatDispatch(turn, client, model, max_tokens, line, out);
  });
  tunnel->tunnel->Close();
  ctx.Cancel();
  return st;
}

}  // namespace

void AddChatCommand(Command& root) {
  Command& chat = root.AddCommand({
      .use = "chat",
      .short_help = "Chat with the network — a minimal REPL for trying Vornami",
      .long_help =
          "Start an interactive chat session against the Vornami network.\n\nType a line, press Enter, and "
          "the response streams back token-by-token. Each\nturn is an independent request (no conversation "
          "history in this version).\n\n  Ctrl-D, /quit or /exit   leave the session\n  Ctrl-C                 "
          "  abort the current response and return to the prompt\n\nRouting: chat requests travel the standard "
          "/v1/messages path and are served by\nthe network today. The dedicated low-latency chat lane "
          "(helpers-only) is a\nfollow-up; until it ships, responses come from worker-class nodes.",
      .run = [](Command& cmd, const Args&) { return runChat(cmd); },
  });
  // The blank defaults leave the real choice to runChat, which uses Changed to tell a flag that
  // was given from one that was not.
  chat.Flags().String("relay-url", "", "Relay URL (default: from config)");
  chat.Flags().String("token", "", "Authentication token (default: from config)");
  chat.Flags().String("model", "", "Network model to use (default: relay's network model)");
  chat.Flags().Int("max-tokens", 1024, "Maximum tokens per response");
}

}  // namespace vornami::cmd
