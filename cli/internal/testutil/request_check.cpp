/*
 * Checks a Messages API request body against the rules for its shape and reports the first
 * violation as text, or an empty string when it finds none. Check first looks at the tool names,
 * then walks the messages once, carrying the tool_use ids still waiting for an answer from one
 * message to the next. Both public functions are thin wrappers around it, one giving the text and
 * one a gtest result.
 */
#include "testutil/request_check.h"

#include <set>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace vornami::testutil {
namespace {

using nlohmann::json;

// An empty string counts as blank too.
bool Blank(const std::string& s) { return s.find_first_not_of(" \t\r\n\f\v") == std::string::npos; }

// A missing key and a value that is not a string both read as empty, so callers test for the two
// at once.
std::string StringOf(const json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The content's blocks; a string content gives none. Empty text: fine.
std::string CheckContent(const json& msg, size_t i) {
  // Returns an empty string when the content passes. A zero-length text is reported as blank, both
  // as plain content and in a text block.
  auto content = msg.find("content");
  if (content == msg.end()) return fmt::format("messages.{}: no content", i);
  if (content->is_string()) {
    return Blank(content->get<std::string>()) ? fmt::format("messages.{}: blank text content", i) : "";
  }
  if (!content->is_array()) return fmt::format("messages.{}: content is neither text nor a list", i);
  if (content->empty()) return fmt::format("messages.{}: empty content list", i);
  for (size_t j = 0; j < content->size(); ++j) {
    const json& b = (*content)[j];
    if (!b.is_object() || StringOf(b, "type").empty()) {
      return fmt::format("messages.{}.content.{}: block without a type", i, j);
    }
    // A text block whose text is missing or not a string ends up here as well.
    if (StringOf(b, "type") == "text" && Blank(StringOf(b, "text"))) {
      return fmt::format("messages.{}.content.{}: blank text block", i, j);
    }
  }
  return "";
}

std::string Check(std::string_view body) {
  json doc = json::parse(body, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return "body is not a JSON object";

  if (auto tools = doc.find("tools"); tools != doc.end()) {
    if (!tools->is_array()) return "tools is not a list";
    std::set<std::string> names;
    for (size_t j = 0; j < tools->size(); ++j) {
      const std::string name = (*tools)[j].is_object() ? StringOf((*tools)[j], "name") : "";
      if (name.empty()) return fmt::format("tools.{}: no name", j);
      if (!names.insert(name).second) return fmt::format("tools.{}: name {} used twice", j, name);
    }
  }

  auto messages = doc.find("messages");
  if (messages == doc.end() || !messages->is_array() || messages->empty()) {
    return "messages is not a non-empty list";
  }
  // Kept for the whole conversation, so an id may not come back even many messages later.
  std::set<std::string> ids;
  std::set<std::string> open;  // tool_use ids of the message just before
  for (size_t i = 0; i < messages->size(); ++i) {
    const json& msg = (*messages)[i];
    if (!msg.is_object()) return fmt::format("messages.{}: not an object", i);
    const std::string role = StringOf(msg, "role");
    if (role != "user" && role != "assistant") return fmt::format("messages.{}: role \"{}\"", i, role);
    // Must run before the lookup below: it guarantees that content exists, which operator[] on a
    // const object requires.
    if (auto err = CheckContent(msg, i); !err.empty()) return err;

    const json& content = msg["content"];
    std::set<std::string> asked;
    if (role == "user" && content.is_array()) {
      bool other_seen = false;
      for (size_t j = 0; j < content.size(); ++j) {
        const json& b = content[j];
        if (StringOf(b, "type") != "tool_result") {
          other_seen = true;
          continue;
        }
        const std::string id = StringOf(b, "tool_use_id");
        // Answered ids are erased, so this also catches a second result for the same tool_use.
        if (!open.contains(id)) {
          return fmt::format("messages.{}.content.{}: tool_result {} answers no tool_use of the message before", i, j, id);
        }
        if (other_seen) return fmt::format("messages.{}.content.{}: tool_result {} after another block", i, j, id);
        open.erase(id);
      }
    }
    // Every id must be answered in the very next message. If an assistant asks for t1 and t2 in
    // message 1 and message 2 answers only t1, the error names messages.1 and t2. Plain text or
    // another assistant message in between fails the same way. open is empty at i = 0, so i - 1
    // cannot wrap.
    if (!open.empty()) {
      return fmt::format("messages.{}: tool_use {} has no tool_result right after it", i - 1, *open.begin());
    }
    if (!content.is_array()) continue;
    // open is empty at this point, so it collects the ids of this message alone.
    for (size_t j = 0; j < content.size(); ++j) {
      const json& b = content[j];
      if (StringOf(b, "type") != "tool_use") continue;
      if (role != "assistant") return fmt::format("messages.{}.content.{}: tool_use in a user message", i, j);
      const std::string id = StringOf(b, "id");
      if (id.empty() || StringOf(b, "name").empty()) {
        return fmt::format("messages.{}.content.{}: tool_use without id or name", i, j);
      }
      // An empty object is accepted; a missing input or a JSON string is not.
      if (auto in = b.find("input"); in == b.end() || !in->is_object()) {
        return fmt::format("messages.{}.content.{}: tool_use {} without an object input", i, j, id);
      }
      if (!ids.insert(id).second) return fmt::format("messages.{}.content.{}: tool_use id {} used twice", i, j, id);
      open.insert(id);
    }
  }
  // The loop only checks open when another message follows, so a conversation that ends on a
  // tool_use is caught here.
  if (!open.empty()) return fmt::format("the last message's tool_use {} has no tool_result", *open.begin());
  return "";
}

}  // namespace

std::string FindRequestViolation(std::string_view body) { return Check(body); }

// For use in EXPECT_TRUE, which then prints the violation instead of a bare false.
testing::AssertionResult IsValidMessagesRequest(std::string_view body) {
  std::string err = Check(body);
  if (err.empty()) return testing::AssertionSuccess();
  return testing::AssertionFailure() << "invalid Messages-API request: " << err;
}

}  // namespace vornami::testutil
