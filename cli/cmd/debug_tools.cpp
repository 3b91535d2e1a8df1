/*
 * Finds out whether a model answers with structured tool calls by sending it one weather question
 * together with a tool definition. Settings come from the flags, the loaded configuration or
 * built-in defaults, in that order. Before the probe, the model's template is searched for tool
 * markers; that result does not change the verdict but chooses the explanation printed when the
 * model replies with text alone. Both verdicts end in success, while connection, status and parse
 * failures are errors.
 */
#include <algorithm>
#include <array>
#include <chrono>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/json.h"
#include "base/text.h"
#include "cmd/commands.h"
#include "cmd/internal/debug_settings.h"
#include "config/config.h"
#include "httpclient/httpclient.h"

namespace vornami::cmd {

namespace {

// Compared as plain substrings with lower-cased text, so an entry containing upper case could not
// match.
constexpr std::array<std::string_view, 10> kToolTemplateMarkers = {
    "tool_call", "tool_calls", "<tool>",    "</tool>",  "<function_call>",
    "function_call", "<tools>", "</tools>", "tool_use", "<<tool_call>>",
};

// The probe request; every object's keys in sorted order.
std::string toolProbeBody(std::string_view model) {
  // The sorted order results from the order of the calls below, so a new field has to be inserted
  // at its alphabetical place.
  base::json::Writer w;
  w.BeginObject();
  w.Key("messages").BeginArray().BeginObject();
  w.Field("content", "What is the current weather in San Francisco? Use the get_weather tool.");
  w.Field("role", "user");
  w.EndObject().EndArray();
  w.Field("model", model);
  // Without streaming the answer arrives as one JSON document, which is what the single parse in
  // runDebugTools needs.
  w.Field("stream", false);
  w.Key("tools").BeginArray().BeginObject();
  w.Key("function").BeginObject();
  w.Field("description", "Get the current weather for a location");
  w.Field("name", "get_weather");
  w.Key("parameters").BeginObject();
  w.Key("properties").BeginObject();
  w.Key("location").BeginObject();
  w.Field("description", "City name, e.g. San Francisco");
  w.Field("type", "string");
  w.EndObject();
  w.EndObject();
  w.Key("required").BeginArray().String("location").EndArray();
  w.Field("type", "object");
  w.EndObject();
  w.EndObject();
  w.Field("type", "function");
  w.EndObject().EndArray();
  w.EndObject();
  return w.Take();
}

// Resolves the settings, inspects the template, sends the probe and prints the verdict. A
// configuration that fails to load is not an error; the flag values and defaults are used instead.
base::Status runDebugTools(Command& cmd, const Args&) {
  auto cfg = config::Load();
  std::string url = cmd.GetString("ollama-url");
  std::string model = cmd.GetString("model");
  // An explicit flag wins even when it equals the default, which is why Changed is asked and not
  // the value compared.
  if (!cmd.Changed("ollama-url") && cfg && !cfg->OllamaURL.empty()) url = cfg->OllamaURL;
  // An explicitly empty `--model` also falls back to the configuration and then to the built-in
  // name.
  if (!cmd.Changed("model") || model.empty()) {
    model = (cfg && !cfg->Model.empty()) ? cfg->Model : "qwen3.5:9b";
  }
  std::ostream& out = cmd.Out();
  out << fmt::format("Testing tool calling with {}...\n", model) << std::flush;

  const bool template_has_tools = checkTemplateForTools(url, model);

  auto client = httpclient::ShortRequestWithTimeout(std::chrono::seconds(60));
  auto resp = client->Do(base::Context::Background(),
                         {.method = "POST",
                          .url = url + "/api/chat",
                          .headers = {{"Content-Type", "application/json"}},
                          .body = toolProbeBody(model)});
  if (!resp) {
    return base::Fail(base::Error::WithCause(
        fmt::format("failed to connect to Ollama at {}: {}\nIs Ollama running?", url,
                    resp.error().message()),
        resp.error()));
  }
  if (resp->status != 200) {
    return base::Fail(fmt::format("ollama returned status {}: {}", resp->status, resp->body));
  }
  // With exceptions turned off, malformed text yields a discarded value, which the next check
  // turns into an ordinary error. Valid JSON that is not an object, such as a list, is refused as
  // well.
  nlohmann::json answer = nlohmann::json::parse(resp->body, nullptr, false);
  if (answer.is_discarded() || !answer.is_object()) {
    return base::Fail("failed to parse response: invalid JSON in the answer");
  }
  std::string content;
  nlohmann::json calls;
  bool has_calls = false;
  // Each level is checked for presence and type before it is read. A missing or oddly typed
  // message leaves content empty and has_calls false, and so ends in the "text only" verdict.
  if (auto msg = answer.find("message"); msg != answer.end() && msg->is_object()) {
    if (auto c = msg->find("content"); c != msg->end() && c->is_string()) content = c->get<std::string>();
    if (auto tc = msg->find("tool_calls"); tc != msg->end()) {
      calls = *tc;
      // An empty tool_calls array does not count as support; at least one call must be present.
      has_calls = tc->is_array() && !tc->empty();
    }
  }
  const bool verbose = cmd.GetBool("verbose");
  if (has_calls) {
    out << "  Model returned structured tool_calls — function calling is supported\n";
    if (verbose) out << fmt::format("\n  Tool calls: {}\n", calls.dump());
    return {};
  }
  out << "  Model returned text only — function calling not supported with this model\n";
  if (template_has_tools) {
    out << "\n  Note: The model template contains tool tokens, but the model did not produce\n"
        << "  structured tool_calls. This may be a model-level issue.\n";
  } else {
    out << "\n  The model template does not contain tool-calling tokens.\n"
        << "  Try a model with tool support, e.g.:\n"
        << "    vornami debug tools --model qwen3.5:9b\n"
        << "    vornami debug tools --model qwen2.5-coder\n";
  }
  if (verbose && !content.empty()) {
    // The limit is in bytes: a reply of 201 is cut to 200 and gets the dots, one of exactly 200 is
    // printed whole.
    if (content.size() > 200) content = content.substr(0, 200) + "...";
    out << fmt::format("\n  Model response (text): {}\n", content);
  }
  return {};
}

}  // namespace

// Returns true if the template or modelfile contains one of the markers. False can also mean that
// the lookup failed, so callers may use the result as a hint but not as proof that markers are
// absent.
bool checkTemplateForTools(const std::string& ollama_url, const std::string& model) {
  base::json::Writer w;
  w.BeginObject().Field("model", model).EndObject();
  // The show call is advisory; a bounded wait keeps a silent server from
  // holding the probe.
  auto client = httpclient::ShortRequestWithTimeout(std::chrono::seconds(30));
  auto resp = client->Do(base::Context::Background(),
                         {.method = "POST",
                          .url = ollama_url + "/api/show",
                          .headers = {{"Content-Type", "application/json"}},
                          .body = w.Take()});
  if (!resp || resp->status != 200) return false;
  nlohmann::json show = nlohmann::json::parse(resp->body, nullptr, false);
  if (show.is_discarded() || !show.is_object()) return false;
  // A missing key or a value that is not a string reads as empty text, so one usable field is
  // enough for the search.
  auto text_of = [&](const char* key) -> std::string {
    auto it = show.find(key);
    return (it != show.end() && it->is_string()) ? it->get<std::string>() : std::string();
  };
  // The space between the two texts prevents a false match formed by the end of one and the start
  // of the other, since no marker contains a space.
  std::string joined = text_of("template") + " " + text_of("modelfile");
  // The lambda takes unsigned char because std::tolower is undefined for negative values, which
  // plain char may hold for bytes outside ASCII.
  std::transform(joined.begin(), joined.end(), joined.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return std::any_of(kToolTemplateMarkers.begin(), kToolTemplateMarkers.end(),
                     [&](std::string_view m) { return joined.find(m) != std::string::npos; });
}

// Needs the debug command to be registered on root beforehand, because Child's result is used
// without a check.
void AddDebugToolsCommand(Command& root) {
  Command& tools = root.Child("debug")->AddCommand({
      .use = "tools",
      .short_help = "Test whether a model supports function calling (tool use)",
      .long_help = "Sends a minimal tool-calling request to local Ollama and checks whether the "
                   "model returns structured tool_calls in its response.",
      .run = runDebugTools,
  });
  // This default applies only when neither the flag nor the configuration supplies a URL.
  tools.Flags().String("ollama-url", "http://localhost:11434", "Local Ollama API URL");
  tools.Flags().String("model", "", "Model to test (default: from config or qwen3:8b)");
  tools.Flags().Bool("verbose", false, "Show detailed response content").Short('v');
}

}  // namespace vornami::cmd
