// Doubles for the tests and benchmarks of a task's answer: a node link that
// records every frame, the relay's view of those frames as a Messages-API
// stream, and a bridge that carries content requests down a real requester
// tunnel (the fake relay's /ws/cli) to a real content server and back.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "connect/content_server.h"
#include "connect/relay/tunnel.h"
#include "protocol/envelope.h"
#include "protocol/frames.h"
#include "serve/content.h"
#include "serve/task.h"
#include "session/session.h"
#include "testutil/relay/fake_relay.h"
#include "testutil/temp_dir.h"
#include "translate/vornami/frame_translator.h"

namespace vornami::serve::testing {

using namespace std::chrono_literals;

// Records every message; sends fail once `fail_after` messages went out.
class RecordingLink final : public NodeLink {
 public:
  base::Status sendJSON(const std::string& line) override {
    std::lock_guard lock(mu_);
    if (fail_after && lines_.size() >= *fail_after) return base::Fail("ws: connection closed");
    lines_.push_back(line);
    return {};
  }
  std::string NodeID() const override { return "node-7"; }
  std::string AssignedModel() const override { return assigned_model; }
  std::string AssignedRole() const override { return assigned_role; }
  std::string OllamaURL() const override { return ollama_url; }
  std::vector<ModelBenchmarkEntry> ModelBenchmarks() const override { return benchmarks; }
  void addServedTokens(int64_t n) override { served_tokens += n; }
  void setLastServedTPS(double tps) override { last_tps = tps; }

  std::vector<std::string> Lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  // The frames of every "frame" message, in order.
  std::vector<protocol::StreamingFrame> Frames() const {
    std::vector<protocol::StreamingFrame> out;
    for (const auto& line : Lines()) {
      auto obj = base::json::ScanObject(line);
      if (!obj || !obj->contains("frame")) continue;
      auto f = protocol::StreamingFrame::FromJSON(obj->at("frame").text());
      if (f) out.push_back(std::move(*f));
    }
    return out;
  }
  void FailAfter(size_t n) {
    std::lock_guard lock(mu_);
    fail_after = n;
  }

  std::string assigned_model = "qwen3:8b";
  std::string assigned_role;
  std::string ollama_url;
  std::vector<ModelBenchmarkEntry> benchmarks;
  std::atomic<int64_t> served_tokens{0};
  std::atomic<double> last_tps{0};

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
  std::optional<size_t> fail_after;
};

// The relay's translation of a task's frames (keep-alives and progress
// frames of sequence 0 left out, as a reader that shows them would),
// formatted as the agent receives it.
inline std::string RelayStream(const std::vector<protocol::StreamingFrame>& frames, bool keep_progress = false) {
  translatevornami::FrameTranslator tr;
  tr.SetModel("qwen3:8b");
  std::string out;
  for (const auto& f : frames) {
    if (f.frame_type == protocol::kFrameStatus || f.frame_type == protocol::kFrameRetryStatus) continue;
    if (f.sequence == 0 && !keep_progress) continue;
    auto events = tr.TranslateFrame(f);
    if (!events) return "translate error: " + events.error().message();
    for (const auto& ev : *events) out += ev.FormatSSE();
  }
  return out;
}

// A node's content requests travel down the requester's tunnel: the fake
// relay's /ws/cli peer carries them to a real tunnel client and content
// server over a session store, and the answers back to the node's client.
class TunnelBridge final : public FrameSender {
 public:
  static constexpr const char* kSession = "sess_0123456789abcdef";
  static constexpr const char* kRequest = "req_bridge";
  static constexpr const char* kBearer = "bearer-node-task";

