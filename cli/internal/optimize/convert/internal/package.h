// Parts and relationships of office packages (package-internal).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "optimize/convert/internal/zip.h"

namespace vornami::convert {

// One relationship of a part, its target resolved to an entry name.
struct Relationship {
  std::string Id;
  std::string Type;
  std::string Target;
};

// The entry name `target` refers to from a part in folder `dir` (relative,
// or absolute from the package root); absent when it climbs above the root.
std::optional<std::string> ResolvePartName(std::string_view dir, std::string_view target);

// The part whose relationships the entry holds: "ppt/slides/_rels/slide3.xml.rels"
// gives "ppt/slides/slide3.xml"; absent for other names.
std::optional<std::string> RelsSource(std::string_view rels_name);

class XmlHandler;

// Streams the current entry through `handler`, which sees every token before
// a fault. Fails with the read error (CapExceeded tells a cap from damage)
// or the XML fault.
base::Status StreamXml(ZipReader& zip, XmlHandler& handler);

// The internal relationships of the current entry (a .rels part of `source`).
// Fails only on a cap; a malformed part gives the links before the fault.
base::Result<std::vector<Relationship>> ReadRelationships(ZipReader& zip, std::string_view source);

// The number in a part name between `prefix` and ".xml" ("ppt/slides/slide12.xml"
// gives 12); absent when there is none.
std::optional<int64_t> PartNumber(std::string_view name, std::string_view prefix);

}  // namespace vornami::convert
