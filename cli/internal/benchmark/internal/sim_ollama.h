// Tests only: a fake Ollama that plays one model whose speed and memory
// depend on the num_ctx it is loaded at, scripted per measured request.
// Built on testutil::FakeOllama; includes httplib and nlohmann.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "testutil/fake_ollama.h"

namespace vornami::benchmark::testing {

// How one measured request at a num_ctx goes.
struct Rung {
  enum Kind {
    kOk,
    kOutOfMemory,   // 500 "out of memory" before any token
    kStallPrefill,  // headers, then nothing until the client gives up
    kStallDecode,   // one token, then nothing
    kNoDone,        // tokens, then the stream ends without a done object
    kEmptyThenDone, // only empty responses, then done
  } kind = kOk;
  double prompt_tps = 2000;
  double gen_tps = 40;
  int64_t vram_mb = 0;     // what /api/ps reports while loaded at this num_ctx
  int64_t offload_mb = 0;
};

// Threads: the fake's server threads call the handlers while the test
// thread sets the behaviour; mu guards everything below it.
class SimOllama {
 public:
  using Script = std::function<Rung(int64_t num_ctx, int64_t num_gpu)>;

  explicit SimOllama(std::string model, Script script) : model_(std::move(model)), script_(std::move(script)) {
    testutil::FakeModel m{.name = model_, .family = "qwen3", .parameter_size = "8.2B",
                          .quantization_level = "Q4_K_M"};
    m.model_info = {{"general.architecture", "qwen3"},
                    {"qwen3.block_count", 36},
                    {"qwen3.attention.head_count", 32},
                    {"qwen3.attention.head_count_kv", 8},
                    {"qwen3.attention.key_length", 128},
                    {"qwen3.attention.value_length", 128}};
    fake.AddModel(m);
    fake.On("/api/generate").Always(testutil::FakeReply::From([this](const testutil::RecordedRequest& r) {
      return Generate(r);
    }));
    fake.On("/api/ps").Always(testutil::FakeReply::From([this](const testutil::RecordedRequest&) {
      return Ps();
    }));
  }

  std::string url() const { return fake.url(); }

  struct Call {
    int64_t num_ctx = 0;
    int64_t num_gpu = 0;
    bool stream = false;  // false: a warm-up
    bool has_context = false;
    size_t prompt_bytes = 0;
  };
  std::vector<Call> Calls() const {
    std::lock_guard lock(mu);
    return calls;
  }
  // num_ctx of every streamed request, in order.
  std::vector<int64_t> Measured() const {
    std::vector<int64_t> out;
    for (const auto& c : Calls()) {
      if (c.stream) out.push_back(c.num_ctx);
    }
    return out;
  }
  // Models that stay loaded beside the one under test.
  void AddOther(std::string name, int64_t vram_mb) {
    std::lock_guard lock(mu);
    others[std::move(name)] = vram_mb;
  }
  std::vector<std::string> Unloaded() const {
    std::lock_guard lock(mu);
    return unloaded;
  }
  // When set, answers every streamed request in place of the script: the
  // request's number among the streamed ones (from 0) and its num_ctx.
  void SetStreamScript(std::function<Rung(int index, int64_t num_ctx)> s) {
    std::lock_guard lock(mu);
    stream_script_ = std::move(s);
  }

  testutil::FakeOllama fake;
  mutable std::mutex mu;
  std::vector<Call> calls;
  std::vector<std::string> unloaded;
  std::map<std::string, int64_t> others;
  int64_t loaded_ctx = 0;
  int64_t loaded_gpu = 0;
  int64_t continued_tokens = 0;

 private:
  static std::string DoneLine(const Rung& r, int64_t prompt_tokens, const std::vector<int64_t>& ctx) {
    // Durations from the speeds: 64 tokens generated.
    const int64_t eval = 64;
    auto ns = [](double count, double tps) { return tps > 0 ? static_cast<int64_t>(count / tps * 1e9) : 0; };
    nlohmann::json done = {{"response", ""},
                           {"done", true},
                           {"prompt_eval_count", prompt_tokens},
                           {"prompt_eval_duration", ns(static_cast<double>(prompt_tokens), r.prompt_tps)},
                           {"eval_count", eval},
                           {"eval_duration", ns(eval, r.gen_tps)}};
    if (!ctx.empty()) done["context"] = ctx;
    return done.dump();
  }

