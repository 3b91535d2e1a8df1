// Texts of the model prompt curator that other layers use: how well an MCP
// tool's name matches a text, and the announcement of a tool handed to the
// model as text instead of through the native tool list.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vornami::optimize {

// Words of the name's namespace and action (of "mcp__<namespace>__<action>")
// found in `text`; 0 for any other name. Callers pass the text lower-cased.
int64_t MCPMatchScore(std::string_view name, std::string_view text);

// "name(req=<example>, [opt=<example>])" from the tool's input schema;
// "name()" when the schema has no readable properties.
std::string mcpToolSignature(std::string_view name, std::string_view schema);

// The announcement of a tool made available in text form, with the call
// signature the model must write.
std::string RenderSuffixRecoverySchema(std::string_view name, std::string_view description,
                                       std::string_view schema);

}  // namespace vornami::optimize
