/*
 * Shortens ids for log lines, either to a fixed length or to a chosen one with the full size
 * added.
 */
#include "connect/relay/logids.h"

#include <fmt/format.h>

namespace vornami::relay {

std::string shortID(std::string_view id) {
  if (id.empty()) return "—";
  if (id.size() > 12) return fmt::format("{}…", id.substr(0, 12));
  return std::string(id);
}

std::string outsideID(std::string_view id, size_t keep) {
  if (id.size() <= keep) return std::string(id);
  // With keep 4, "abcé" (5 bytes) would split the é, so cut drops to 3: "abc…(5 bytes)".
  size_t cut = keep;
  while (cut > 0 && (static_cast<unsigned char>(id[cut]) & 0xC0) == 0x80) --cut;  // not inside a character
  return fmt::format("{}…({} bytes)", id.substr(0, cut), id.size());
}

}  // namespace vornami::relay
