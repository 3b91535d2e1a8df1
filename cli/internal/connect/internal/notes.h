// Notes on what the serving side did for an answer (notes.cpp): the web
// searches and fetches it ran and the planning before it, collected from the
// relay's meta comments and shown to the agent at the end of the answer.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace vornami::connect {

// One web search or fetch of the serving side (an entry of the meta object's
// "recoveries" list).
struct metaRecovery {
  std::string type{};                  // "web_search", "web_fetch", or another kind
  std::string key{};                   // the query or the URL
  std::vector<std::string> results{};  // result URLs; left out when empty
  int64_t bytes = 0;                   // left out when 0
  bool low_quality = false;            // left out when false
  std::string detail{};                // left out when empty

  std::string ToJSON() const;
  static base::Result<metaRecovery> FromJSON(std::string_view text);
  friend bool operator==(const metaRecovery&, const metaRecovery&) = default;
};

// The planning that preceded an answer.
struct metaPlanning {
  std::string mode{};
  std::string model{};
  int64_t elapsed_ms = 0;
  std::string decomposition_text{};

  std::string ToJSON() const;
  static base::Result<metaPlanning> FromJSON(std::string_view text);
};

// `list` extended by the web entries of one meta object's "recoveries" (each
// type and key once, counting those already in the list); unchanged when the
// meta text does not parse.
std::vector<metaRecovery> appendWebRecoveries(std::vector<metaRecovery> list,
                                              std::string_view meta);
// "web activity this turn:\n🔍 search \"q\"\n   → url\n📄 fetch url (2.0 KB)"; ""
// for an empty list.
std::string formatWebActivity(const std::vector<metaRecovery>& list);
// "planned (mode, model, 120ms)" and the decomposition after ":\n"; "" for none.
std::string formatPlanning(const std::optional<metaPlanning>& planning);
// "1023 B", "1.0 KB", "1.0 MB".
std::string humanizeBytes(int64_t bytes);

}  // namespace vornami::connect
