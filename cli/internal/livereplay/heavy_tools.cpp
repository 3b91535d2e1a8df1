// The heavy session's tool list, produced rather than embedded: 338 tool
// definitions (the agent's own tools and those of seven MCP servers) whose
// descriptions and schemas are long, as recorded MCP catalogues are. Only
// its size and its names matter to the scenarios, so a fixed generator
// gives the same bytes everywhere without carrying 1.6 MB in the program.
#include <cstdint>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "livereplay/internal/heavy_tools.h"

namespace vornami::livereplay {

namespace {

using toolsJSON = nlohmann::ordered_json;

// Both lists must be non-empty: the noun is picked modulo the list's size, and without verbs the
// loop that makes the tools would never reach count.
struct heavyServer {
  std::string_view prefix;  // "mcp__<server>__"
  std::string_view product;
  int count;
  std::vector<std::string_view> verbs;
  std::vector<std::string_view> nouns;
};

// Words are picked by position modulo the table's size, so adding, removing or moving one changes
// the generated text. They must start with a lower-case ASCII letter, which heavySentence turns
// into a capital by arithmetic.
constexpr std::string_view kHeavyWords[] = {
    "project", "workspace", "filter", "cursor", "page", "identifier", "label", "owner", "status", "priority",
    "timestamp", "range", "property", "cohort", "insight", "dashboard", "comment", "section", "member", "team",
    "cycle", "estimate", "parent", "archived", "metadata", "template", "query", "result", "limit", "order",
    "created", "updated", "visible", "shared", "token", "scope", "event", "series", "breakdown", "interval"};

// A small fixed generator so every build writes the same text.
struct heavyRand {
  uint64_t state;
  uint64_t next() {
    // The unsigned arithmetic wraps modulo 2^64. The low bits of such a generator repeat after
    // short periods, so the shift drops them and leaves a 31-bit value, which also fits an int.
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return state >> 33;
  }
  std::string_view word() { return kHeavyWords[next() % std::size(kHeavyWords)]; }
};

// words must be at least 1, because the first byte is rewritten without a check; the calls below
// pass 12 or more.
std::string heavySentence(heavyRand& r, int words) {
  std::string s;
  for (int i = 0; i < words; ++i) {
    if (i) s += ' ';
    s += r.word();
  }
  s[0] = static_cast<char>(s[0] - 'a' + 'A');
  return s + ".";
}

// The draws come from the shared r, so changing how many are made here alters the text of the
// tools built afterwards.
toolsJSON heavyTool(heavyRand& r, std::string name, std::string summary, int props, int sentences) {
  std::string desc = std::move(summary);
  for (int i = 0; i < sentences; ++i) desc += " " + heavySentence(r, 12 + static_cast<int>(r.next() % 10));
  toolsJSON properties = toolsJSON::object();
  toolsJSON required = toolsJSON::array();
  for (int p = 0; p < props; ++p) {
    // The index keeps keys apart when a word is drawn twice, as in "label_0" and "label_3";
    // without it the later property would overwrite the earlier one.
    std::string key = fmt::format("{}_{}", r.word(), p);
    // Types go round by index: 0 and 3 are strings, 1 and 4 integers, 2 and 5 booleans. The
    // description has 20 to 31 words.
    toolsJSON prop = {{"type", (p % 3 == 0) ? "string" : (p % 3 == 1 ? "integer" : "boolean")},
                      {"description", heavySentence(r, 20 + static_cast<int>(r.next() % 12))}};
    properties[key] = prop;
    if (p < 2) required.push_back(key);
  }
  // ordered_json keeps insertion order, so the keys are written in the order listed here rather
  // than sorted.
  return {{"name", std::move(name)},
          {"description", std::move(desc)},
          {"input_schema",
           {{"type", "object"},
            {"properties", properties},
            {"required", required},
            {"additionalProperties", false},
            {"$schema", "http://json-schema.org/draft-07/schema#"}}}};
}

}  // namespace

std::string heavySessionToolsJSON() {
  heavyRand r{0x76726e6d};
  toolsJSON tools = toolsJSON::array();
  for (std::string_view builtin : {"Agent", "Bash", "BashOutput", "Edit", "ExitPlanMode", "Glob", "Grep", "KillShell",
                                   "NotebookEdit", "Read", "SlashCommand", "TodoWrite", "WebFetch", "WebSearch",
                                   "Write", "AskUserQuestion", "ListMcpResources"}) {
    tools.push_back(heavyTool(r, std::string(builtin), fmt::format("The agent's own {} tool.", builtin), 4, 6));
  }
  // The counts add up to 321 (100 + 44 + 33 + 50 + 40 + 30 + 24), which with the 17 names above
  // makes 338 tools.
  const heavyServer servers[] = {
      {"mcp__posthog__", "PostHog", 100, {"get", "list", "create", "update", "delete"},
       {"insight", "dashboard", "feature-flag", "experiment", "cohort", "survey", "annotation", "action", "person",
        "event-definition", "property-definition", "query", "error", "organization", "project", "docs", "llm-cost",
        "session-recording", "notebook", "alert"}},
      {"mcp__claude_ai_Todoist_MCP__", "Todoist", 44, {"add", "find", "update", "delete", "complete"},
       {"tasks", "projects", "sections", "comments", "labels", "reminders", "filters", "collaborators", "activity"}},
      {"mcp__linear__", "Linear", 33, {"list", "get", "create", "update"},
       {"issue", "project", "team", "cycle", "comment", "label", "document", "user", "milestone"}},
      {"mcp__github__", "GitHub", 50, {"get", "list", "create", "update", "search"},
       {"issue", "pull_request", "repository", "branch", "commit", "release", "workflow", "review", "file", "gist"}},
      {"mcp__notion__", "Notion", 40, {"search", "fetch", "create", "update", "move"},
       {"pages", "databases", "comments", "blocks", "users", "views", "properties", "templates"}},
      {"mcp__sentry__", "Sentry", 30, {"find", "get", "update", "search"},
       {"issues", "events", "releases", "projects", "teams", "traces", "replays", "alerts"}},
      {"mcp__slack__", "Slack", 24, {"post", "list", "read", "search"},
       {"channels", "messages", "threads", "users", "reactions", "files"}},
  };
  for (const auto& s : servers) {
    int made = 0;
    // One noun goes through the verbs before the next noun is taken, and the round is cut short at
    // count: 5 verbs and 9 nouns allow 45 names, so a count of 44 leaves out the last.
    for (size_t n = 0; made < s.count; ++n) {
      for (size_t v = 0; v < s.verbs.size() && made < s.count; ++v) {
        std::string_view noun = s.nouns[n % s.nouns.size()];
        std::string name = fmt::format("{}{}-{}", s.prefix, s.verbs[v], noun);
        // When the nouns come round again a number keeps the names distinct: with 20 nouns, n = 20
        // gives 20 / 20 + 1 = 2 and the suffix "-2".
        if (n >= s.nouns.size()) name += fmt::format("-{}", n / s.nouns.size() + 1);
        tools.push_back(heavyTool(r, std::move(name), fmt::format("{}: {} {}.", s.product, s.verbs[v], noun),
                                  7 + static_cast<int>(r.next() % 5), 11 + static_cast<int>(r.next() % 6)));
        ++made;
      }
    }
  }
  return tools.dump(2);
}

// The entry holds a function pointer, so asking for the list builds no JSON; that happens when
// Make is called.
std::vector<generatedFile> generatedMaterial() {
  return {{"testdata/heavy_mcp_session/tools.json", &heavySessionToolsJSON}};
}

}  // namespace vornami::livereplay
