#include "optimize/profiles.h"

#include <cctype>
#include <charconv>
#include <cstdlib>

#include "base/text.h"
#include "optimize/config.h"

namespace vornami::optimize {

namespace {

constexpr std::string_view kI1 =
    "When you need to use a tool, respond with a tool call. Do not describe what you would do — "
    "actually call the tool. You can call multiple tools in parallel when they are independent.";

constexpr std::string_view kI2 = "Use tools by making tool calls. Be concise.";

constexpr std::string_view kI3 =
    "TOOL RULES:\n"
    "1. Use the dedicated tools instead of shell commands: Read to read files, Grep to search "
    "file contents, Glob to find files. Use Bash only to run programs, git and build tools.\n"
    "2. Act instead of describing: make the tool call rather than saying what you would do. When "
    "you need clarification, call AskUserQuestion. In plan mode, explore with read-only tools, "
    "then present the plan.";

constexpr std::string_view kI4 =
    "AVAILABLE TOOLS — call using exactly this format:\n"
    "Read(file_path=\"src/main.go\")\n"
    "Glob(pattern=\"**/*.ts\")\n"
    "Grep(pattern=\"func main\", path=\"src\")\n"
    "Bash(command=\"go test ./...\")\n"
    "Edit(file_path=\"src/main.go\", old_string=\"old text\", new_string=\"new text\")\n"
    "Write(file_path=\"notes.md\", content=\"file content\")\n"
    "WebSearch(query=\"latest release of the library\")\n"
    "WebFetch(url=\"https://example.com/docs\", prompt=\"what to extract\")\n"
    "\n"
    "RULES:\n"
    "1. Call tools directly. Do not wrap calls in code blocks and do not describe them.\n"
    "2. Prefer Read, Glob and Grep over Bash for working with files.\n"
    "3. Start every task by reading the relevant files.\n"
    "4. For questions about versions or releases, call WebSearch first.\n"
    "5. When a call fails, try a different approach instead of repeating the same arguments.";

// The tool-call format block that two instruction sets open with.
#define VN_TOOL_FORMAT_BLOCK \
  "AVAILABLE TOOLS — call using exactly this format:\n" \
  "Read(file_path=\"src/main.go\")\n" \
  "Read(file_path=\"src/main.go\", offset=100, limit=200)\n" \
  "Glob(pattern=\"**/*.ts\")\n" \
  "Glob(pattern=\"*.md\", path=\"docs\")\n" \
  "Grep(pattern=\"func main\")\n" \
  "Grep(pattern=\"TODO\", path=\"src\", glob=\"*.go\")\n" \
  "Bash(command=\"go test ./...\")\n" \
  "Edit(file_path=\"src/main.go\", old_string=\"old text\", new_string=\"new text\")\n" \
  "Write(file_path=\"notes.md\", content=\"file content\")\n" \
  "Agent(description=\"short task name\", prompt=\"what the subagent should do\")\n" \
  "ToolSearch(query=\"tool you need\")\n" \
  "AskUserQuestion(question=\"Which file did you mean?\", options=[\"a.go\", \"b.go\"])\n" \
  "WebSearch(query=\"latest release of the library\")\n" \
  "WebFetch(url=\"https://example.com/docs\", prompt=\"what to extract\")\n" \
  "\n"

constexpr std::string_view kI5 =
    VN_TOOL_FORMAT_BLOCK
    "RULES:\n"
    "1. File paths are relative to the \"Primary working directory\" given in the system prompt.\n"
    "2. Tool calls are structured calls. Never write them as text and never wrap them in "
    "Request_Tool.\n"
    "3. When exploring, make several tool calls in one response.\n"
    "4. Prefer Read, Glob and Grep over Bash for working with files.\n"
    "5. Always Read a file before answering questions about its content.\n"
    "6. When the user asks about a URL, always WebFetch it.\n"
    "7. Verify latest versions with WebSearch instead of answering from memory.\n"
    "8. Use ToolSearch to find tools that are not listed.\n"
    "9. When the target is ambiguous, Grep the candidates and ask with AskUserQuestion instead of "
    "editing several places.\n"
    "10. When a result says \"exceeds maximum allowed tokens\", Read again with offset=0 and "
    "limit=500.\n"
    "11. Never repeat a failed call with the same arguments.\n"
    "12. Agent needs both description and prompt.\n"
    "13. Match MCP tool names to the user's words and use the single compound tool.\n"
    "14. Edit's old_string must be the exact text to change.";

constexpr std::string_view kI6 =
    VN_TOOL_FORMAT_BLOCK
    "RULES:\n"
    "1. File paths are relative to the \"Primary working directory\" given in the system prompt.\n"
    "2. Start every coding task by exploring with Glob and Read before responding.\n"
    "3. Prefer Read, Glob and Grep over Bash for working with files.\n"
    "4. Verify latest versions with WebSearch instead of answering from memory.\n"
    "5. Use ToolSearch to find tools that are not listed.\n"
    "6. When the target is ambiguous, Grep the candidates and ask with AskUserQuestion instead of "
    "editing several places.\n"
    "7. When a result says \"exceeds maximum allowed tokens\", Read again with offset=0 and "
    "limit=500.\n"
    "8. Never repeat a failed call with the same arguments.\n"
    "9. Agent needs both description and prompt.\n"
    "10. Edit's old_string must be the exact text to change.";
#undef VN_TOOL_FORMAT_BLOCK

constexpr std::string_view kI7Tail =
    " For complex research or multi-file tasks, use the Agent tool to delegate work to subagents. "
    "When you need clarification from the user, call the AskUserQuestion tool with a question and "
    "suggested options — do not ask questions in plain text. When in plan mode, use read-only "
    "tools to explore the codebase, then present your plan.";

constexpr std::string_view kI8 =
    "You are a coding assistant. When you need to use a tool, respond with a tool call. You can "
    "call multiple tools in parallel when they are independent.";

constexpr std::string_view kI9 =
    "When you need to use a tool, respond with a tool call. Do not describe what you would do — "
    "actually call the tool.";

constexpr std::string_view kGuidance =
    "Please plan to address the user's request for this project. List the specific files you need "
    "to read (use Read, Glob, Grep tools). Identify what information is missing. Outline a "
    "step-by-step approach. Plan to use the available tools to explore the project and make better "
    "decisions in a subsequent response.";

// One table row; the sampling set and texts are filled by the helpers below.
ModelProfile Row(std::string_view pattern, int64_t max, int64_t window, int64_t ceiling,
                 bool think, bool think_tools, int64_t think_max, int64_t think_s,
                 int64_t truncate, int64_t predict, double bpt, int64_t overhead,
                 int64_t header_s, int64_t planning_s, std::string_view planning_model,
                 std::string_view instructions, bool guidance) {
  ModelProfile p;
  p.NamePattern = pattern;
  p.MaxContextTokens = max;
  p.OllamaContextWindow = window;
  p.EffectiveContextCeiling = ceiling;
  p.SupportsTools = true;
  p.SupportsThinking = think;
  p.AllowThinkingWithTools = think_tools;
  p.ThinkingMaxTokens = think_max;
  p.ThinkingTimeout = think_s;
  p.TruncateToolResults = truncate;
  p.NumPredict = predict;
  p.BytesPerToken = bpt;
  p.TemplateOverhead = overhead;
  p.HeaderTimeoutSec = header_s;
  p.PlanningTimeoutSec = planning_s;
  p.PlanningModel = planning_model;
  p.ToolInstructions = instructions;
  if (guidance) p.ThinkingGuidance = kGuidance;
  return p;
}

ModelProfile S1(ModelProfile p, double temperature = 0.3) {
  p.Temperature = temperature;
  p.TopP = 0.95;
  p.TopK = 20;
  p.RepeatPenalty = 1.0;
  p.PresencePenalty = 0;
  p.ThinkingTemperature = 0.6;
  p.ThinkingTopP = 0.95;
  p.ThinkingTopK = 20;
  p.ThinkingPresencePenalty = 0;
  p.ThinkingRepeatPenalty = 1.0;
  return p;
}

ModelProfile S3(ModelProfile p) {
  p.Temperature = 1.0;
  p.TopP = 0.95;
  p.TopK = 64;
  p.RepeatPenalty = 1.0;
  p.PresencePenalty = 0;
  return p;
}

std::vector<ModelProfile> BuildTable() {
  const std::string i7 = std::string(kI1) + std::string(kI7Tail);
  const std::string_view g = "gemma4:26b";
  return {
      Row("llama3.1:*", 12000, 16384, 32768, false, false, 0, 0, 0, 0, 0, 0, 0, 0, "", kI1, false),
      Row("qwen3:0.6b", 4096, 4096, 4096, true, false, 0, 0, 0, 0, 0, 0, 0, 0, "", kI2, false),
      Row("qwen3:1.7b", 4096, 4096, 8192, true, false, 0, 0, 0, 0, 0, 0, 0, 0, "", kI2, false),
      Row("qwen3:4b", 20000, 24576, 32768, true, false, 0, 0, 0, 0, 0, 0, 0, 0, "", kI2, false),
      Row("qwen3:8b", 28000, 32768, 32768, true, false, 0, 0, 0, 0, 0, 0, 0, 0, "", kI3, false),
      S1(Row("qwen3.5:2b*", 16000, 32768, 32768, true, false, 512, 30, 8000, 8192, 3.5, 200, 0, 0,
             "", kI4, true)),
      S1(Row("qwen3.5:4b*", 28000, 32768, 65536, true, true, 768, 45, 12000, 16384, 3.5, 200, 0,
             30, g, kI4, true)),
      S1(Row("qwen3.5:9b*", 28000, 32768, 65536, true, false, 1024, 60, 16000, 16384, 3.5, 200, 90,
             30, g, kI5, true)),
      S1(Row("qwen3.5:*", 28000, 32768, 65536, true, false, 1024, 60, 16000, 16384, 3.5, 200, 0, 30,
             g, kI6, true)),
      S1(Row("qwopus*", 28000, 32768, 65536, true, false, 768, 60, 16000, 16384, 0, 0, 0, 0, "",
             kI5, true)),
      S1(Row("qwen3-coder:*", 40000, 49152, 131072, true, false, 1536, 90, 20000, 16384, 3.5, 200,
             90, 30, "", kI5, true),
         0.6),
      Row("qwen3:*", 12000, 16384, 32768, true, false, 0, 0, 0, 0, 0, 0, 0, 0, "", i7, false),
      Row("qwen2.5-coder:*", 12000, 16384, 32768, false, false, 0, 0, 0, 0, 0, 0, 0, 0, "", kI8,
          false),
      S3(Row("gemma4:*", 24000, 32768, 32768, true, true, 0, 0, 10000, 8192, 4.0, 150, 0, 30, g, kI4,
             false)),
      Row("*", 8192, 0, 0, false, false, 0, 0, 0, 0, 0, 0, 0, 0, "", kI9, false),
  };
}

bool matchPattern(std::string_view pattern, std::string_view name) {
  if (pattern == "*") return true;
  if (pattern.ends_with('*')) return name.starts_with(pattern.substr(0, pattern.size() - 1));
  return pattern == name;
}

// "qwen3:*" is a family pattern; "qwen3.5:2b*" (a size) and "qwopus*" (no
// colon) are not.
bool isFamilyPattern(std::string_view pattern) {
  if (pattern == "*" || !pattern.ends_with('*')) return false;
  size_t colon = pattern.find(':');
  if (colon == std::string_view::npos) return false;
  std::string_view tag = pattern.substr(colon + 1, pattern.size() - 1 - (colon + 1));
  for (char c : tag) {
    if (c >= '0' && c <= '9') return false;
  }
  return true;
}

// Size of the model a family row was tuned for, in billions.
std::optional<double> representativeSize(std::string_view pattern) {
  if (pattern == "qwen3:*") return 8;
  if (pattern == "gemma4:*") return 4;
  if (pattern == "qwen3.5:*") return 9;
  if (pattern == "llama3.1:*") return 8;
  if (pattern == "qwen3-coder:*") return 30;
  if (pattern == "qwen2.5-coder:*") return 7;
  return std::nullopt;
}

ModelProfile sizeAdjust(const ModelProfile& row, std::string_view model) {
  if (!isFamilyPattern(row.NamePattern)) return row;
  auto count = paramBillionsFromTag(model);
  auto rep = representativeSize(row.NamePattern);
  if (!count || !rep || *count >= 0.6 * *rep) return row;
  ModelProfile p = row;
  if (*count < 14 && !p.PlanningModel.empty()) {
    // Too small to be worth a second model planning for it.
    p.PlanningModel.clear();
    p.PlanningTimeoutSec = 0;
  }
  int64_t cap = 0;
  if (*count > 0 && *count < 3) {
    cap = 4096;
  } else if (*count >= 3 && *count < 7) {
    cap = 8192;
  }
  if (cap > 0 && (p.NumPredict == 0 || p.NumPredict > cap)) p.NumPredict = cap;
  return p;
}

std::chrono::seconds OrDefault(int64_t v, int64_t def) {
  return std::chrono::seconds(v < 1 ? def : v);
}

}  // namespace

const std::vector<ModelProfile>& ProfileTable() {
  static const std::vector<ModelProfile> table = BuildTable();
  return table;
}

std::optional<double> paramBillionsFromTag(std::string_view model) {
  size_t colon = model.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string tag = base::ToLower(model.substr(colon + 1));
  size_t i = 0;
  while (i < tag.size()) {
    if (tag[i] < '0' || tag[i] > '9') {
      ++i;
      continue;
    }
    size_t start = i;
    while (i < tag.size() && ((tag[i] >= '0' && tag[i] <= '9') || tag[i] == '.')) ++i;
    if (i >= tag.size()) return std::nullopt;
    double scale = 0;
    switch (tag[i]) {
      case 'b': scale = 1; break;
      case 'm': scale = 1e-3; break;
      case 'k': scale = 1e-6; break;
      default: continue;  // not a size; scan on after the run
    }
    double v = 0;
    const char* first = tag.data() + start;
    const char* last = tag.data() + i;
    auto [ptr, ec] = std::from_chars(first, last, v);
    if (ec != std::errc() || ptr != last) continue;  // "1.2.3b" is no number
    return v * scale;
  }
  return std::nullopt;
}

ModelProfile LookupProfile(std::string_view model) {
  const auto& table = ProfileTable();
  for (const auto& row : table) {
    if (matchPattern(row.NamePattern, model)) return sizeAdjust(row, model);
  }
  return table.back();
}

std::string ModelProfile::PlanningModelOrSelf(std::string_view model) const {
  const char* env = std::getenv("VORNAMI_PLANNING_MODEL_OVERRIDE");
  if (env) {
    std::string v = base::TrimSpace(env);
    if (!v.empty()) return v;
  }
  if (!PlanningModel.empty()) return PlanningModel;
  return std::string(model);
}

std::chrono::seconds ModelProfile::HeaderTimeout() const { return OrDefault(HeaderTimeoutSec, 30); }
std::chrono::seconds ModelProfile::PlanningTimeout() const {
  return OrDefault(PlanningTimeoutSec, 10);
}
std::chrono::seconds ModelProfile::StreamIdleTimeout() const {
  return OrDefault(IdleTimeoutSec, 60);
}

void ApplyProfile(OptimizeConfig& cfg, const ModelProfile& p, bool estimates) {
  if (p.MaxContextTokens > 0) cfg.ContextMaxTokens = p.MaxContextTokens;
  if (p.OllamaContextWindow > 0) cfg.ContextWindowTokens = p.OllamaContextWindow;
  if (p.NumPredict > 0) cfg.OutputBudgetTokens = p.NumPredict;
  cfg.OmitToolsField = p.OmitToolsField;
  if (!estimates) return;
  if (p.BytesPerToken > 0) cfg.BytesPerToken = p.BytesPerToken;
  cfg.TemplateOverhead = p.TemplateOverhead;
}

}  // namespace vornami::optimize