  testutil::FakeReply Generate(const testutil::RecordedRequest& req) {
    auto body = nlohmann::json::parse(req.body, nullptr, false);
    std::string name = body.value("model", "");
    if (body.contains("keep_alive")) {
      std::lock_guard lock(mu);
      unloaded.push_back(name);
      if (name == model_) loaded_ctx = 0;
      others.erase(name);
      return testutil::FakeReply::Json(R"({"model":")" + name + R"(","done":true,"done_reason":"unload"})");
    }
    auto opts = body.value("options", nlohmann::json::object());
    int64_t num_ctx = opts.value("num_ctx", int64_t{0});
    int64_t num_gpu = opts.value("num_gpu", int64_t{0});
    int64_t prompt_tokens = static_cast<int64_t>(body.value("prompt", std::string()).size() / 4);
    Rung rung;
    {
      std::lock_guard lock(mu);
      rung = script_(num_ctx, num_gpu);
      bool stream = body.value("stream", false);
      if (stream && stream_script_) rung = stream_script_(streamed_++, num_ctx);
      calls.push_back({.num_ctx = num_ctx, .num_gpu = num_gpu, .stream = stream,
                       .has_context = body.contains("context"),
                       .prompt_bytes = body.value("prompt", std::string()).size()});
      if (rung.kind == Rung::kOutOfMemory) {
        loaded_ctx = 0;
        return testutil::FakeReply::Error(500, "llama runner process has terminated: cudaMalloc failed: out of memory");
      }
      loaded_ctx = num_ctx;
      loaded_gpu = num_gpu;
      if (!stream) return testutil::FakeReply::Json(R"({"response":"ok","done":true})");
    }
    std::vector<int64_t> ctx;
    if (body.contains("context")) {
      ctx = body["context"].get<std::vector<int64_t>>();
    }
    for (int64_t i = 0; i < prompt_tokens + 64; i += 997) ctx.push_back(i);
    auto chunk = [&](std::string text) {
      return nlohmann::json{{"model", model_}, {"response", std::move(text)}, {"done", false}}.dump();
    };
    switch (rung.kind) {
      case Rung::kOutOfMemory:  // answered above
      case Rung::kStallPrefill:
        return testutil::FakeReply::Stream().Stall();
      case Rung::kStallDecode:
        return testutil::FakeReply::Stream().Line(chunk("Hel")).Stall();
      case Rung::kNoDone:
        return testutil::FakeReply::Stream().Line(chunk("Hel")).Line(chunk("lo"));
      case Rung::kEmptyThenDone:
        return testutil::FakeReply::Stream().Line(chunk("")).Line(chunk("")).Line(DoneLine(rung, prompt_tokens, ctx));
      case Rung::kOk:
        break;
    }
    return testutil::FakeReply::Stream().Line(chunk("Hel")).Line(chunk("lo")).Line(DoneLine(rung, prompt_tokens, ctx));
  }

  testutil::FakeReply Ps() {
    std::lock_guard lock(mu);
    nlohmann::json models = nlohmann::json::array();
    for (const auto& [name, mb] : others) {
      models.push_back({{"name", name}, {"model", name}, {"size", mb << 20}, {"size_vram", mb << 20}});
    }
    if (loaded_ctx > 0) {
      Rung r = script_(loaded_ctx, loaded_gpu);
      models.push_back({{"name", model_},
                        {"model", model_},
                        {"size", (r.vram_mb + r.offload_mb) << 20},
                        {"size_vram", r.vram_mb << 20}});
    }
    return testutil::FakeReply::Json(nlohmann::json{{"models", models}}.dump());
  }

  std::string model_;
  Script script_;
  std::function<Rung(int, int64_t)> stream_script_;
  int streamed_ = 0;
};

}  // namespace vornami::benchmark::testing