  TunnelBridge() {
    auto s = session::Store::New((dir_ / "sessions").string());
    store_ = std::shared_ptr<session::Store>(std::move(*s));
    tunnel_ = relay::TunnelClient::New(relay_.url(), "user-token", "", {.TestCAPEM = relay_.ca_pem()});
    auto server = connect::NewContentServer(store_, tunnel_, store_);
    tunnel_->SetHandler([server](const base::Context& ctx, const protocol::TunnelFrame& f) {
      return server->HandleTunnelFrame(ctx, f);
    });
    (void)tunnel_->EnsureOpen(base::Context::Background().WithTimeout(5s));
    peer_ = relay_.WaitPeer("/ws/cli", 0, 5s);
    if (peer_) peer_->WaitHandshake(5s);
    protocol::TunnelBindingAnnounce a{
        .bearer_token = kBearer,
        .session_id = kSession,
        .request_id = kRequest,
        .worker_id = "node-7",
        .expires_at_unix_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                  (std::chrono::system_clock::now() + std::chrono::minutes(5)).time_since_epoch())
                                  .count()};
    if (peer_) peer_->Send(testutil::TunnelFrameJSON(protocol::kTunnelBindingAnnounce, kBearer, 1, a.ToJSON()));
    pump_ = std::thread([this] { Pump(); });
  }
  ~TunnelBridge() override {
    stop_ = true;
    pump_.join();
    tunnel_->Close();
    relay_.Stop();
  }

  bool ready() const { return peer_ != nullptr; }

  // Stores tool outputs with the content server's offload and returns the
  // envelope whose tool outputs now hold only their references.
  protocol::RequestEnvelope Offload(const std::vector<std::string>& outputs) {
    protocol::RequestEnvelope env;
    env.session_id = kSession;
    env.request_id = kRequest;
    for (size_t i = 0; i < outputs.size(); ++i) {
      protocol::Exchange ex;
      protocol::Message m{.role = "tool_output",
                          .content = {protocol::ContentBlock{.type = "text", .text = outputs[i]}},
                          .invocation_id = "toolu_" + std::to_string(i),
                          .tool_name = "Read"};
      ex.messages.push_back(std::move(m));
      env.exchanges.push_back(std::move(ex));
    }
    (void)connect::OffloadLargeToolOutputs(&env, store_.get(), 0);
    return env;
  }

  std::shared_ptr<WorkerTunnelClient> NewClient() {
    auto c = std::make_shared<WorkerTunnelClient>(shared_self(), kBearer, kSession, kRequest);
    std::lock_guard lock(mu_);
    client_ = c;
    return c;
  }

  base::Status SendTunnelFrame(const protocol::TunnelFrame& frame) override {
    ++sent;
    if (!peer_ || !peer_->Send(frame.ToJSON())) return base::Fail("relay link gone");
    return {};
  }

  std::atomic<int64_t> sent{0};

 private:
  // The bridge lives as long as the test; the client only borrows it.
  std::shared_ptr<FrameSender> shared_self() {
    return std::shared_ptr<FrameSender>(std::shared_ptr<FrameSender>{}, this);
  }
  void Pump() {
    while (!stop_) {
      if (!peer_) return;
      auto msg = peer_->Next(20ms);
      if (!msg) continue;
      auto frame = protocol::TunnelFrame::FromJSON(*msg);
      if (!frame || frame->frame_type != protocol::kTunnelContentResponse) continue;
      auto resp = protocol::ContentResponse::FromJSON(frame->payload.text());
      if (!resp) continue;
      std::shared_ptr<WorkerTunnelClient> c;
      {
        std::lock_guard lock(mu_);
        c = client_;
      }
      if (c) c->DeliverResponse(frame->sequence, std::move(*resp));
    }
  }

  testutil::TempDir dir_{"serve-bridge"};
  testutil::FakeRelay relay_;
  std::shared_ptr<session::Store> store_;
  std::shared_ptr<relay::TunnelClient> tunnel_;
  std::shared_ptr<testutil::RelayPeer> peer_;
  std::mutex mu_;
  std::shared_ptr<WorkerTunnelClient> client_;
  std::atomic<bool> stop_{false};
  std::thread pump_;
};

}  // namespace vornami::serve::testing
