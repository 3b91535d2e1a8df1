#include "testutil/agent_request.h"

#include <fmt/format.h>

#include "base/json.h"

namespace vornami::testutil {
namespace {

using base::json::Writer;

const char* kTools[] = {"Bash", "Read", "Write", "Edit", "Glob", "Grep", "Task", "TodoWrite",
                        "WebFetch", "WebSearch", "NotebookEdit", "MultiEdit", "LS",
                        "ExitPlanMode", "BashOutput", "KillShell"};

std::string CodeLine(size_t i) {
  switch (i % 6) {
    case 0: return fmt::format("func handler{}(w http.ResponseWriter, r *http.Request) {{", i);
    case 1: return "\tif err := json.NewDecoder(r.Body).Decode(&req); err != nil {";
    case 2: return "\t\thttp.Error(w, \"bad request: <\" + err.Error() + \">\", 400)";
    case 3: return "\t\treturn // caller logs & retries";
    case 4: return "\t}";
    default: return fmt::format("\tlog.Printf(\"[proxy] request %d took %s\", {}, time.Since(start))", i);
  }
}

void WriteTool(Writer& w, const char* name, size_t i) {
  w.BeginObject()
      .Field("name", name)
      .Field("description",
             fmt::format("{} tool. Use it when the task needs it; prefer specialised tools over "
                         "shell commands. Usage notes:\n- Paths must be absolute.\n- Output over "
                         "30000 characters is truncated.\n- Never use it for interactive input. "
                         "(variant {})",
                         name, i));
  w.Key("input_schema").BeginObject().Field("type", "object").Key("properties").BeginObject();
  w.Key("file_path").BeginObject().Field("type", "string").Field("description", "The absolute path").EndObject();
  w.Key("command").BeginObject().Field("type", "string").Field("description", "The command to run").EndObject();
  w.Key("timeout").BeginObject().Field("type", "number").Field("description", "Optional timeout in ms (max 600000)").EndObject();
  w.Key("limit").BeginObject().Field("type", "integer").Field("minimum", 1).EndObject();
  w.EndObject();
  w.Key("required").BeginArray().String("file_path").EndArray();
  w.Field("additionalProperties", false).Field("$schema", "http://json-schema.org/draft-07/schema#");
  w.EndObject().EndObject();
}

}  // namespace

std::string AgentRequest(size_t target_bytes, const std::string& model) {
  Writer w(target_bytes + 16384);
  w.BeginObject().Field("model", model).Field("max_tokens", 32000).Field("stream", true);
  w.Key("system").BeginArray();
  w.BeginObject().Field("type", "text").Field("text", "x-anthropic-billing-header: cc_version=1.0; cc_entrypoint=cli").EndObject();
  std::string sys = "You are an interactive CLI tool that helps users with software engineering tasks. ";
  for (int i = 0; i < 60; ++i) {
    sys += fmt::format("Rule {}: keep answers short, use the tools & follow <conventions>; never guess URLs. ", i);
  }
  w.BeginObject().Field("type", "text").Field("text", sys);
  w.Key("cache_control").BeginObject().Field("type", "ephemeral").EndObject().EndObject();
  w.EndArray();
  w.Key("tools").BeginArray();
  for (size_t i = 0; i < std::size(kTools); ++i) WriteTool(w, kTools[i], i);
  w.EndArray();
  w.Key("metadata").BeginObject().Field("user_id", "user_abc_account_def_session_0123").EndObject();
  w.Key("messages").BeginArray();
  w.BeginObject().Field("role", "user").Key("content").BeginArray();
  w.BeginObject().Field("type", "text").Field("text", "<system-reminder>\nAs you answer, use the context below.\n# claudeMd\nBuild with make.\n</system-reminder>").EndObject();
  w.BeginObject().Field("type", "text").Field("text", "Fix the flaky retry in the proxy and add a test.").EndObject();
  w.EndArray().EndObject();

  for (size_t turn = 0; w.str().size() < target_bytes; ++turn) {
    std::string id = fmt::format("toolu_{:024x}", turn * 7919 + 17);
    const char* tool = kTools[turn % 3 == 0 ? 0 : (turn % 3 == 1 ? 1 : 5)];
    w.BeginObject().Field("role", "assistant").Key("content").BeginArray();
    if (turn % 4 == 0) {
      w.BeginObject().Field("type", "thinking")
          .Field("thinking", fmt::format("I should look at part {} of the handler before editing.", turn))
          .Field("signature", "EqQBCkYIBxgCKkDx3k1s0fakesig")
          .EndObject();
    }
    w.BeginObject().Field("type", "text").Field("text", fmt::format("Let me check step {}.", turn)).EndObject();
    w.BeginObject().Field("type", "tool_use").Field("id", id).Field("name", tool).Key("input").BeginObject();
    if (tool[0] == 'B') w.Field("command", fmt::format("go test ./internal/proxy/... -run TestRetry{}", turn));
    else w.Field("file_path", fmt::format("/home/dev/src/vornami/internal/proxy/file_{}.go", turn));
    w.EndObject().EndObject();
    w.EndArray().EndObject();

    std::string result;
    size_t lines = 40 + (turn % 5) * 30;
    for (size_t i = 0; i < lines; ++i) result += fmt::format("{:6d}\t{}\n", i + 1, CodeLine(i + turn));
    w.BeginObject().Field("role", "user").Key("content").BeginArray();
    w.BeginObject().Field("type", "tool_result").Field("tool_use_id", id).Field("content", result);
    if (turn % 9 == 5) w.Field("is_error", true);
    w.EndObject();
    if (turn % 6 == 3) {
      w.BeginObject().Field("type", "text").Field("text", "<system-reminder>\nThe TodoWrite tool hasn't been used recently.\n</system-reminder>").EndObject();
    }
    w.EndArray().EndObject();
  }
  w.BeginObject().Field("role", "user").Field("content", "Now run the tests again.").EndObject();
  w.EndArray();
  w.Key("temperature").Double(1);
  w.EndObject();
  return w.Take();
}

}  // namespace vornami::testutil
