/*
 * Keeps a list of page addresses that gave nothing usable and words the notes that stand in for a
 * repeated fetch. Record files a reason under an address and Seen looks it up; both pass through
 * NormalizeFetchURL, so two spellings of a page meet on one key. The free functions of the same
 * names take a null guard to mean that nothing is tracked.
 */
#include <fmt/format.h>

#include "base/text.h"
#include "websearch/websearch.h"

namespace vornami::websearch {

// The fragment goes first, because a slash before the '#' would otherwise survive: "a/x/#top"
// becomes "a/x/" and then "a/x". Letter case and the query stay, so addresses that differ there
// are separate keys.
std::string NormalizeFetchURL(std::string_view url) {
  std::string_view u = base::TrimSpaceView(url);
  if (auto hash = u.find('#'); hash != std::string_view::npos) u = u.substr(0, hash);
  while (u.ends_with('/')) u.remove_suffix(1);
  return std::string(u);
}

std::optional<std::string> FetchGuard::Seen(std::string_view url) const {
  const std::string key = NormalizeFetchURL(url);
  for (const auto& [k, reason] : dead_) {
    if (k == key) return reason;
  }
  return std::nullopt;
}

void FetchGuard::Record(std::string_view url, std::string_view reason) {
  const std::string key = NormalizeFetchURL(url);
  // Overwriting the reason in place keeps one entry per key, so the first match in Seen is the
  // only one.
  for (auto& [k, r] : dead_) {
    if (k == key) {
      r = std::string(reason);
      return;
    }
  }
  dead_.emplace_back(key, std::string(reason));
}

std::optional<std::string> Seen(const FetchGuard* g, std::string_view url) {
  if (g == nullptr) return std::nullopt;
  return g->Seen(url);
}

void Record(FetchGuard* g, std::string_view url, std::string_view reason) {
  if (g != nullptr) g->Record(url, reason);
}

// Looks for the phrases anywhere in the text. The notes built below carry the first of them, so
// their wording and this list must change together.
bool IsVornamiAnnotation(std::string_view text) {
  return text.find("[vornami:") != std::string_view::npos || text.find("[WebFetch:") != std::string_view::npos ||
         text.find("Do NOT fetch this URL again") != std::string_view::npos;
}

std::string BuildRepeatFetchResult(std::string_view url, std::string_view ref, int64_t bytes) {
  if (!ref.empty()) {
    return fmt::format(
        "[vornami: you already fetched {} this session — re-fetching returns the same first lines, NOT new "
        "content. The full page ({} bytes) is retained in the shadow store. To read MORE of it, call "
        "Request_Context(ref={}) — that returns the complete content, not just the first lines. Do NOT call "
        "WebFetch on this URL again.]",
        url, bytes, base::Quote(ref));
  }
  return fmt::format(
      "[vornami: you already fetched {} this session — its full content ({} bytes) is retained and re-fetching "
      "returns the same truncated view, so it will not show you new lines. Do NOT fetch this URL again. Answer "
      "from the content you already have, or fetch a DIFFERENT source.]",
      url, bytes);
}

std::string BuildRefetchBlockedResult(std::string_view url, std::string_view reason) {
  return fmt::format(
      "[vornami: you already fetched {} this session and it returned no usable content ({}). Re-fetching the "
      "same URL returns the same empty result — it is almost certainly a JavaScript app shell that cannot be "
      "read as static HTML. Do NOT fetch this URL again. Use Request_Context for the stored content, fetch a "
      "DIFFERENT source, or look for the source in the local repo.]",
      url, reason);
}

}  // namespace vornami::websearch
