// Chat bodies as the proxy takes them, and attached PDFs as text.
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "gateway/internal/chat.h"
#include "testutil/documents.h"
#include "testutil/matchers.h"

namespace vornami::gateway {
namespace {

using nlohmann::json;
using testing::HasSubstr;
using testing::Not;
using testing::StartsWith;

// Checks adaptChatBody and extractPDFText against exact JSON, text and error messages. Chat bodies
// are built as JSON values, serialized by Adapted and parsed back, so key order and spacing play
// no part in the comparisons. PDFs are generated in memory by PDF64, then either wrapped by
// DocBlock for the body tests or handed straight to the extractor. The tests share no state, and
// the failure cases sit in tables whose loops name the failing row.
std::string PDF64(const std::vector<std::string>& pages, bool locked = false) {
  return base::EncodeBase64(testutil::MakePDF(pages, locked));
}

// Both arguments go in verbatim, so a test can pass a padded media type or broken base64 on
// purpose.
json DocBlock(std::string media_type, std::string data) {
  return {{"type", "document"}, {"source", {{"type", "base64"}, {"media_type", media_type}, {"data", data}}}};
}

// EXPECT doesn't leave the function, so a failed adaptation is recorded and a null JSON value
// comes back instead of an error being dereferenced.
json Adapted(const json& body) {
  auto out = adaptChatBody(body.dump());
  EXPECT_THAT(out, testutil::IsOk());
  return out ? json::parse(*out) : json();
}

TEST(AdaptChatBody, UnwrapsPayloadAndForcesStreaming) {
  json msgs = json::array({{{"role", "user"}, {"content", "hi"}}});
  // Only what is inside the payload survives: the outer session key is missing from the expected
  // body, and stream false comes out as true.
  json wrapped = {{"payload", {{"model", "m"}, {"messages", msgs}, {"stream", false}}}, {"session", "x"}};
  json out = Adapted(wrapped);
  EXPECT_EQ(out, json({{"model", "m"}, {"messages", msgs}, {"stream", true}}));

  // Without a payload key the top-level object is itself the chat body, and its other fields are
  // kept.
  out = Adapted({{"messages", msgs}, {"stream", false}, {"max_tokens", 9}});
  EXPECT_EQ(out["stream"], true);
  EXPECT_EQ(out["max_tokens"], 9);
  EXPECT_EQ(out["messages"], msgs);  // a plain string content passes unchanged
}

TEST(AdaptChatBody, Errors) {
  // An outer messages array doesn't rescue a bad payload, nor one that lacks messages: once a
  // payload is present, only its own content counts.
  struct Case {
    std::string body;
    std::string want;
  } cases[] = {
      {"not json", "invalid JSON request body"},
      {"[1]", "invalid JSON request body"},
      {R"({"payload":[1],"messages":[]})", "invalid payload object"},
      {R"({"payload":"x"})", "invalid payload object"},
      {R"({"model":"m"})", "messages array is required"},
      {R"({"payload":{"model":"m"},"messages":[]})", "messages array is required"},
      {R"({"messages":{"role":"user"}})", "messages is not an array"},
  };
  for (const auto& c : cases) {
    auto out = adaptChatBody(c.body);
    ASSERT_FALSE(out.has_value()) << c.body;
    EXPECT_EQ(out.error().message(), c.want) << c.body;
  }
}

TEST(AdaptChatBody, PDFDocumentsBecomeText) {
  const std::string pdf = PDF64({"Quarterly report\nRevenue rose 12%"});
  // Blocks 1 and 2 must be converted, the second despite its padding, mixed case and x-pdf type.
  // Blocks 3 and 4, another media type and a document with no source, stay as they are. Block 5 is
  // declared a PDF but can't be decoded.
  json content = json::array({{{"type", "text"}, {"text", "Summarise this"}},
                              DocBlock("application/pdf", pdf),
                              DocBlock("  Application/X-PDF ", pdf),
                              DocBlock("text/plain", "aGVsbG8="),
                              {{"type", "document"}, {"title", "no source"}},
                              DocBlock("application/pdf", "%%% not base64 %%%")});
  json body = {{"messages", json::array({{{"role", "user"}, {"content", content}},
                                         {{"role", "assistant"}, {"content", "plain"}}})}};
  json out = Adapted(body);
  const json& blocks = out["messages"][0]["content"];
  // Blocks are replaced one for one, so the count and positions hold; the indexing below depends
  // on it.
  ASSERT_EQ(blocks.size(), 6u);
  EXPECT_EQ(blocks[0], content[0]);
  for (int i : {1, 2}) {
    EXPECT_EQ(blocks[i]["type"], "text");
    EXPECT_THAT(blocks[i]["text"].get<std::string>(), StartsWith("Contents of attached PDF:\n\nQuarterly report"));
    EXPECT_THAT(blocks[i]["text"].get<std::string>(), HasSubstr("Revenue rose 12%"));
  }
  EXPECT_EQ(blocks[3], content[3]);
  EXPECT_EQ(blocks[4], content[4]);
  // One unreadable attachment doesn't fail the request; the reason takes its place as a text
  // block.
  EXPECT_EQ(blocks[5], json({{"type", "text"}, {"text", "[attached PDF could not be read: invalid base64]"}}));
  EXPECT_EQ(out["messages"][1], body["messages"][1]);
}

TEST(ExtractPDFText, Failures) {
  const std::string pdf = testutil::MakePDF({"some text"});
  // Blank input counts as empty, not as invalid base64. The damaged file has a PDF header but a
  // catalog pointing to an absent object, and gets the same message as plain text.
  struct Case {
    std::string name;
    std::string data;
    std::string want;
  } cases[] = {
      {"not base64", "@@@@", "invalid base64"},
      {"empty", "  \n ", "empty document"},
      {"not a PDF", base::EncodeBase64("hello, world"), "not a readable PDF"},
      {"damaged", base::EncodeBase64("%PDF-1.4\n1 0 obj\n<< /Type /Catalog /Pages 9 0 R"), "not a readable PDF"},
      {"encrypted", PDF64({"secret"}, /*locked=*/true), "not a readable PDF: it is encrypted with a password"},
      {"image only", PDF64({""}), "no extractable text (scanned or image-only PDF)"},
  };
  for (const auto& c : cases) {
    auto out = extractPDFText(c.data);
    ASSERT_FALSE(out.has_value()) << c.name;
    EXPECT_EQ(out.error().message(), c.want) << c.name;
  }
  // Line breaks inside the base64 text are skipped.
  std::string wrapped = base::EncodeBase64(pdf);
  // The step is 77 because each inserted newline takes a position too: breaks at 76 and 153 leave
  // 76 characters between them.
  for (size_t i = 76; i < wrapped.size(); i += 77) wrapped.insert(i, "\n");
  auto out = extractPDFText("\n" + wrapped + "\n");
  ASSERT_THAT(out, testutil::IsOk());
  EXPECT_EQ(*out, "Contents of attached PDF:\n\nsome text");
}

TEST(ExtractPDFText, CapsTextAndPages) {
  // 90 pages of 50 lines of 60 characters: about 275,000 bytes of text.
  std::vector<std::string> pages;
  for (int p = 0; p < 90; ++p) {
    std::string page;
    // Five digits, a space and 54 letters make 60 characters, 61 with the newline; 61 × 50 × 90 =
    // 274,500 bytes, which must exceed kMaxPDFText for the cut to happen.
    for (int l = 0; l < 50; ++l) page += fmt::format("{:03d}{:02d} {}\n", p, l, std::string(54, 'x'));
    pages.push_back(page);
  }
  auto out = extractPDFText(PDF64(pages));
  ASSERT_THAT(out, testutil::IsOk());
  const std::string head = "Contents of attached PDF:\n\n";
  const std::string tail = "\n\n[…PDF text truncated]";
  ASSERT_THAT(*out, StartsWith(head));
  ASSERT_THAT(*out, testing::EndsWith(tail));
  // The cap covers the extracted text alone; heading and marker come on top. All sizes are in
  // bytes, so the ellipsis counts as more than one.
  EXPECT_EQ(out->size(), head.size() + kMaxPDFText + tail.size());
  EXPECT_THAT(*out, HasSubstr("00000 xxx"));

  // Pages past the cap are not read.
  out = extractPDFText(PDF64({"first page", "second page", "third page"}), kMaxPDFText, 2);
  ASSERT_THAT(out, testutil::IsOk());
  EXPECT_THAT(*out, HasSubstr("first page"));
  EXPECT_THAT(*out, HasSubstr("second page"));
  EXPECT_THAT(*out, Not(HasSubstr("third page")));
  // Dropped pages bring the same marker, although this text is far below the byte cap.
  EXPECT_THAT(*out, testing::EndsWith(tail));

  // With a cap of 2, "abc" is cut to "ab" while heading and marker stay whole.
  out = extractPDFText(PDF64({"abc"}), 2);
  ASSERT_THAT(out, testutil::IsOk());
  EXPECT_EQ(*out, head + "ab" + tail);
}

}  // namespace
}  // namespace vornami::gateway
