/*
 * Checks how the log ring cuts text into entries and which entries survive once it wraps, reading
 * everything back through Entries.
 */
#include "app/logring.h"

#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace vornami::app {
namespace {

std::vector<std::string> Messages(const LogBuffer& ring) {
  std::vector<std::string> out;
  for (const auto& e : ring.Entries()) out.push_back(e.Message);
  return out;
}

TEST(LogBufferTest, SplitsTrimsAndSkipsBlankLines) {
  LogBuffer ring(10);
  // The result counts all five input bytes, blank line and line feeds included, not the two lines
  // stored.
  EXPECT_EQ(ring.Write("a\n\nb\n"), 5u);
  auto entries = ring.Entries();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].Message, "a");
  EXPECT_EQ(entries[1].Message, "b");
  EXPECT_EQ(entries[0].Time, entries[1].Time);
  EXPECT_EQ(entries[0].Time.size(), 8u);  // 09:05:07
  EXPECT_EQ(entries[0].Time[2], ':');

  EXPECT_EQ(ring.Write("  \n\t\n\n"), 6u);
  EXPECT_EQ(ring.Entries().size(), 2u);
  (void)ring.Write("with cr\r\n");
  EXPECT_EQ(Messages(ring).back(), "with cr");
}

TEST(LogBufferTest, KeepsTheLastLinesInOrder) {
  // The sizes cover a ring just filled, one that wrapped by a single slot, and one that wrapped
  // more than once. After 501 writes the oldest line left is 501 - 499 = 2.
  for (int written : {500, 501, 1234}) {
    LogBuffer ring(kLogRingSize);
    for (int i = 1; i <= written; ++i) (void)ring.Write("line " + std::to_string(i) + "\n");
    auto msgs = Messages(ring);
    ASSERT_EQ(msgs.size(), 500u) << written;
    EXPECT_EQ(msgs.front(), "line " + std::to_string(written - 499)) << written;
    EXPECT_EQ(msgs.back(), "line " + std::to_string(written)) << written;
  }
  LogBuffer empty(3);
  EXPECT_TRUE(empty.Entries().empty());
}

}  // namespace
}  // namespace vornami::app
