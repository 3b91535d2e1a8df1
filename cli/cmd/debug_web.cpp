// `debug websearch` and `debug webfetch`: one run of the real web tools from
// this machine, with which providers answered and what came back.
#include <chrono>
#include <ostream>

#include <fmt/format.h>

#include "base/text.h"
#include "cmd/commands.h"
#include "config/config.h"
#include "websearch/websearch.h"

namespace vornami::cmd {

namespace {

using Clock = std::chrono::steady_clock;

// A page of exactly 30 lines is shown whole; a 31st line triggers the cut in runWebFetch.
constexpr size_t kFetchShownLines = 30;

// The configuration's web settings; none when it cannot be loaded. The
// proxy's on/off switch does not apply to a probe.
websearch::Config probeWebSettings() {
  auto cfg = config::Load();
  if (!cfg) return {};
  return websearch::WebSearchConfig(*cfg);
}

// The cast to milliseconds truncates, so half a millisecond is added first to round to the
// nearest: 1.6 ms becomes 2.1 and gives 2, while 1.4 ms becomes 1.9 and gives 1.
std::string elapsedSince(Clock::time_point start) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start +
                                                                  std::chrono::microseconds(500));
  return base::FormatDuration(ms);
}

// Joins the arguments with single spaces, so `websearch golden ratio` searches for "golden ratio"
// without shell quotes. The settings in force are printed before the search and the provider
// counts after it, whether or not it succeeded.
base::Status runWebSearch(Command& cmd, const Args& args) {
  std::ostream& out = cmd.Out();
  std::string query;
  for (const auto& a : args) query += (query.empty() ? "" : " ") + a;
  out << fmt::format("Searching for {}...\n", base::Quote(query));
  websearch::Config web = probeWebSettings();
  websearch::SearchOpts opts = web.MakeSearchOpts({}, {});
  if (!web.Providers.empty()) {
    std::string order;
    for (const auto& p : web.Providers) order += (order.empty() ? "" : " → ") + p;
    out << fmt::format("Provider order: {}\n", order);
  }
  if (!web.SearXNGURL.empty()) out << fmt::format("SearXNG: {}\n", web.SearXNGURL);
  // The search blocks, so the lines so far are pushed out first and the user can see what is being
  // tried while waiting.
  out << std::flush;
  const auto start = Clock::now();
  auto result = websearch::Search(base::Context::Background(), query, opts);
  // Taken straight after the call, so printing the outcomes does not add to the reported time.
  const std::string took = elapsedSince(start);
  out << "\nProvider outcomes:\n";
  // Printed before the result is checked: on a failure these counts are what show which provider
  // was blocked or broke.
  for (const auto& s : websearch::Stats()) {
    out << fmt::format("  {:<10} used={} blocked={} errors={}\n", s.Name, s.Used, s.Blocked, s.Errors);
  }
  if (!result) {
    return base::Fail(base::Error::WithCause(fmt::format("search failed after {}: {}", took, result.error().message()),
                                             result.error()));
  }
  out << fmt::format("\nSearch succeeded in {}:\n\n{}\n", took, *result);
  return {};
}

base::Status runWebFetch(Command& cmd, const Args& args) {
  std::ostream& out = cmd.Out();
  // args[0] exists because the command is registered with MinimumNArgs(1). Further arguments are
  // ignored.
  const std::string& url = args[0];
  out << fmt::format("Fetching {}...\n", base::Quote(url)) << std::flush;
  websearch::Config web = probeWebSettings();
  const auto start = Clock::now();
  auto result = websearch::FetchWithOpts(base::Context::Background(), url, web.MakeFetchOpts());
  const std::string took = elapsedSince(start);
  if (!result) {
    return base::Fail(base::Error::WithCause(fmt::format("fetch failed after {}: {}", took, result.error().message()),
                                             result.error()));
  }
  std::string shown = result->Markdown;
  size_t lines = 0;
  size_t pos = 0;
  while (pos <= shown.size()) {
    size_t nl = shown.find('\n', pos);
    if (++lines > kFetchShownLines) {
      shown = shown.substr(0, pos - 1) + "\n…";
      break;
    }
    if (nl == std::string::npos) break;
    pos = nl + 1;
  }
  // The line count comes from the fetch result, not from the shortened text.
  out << fmt::format("\nFetched {} lines in {} (final URL: {}):\n\n{}\n", result->LineCount, took, result->URL,
                     shown);
  return {};
}

}  // namespace

// The `debug` command must already be registered on root, since the result of Child is
// dereferenced without a check.
void AddDebugWebCommands(Command& root) {
  Command& debug = *root.Child("debug");
  debug.AddCommand({
      .use = "websearch <query>",
      .short_help = "Run a live web search through the real provider chain",
      .long_help = "Executes a web search using the same provider cascade the proxy/node use\n(SearXNG → Brave → "
                   "DuckDuckGo HTML → DuckDuckGo Lite, per config) and prints\nwhich provider answered. Useful for "
                   "confirming search works from this host's\negress IP and that searxng_url / API keys are wired "
                   "correctly.",
      .run = runWebSearch,
  });
  debug.AddCommand({
      .use = "webfetch <url>",
      .short_help = "Fetch a URL through the real WebFetch path (SSRF checks, retries, markdown)",
      .args = MinimumNArgs(1),
      .run = runWebFetch,
  });
}

}  // namespace vornami::cmd
