/*
 * Checks the exact text that offline searches and fetches answer with. Searches go through keyword
 * rows first and fall back to two generic results; fetches go through URL fragments first and fall
 * back to a generic page, with a key facts block added when a prompt is given. The last test ties
 * the proxy hook to the same fetch path by comparing its page with the one fetched without a
 * prompt. The tests share no state, so they can run in any order.
 */
#include "livereplay/canned_web.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace vornami::livereplay {
namespace {

// An empty part is found in every string, so callers must pass real text.
bool has(const std::string& s, std::string_view part) { return s.find(part) != std::string::npos; }

TEST(CannedWeb, SearchPicksTheFirstRowWithAKeyword) {
  // Each row identified by a URL only its answer carries.
  struct Case {
    std::string query, marker;
  };
  const std::vector<Case> cases = {
      {"What is the latest Go release?", "https://go.dev/doc/go1.25"},
      {"golang version 1.25 features", "https://go.dev/doc/devel/release"},
      {"install Ollama on windows", "https://ollama.com/"},
      {"run codellama locally", "https://ollama.com/library"},  // any model whose name holds "llama"
      {"REDIS sliding window", "https://upstash.com/"},
      {"rate limit redis with ollama", "https://ollama.com/"},  // row order wins over keyword position
      {"gorilla/websocket ping handler", "https://github.com/gorilla/websocket"},
      {"fly deploy regions", "https://fly.io/docs/about/pricing/"},
      {"Gemma 3 model context window", "https://arxiv.org/abs/2503.19786"},
      {"chi router middleware", "https://github.com/go-chi/chi"},
  };
  for (const auto& c : cases) {
    auto got = webSearchResults(c.query);
    EXPECT_TRUE(has(got, c.marker)) << c.query << "\n" << got;
    EXPECT_TRUE(got.starts_with("<search_results>\n<result index=\"1\">\n<title>")) << c.query;
    // The generic answer lists Wikipedia as a source, so its absence shows that a table row
    // answered.
    EXPECT_FALSE(has(got, "Wikipedia")) << c.query;
  }
  auto release = webSearchResults("latest go version");
  EXPECT_TRUE(has(release, "1.25") && has(release, "release"));
  // The sources list names every result once, in order.
  auto chi = webSearchResults("go-chi");
  // Matching up to the final newline proves that the sources list holds this single entry and
  // nothing after it.
  EXPECT_TRUE(chi.ends_with(
      "</search_results>\n\nSources:\n- [go-chi/chi: lightweight, idiomatic router for Go HTTP services]"
      "(https://github.com/go-chi/chi)\n"))
      << chi;
}

TEST(CannedWeb, GenericSearch) {
  // The query keeps its case in titles but is lower-cased for the URLs, where the space becomes an
  // underscore in the first and a hyphen in the second.
  EXPECT_EQ(webSearchResults("Vector Databases"),
            "<search_results>\n"
            "<result index=\"1\">\n<title>Vector Databases - Overview</title>\n"
            "<url>https://en.wikipedia.org/wiki/vector_databases</url>\n"
            "<snippet>Vector Databases. This article provides an overview of the topic including background, key "
            "concepts, and current developments as of March 2026.</snippet>\n</result>\n"
            "<result index=\"2\">\n<title>Vector Databases - Getting Started Guide</title>\n"
            "<url>https://docs.example.org/vector-databases</url>\n"
            "<snippet>A comprehensive guide to vector databases covering installation, configuration, and best "
            "practices. Last updated February 2026.</snippet>\n</result>\n"
            "</search_results>\n\nSources:\n"
            "- [Wikipedia](https://en.wikipedia.org/wiki/vector_databases)\n"
            "- [Documentation](https://docs.example.org/vector-databases)\n");
  // The first letter takes two bytes in UTF-8, so capitalising it byte by byte as ASCII would
  // leave it unchanged.
  auto accented = genericSearchResults("\u00e9lan vital");
  EXPECT_TRUE(has(accented, "<title>\u00c9lan vital - Overview</title>")) << accented;
}

TEST(CannedWeb, Fetch) {
  // The capital E in the host must still match, because the table is compared with the lower-cased
  // URL.
  auto example = webFetchContent("https://Example.com/", "");
  for (auto word : {"example", "IANA", "placeholder", "documentation"}) EXPECT_TRUE(has(example, word)) << word;
  EXPECT_FALSE(has(example, "Key facts"));
  EXPECT_TRUE(example.starts_with("# "));

  // The trailing #intro does not stop the match, since a row needs only a fragment somewhere in
  // the URL. Quotes in the prompt come back escaped with a backslash.
  auto with_prompt = webFetchContent("https://go.dev/doc/go1.25#intro", "what is \"new\"?");
  EXPECT_TRUE(with_prompt.starts_with("# Go 1.25 Release Notes\n")) << with_prompt;
  EXPECT_TRUE(has(with_prompt, "\n\n**Key facts extracted based on prompt \"what is \\\"new\\\"?\":**\n- Latest "
                               "version: Go 1.25"))
      << with_prompt;

  auto unknown = webFetchContent("https://nowhere.test/a", "");
  EXPECT_EQ(unknown, genericFetchContent("https://nowhere.test/a", ""));
  EXPECT_TRUE(unknown.starts_with("# Content from https://nowhere.test/a\n")) << unknown;
  EXPECT_FALSE(has(unknown, "Key facts"));
  auto unknown_prompt = webFetchContent("https://nowhere.test/a", "summarise");
  // A prompt only appends to the page: the text fetched without one must be an exact prefix.
  EXPECT_TRUE(unknown_prompt.starts_with(unknown + "\n\n**Key facts extracted based on prompt \"summarise\":**\n- "))
      << unknown_prompt;

  EXPECT_TRUE(has(webFetchContent("https://redis.io/commands/incr", ""), "Token bucket"));
  EXPECT_TRUE(has(webFetchContent("https://github.com/ollama/ollama/blob/main/README.md", ""), "11434"));
}

TEST(CannedWeb, ProxyFetchHookAnswer) {
  auto r = cannedFetchResult("https://example.com");
  EXPECT_EQ(r.URL, "https://example.com");
  EXPECT_EQ(r.Markdown, webFetchContent("https://example.com", ""));
  // Lines are newlines plus one, so a page with three newlines counts four lines, even if the last
  // is empty.
  EXPECT_EQ(r.LineCount, std::count(r.Markdown.begin(), r.Markdown.end(), '\n') + 1);
  EXPECT_FALSE(r.IsSPAShell);
}

}  // namespace
}  // namespace vornami::livereplay
