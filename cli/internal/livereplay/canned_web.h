// Canned web content for offline replays: every search and fetch is
// answered from a fixed table (or a generic page), so no call leaves the
// machine and every run sees the same web.
#pragma once

#include <string>
#include <string_view>

#include "websearch/websearch.h"

namespace vornami::livereplay {

// The first table topic with a keyword in the lower-cased query, else two
// generic results built from the query.
std::string webSearchResults(std::string_view query);
std::string genericSearchResults(std::string_view query);
// The first table page with a fragment in the lower-cased URL (with key
// facts when a prompt is given), else a generic page.
std::string webFetchContent(std::string_view url, std::string_view prompt);
std::string genericFetchContent(std::string_view url, std::string_view prompt);
// What the in-process proxy's fetch hook answers: the page without a prompt.
websearch::FetchResult cannedFetchResult(std::string_view url);

}  // namespace vornami::livereplay
