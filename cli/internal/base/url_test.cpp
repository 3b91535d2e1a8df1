/*
 * Checks the URL parser and the query functions on literal inputs, with no fixture or shared
 * state. Accepted URLs are compared part by part, refused ones only for the lack of a value, so
 * error texts are not pinned here.
 */
#include "base/url.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace vornami::base {
namespace {

TEST(URLTest, PartsAsNetURLReadsThem) {
  auto u = ParseURL("HTTPS://user:pw@Example.com:8443/a%20b/?q=1&x=%2F#frag");
  ASSERT_TRUE(u.has_value());
  EXPECT_EQ(u->scheme, "https");
  EXPECT_TRUE(u->has_authority);
  EXPECT_EQ(u->host, "Example.com:8443");
  EXPECT_EQ(u->hostname, "Example.com");
  EXPECT_EQ(u->port, "8443");
  EXPECT_EQ(u->path, "/a b/");
  EXPECT_EQ(u->raw_query, "q=1&x=%2F");

  auto v6 = ParseURL("http://[::1]:80/");
  ASSERT_TRUE(v6.has_value());
  EXPECT_EQ(v6->hostname, "::1");
  auto bare = ParseURL("example.com/page");
  ASSERT_TRUE(bare.has_value());
  EXPECT_EQ(bare->scheme, "");
  EXPECT_EQ(bare->path, "example.com/page");
  auto opaque = ParseURL("mailto:someone@example.com");
  ASSERT_TRUE(opaque.has_value());
  EXPECT_EQ(opaque->opaque, "someone@example.com");

  // In order: a space in the host, a port that isn't digits, a bad path escape, a colon before the
  // first slash without a scheme, an unclosed bracket and a control character.
  for (const char* bad : {"http://a b/", "http://host:port/", "http://x/%zz", "1.2.3.4:80/x", "http://[::1/", "a\nb"}) {
    EXPECT_FALSE(ParseURL(bad).has_value()) << bad;
  }
}

TEST(URLTest, QueriesDecodeAndEncodeInKeyOrder) {
  EXPECT_THAT(ParseQuery("b=2&a=x+y&bad=%zz&c&a=%2F"),
              ::testing::ElementsAre(std::pair<std::string, std::string>{"b", "2"},
                                     std::pair<std::string, std::string>{"a", "x y"},
                                     std::pair<std::string, std::string>{"c", ""},
                                     std::pair<std::string, std::string>{"a", "/"}));
  EXPECT_THAT(QueryValues("a=1&b=2&a=3", "a"), ::testing::ElementsAre("1", "3"));
  // The two "q" pairs keep their given order after sorting, which a plain unstable sort would not
  // promise.
  EXPECT_EQ(EncodeQuery({{"q", "a b&c"}, {"format", "json"}, {"q", "second"}}), "format=json&q=a+b%26c&q=second");
}

}  // namespace
}  // namespace vornami::base
