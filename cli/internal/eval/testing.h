// A fixture of the evaluations' tests, shared by the package's tests and the
// `eval` command's.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "base/json.h"
#include "capture/capture.h"
#include "eval/engine.h"

namespace vornami::eval {

// A session the proxy's request capture recorded under HOME: the agent's
// requests as the conversation grows, with tool calls and their results.
// Four turns; the third carries only a tool result, so three replay. Returns
// the session file's path.
inline std::filesystem::path RecordSampleSession() {
  capture::Recorder recorder;
  const std::string system =
      R"([{"type":"text","text":"You are the agent."},{"type":"text","text":"Be brief."}])";
  const std::string tools =
      R"([{"name":"Read","description":"Reads a file","input_schema":{"type":"object","properties":{"file_path":{"type":"string"}}}},)"
      R"({"name":"Edit","description":"Edits a file","input_schema":{"type":"object"}}])";
  const std::vector<std::string> messages = {
      R"([{"role":"user","content":"Fix the crash in main.go"}])",
      R"([{"role":"user","content":"Fix the crash in main.go"},)"
      R"({"role":"assistant","content":[{"type":"text","text":"Let me read it."},{"type":"tool_use","id":"t1","name":"Read","input":{"file_path":"main.go"}}]},)"
      R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"t1","content":"package main"}]}])",
      // Only a tool result since the last turn: nothing to replay.
      R"([{"role":"user","content":[{"type":"tool_result","tool_use_id":"t2","content":"ok"}]}])",
      R"([{"role":"user","content":"Fix the crash in main.go"},)"
      R"({"role":"assistant","content":[{"type":"tool_use","id":"t3","name":"Edit","input":{}}]},)"
      R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"t3","content":"done"},{"type":"text","text":"Now add a test."}]}])",
  };
  for (const auto& m : messages) {
    auto body = base::json::ScanObject(R"({"model":"claude","system":)" + system + R"(,"tools":)" + tools +
                                       R"(,"messages":)" + m + "}");
    recorder.AppendTurn(body.value(), "qwen3:8b", nullptr);
  }
  return FindLatestCapture() / "session.json";
}

}  // namespace vornami::eval
