// The checker of Messages-API request bodies that our rewrites hand on: a
// request a stage rewrote must still be one the API accepts.
//
//   EXPECT_TRUE(testutil::IsValidMessagesRequest(body));
//
// Rules:
//   - a JSON object whose "messages" is a non-empty list;
//   - every message has role "user" or "assistant" and content that is a
//     non-blank string or a non-empty list of typed blocks; a text block's
//     text is not blank;
//   - tool_use blocks only in assistant messages, each with an id (unique in
//     the request), a name and an object input;
//   - the message after an assistant message with tool_use blocks is a user
//     message that answers every one of them with a tool_result;
//   - every tool_result answers a tool_use of the message just before it,
//     once, and stands before any other block of its message;
//   - "tools", when present, is a list of objects with non-empty, distinct
//     names.
//
// Available to test binaries only (it links GoogleTest).
#pragma once

#include <string>
#include <string_view>

namespace testing {
class AssertionResult;
}

namespace vornami::testutil {

// The first rule `body` breaks, or empty text for a valid request.
std::string FindRequestViolation(std::string_view body);

// GoogleTest form: success, or a failure naming the broken rule.
testing::AssertionResult IsValidMessagesRequest(std::string_view body);

}  // namespace vornami::testutil
