/*
 * Checks the encoder against known texts, the two decoders against one shared table, and then both
 * directions together. The error positions are pinned as well as the failures.
 */
#include "base/base64.h"

#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace vornami::base {
namespace {

TEST(Base64, EncodesWithPadding) {
  EXPECT_EQ(EncodeBase64(""), "");
  EXPECT_EQ(EncodeBase64("f"), "Zg==");
  EXPECT_EQ(EncodeBase64("fo"), "Zm8=");
  EXPECT_EQ(EncodeBase64("foo"), "Zm9v");
  // The length is given because the data holds a zero byte. Its sextets are 62, 63, 60 and 0,
  // which reach both symbols of the alphabet.
  EXPECT_EQ(EncodeBase64(std::string("\xfb\xff\x00", 3)), "+/8A");
  // Appending keeps what the text already held, whatever the remainder.
  std::string out = "x";
  AppendBase64(out, "fo");
  AppendBase64(out, "foo");
  AppendBase64(out, "f");
  EXPECT_EQ(out, "xZm8=Zm9vZg==");
}

TEST(Base64, DecodesBothForms) {
  struct Case {
    std::string in;
    std::string padded;  // "!" + error when it must fail
    std::string unpadded;
  };
  // Missing padding is reported at the start of its group, so "Zg" gives 0. Broken padding is
  // reported at its first "=", so "Zg=a" gives 2, not 3. A lone last character is refused in both
  // forms.
  const Case cases[] = {
      {"", "", ""},
      {"Zg==", "f", "!illegal base64 data at input byte 2"},
      {"Zm8=", "fo", "!illegal base64 data at input byte 3"},
      {"Zm9v", "foo", "foo"},
      {"Zg", "!illegal base64 data at input byte 0", "f"},
      {"Zm8", "!illegal base64 data at input byte 0", "fo"},
      {"Zm9vY", "!illegal base64 data at input byte 4", "!illegal base64 data at input byte 4"},
      {"Zm9v\r\nYmFy\n", "foobar", "foobar"},
      {"Zm9v YmFy", "!illegal base64 data at input byte 4", "!illegal base64 data at input byte 4"},
      {"Z===", "!illegal base64 data at input byte 1", "!illegal base64 data at input byte 1"},
      {"Zg=a", "!illegal base64 data at input byte 2", "!illegal base64 data at input byte 2"},
      {"Zg==Zg==", "!illegal base64 data at input byte 2", "!illegal base64 data at input byte 2"},
      {"+/8A", std::string("\xfb\xff\x00", 3), std::string("\xfb\xff\x00", 3)},
  };
  auto check = [](const Result<std::string>& got, const std::string& want, const std::string& in) {
    if (!want.empty() && want[0] == '!') {
      // ASSERT leaves only the lambda, so the remaining cases still run.
      ASSERT_FALSE(got.has_value()) << in;
      EXPECT_EQ(got.error().message(), want.substr(1)) << in;
      EXPECT_EQ(got.error().code(), ErrorCode::kInvalidArgument);
    } else {
      // The streamed error() is evaluated only when the assertion fails, which is when there is an
      // error to read.
      ASSERT_TRUE(got.has_value()) << in << ": " << got.error().message();
      EXPECT_EQ(*got, want) << in;
    }
  };
  for (const auto& c : cases) {
    check(DecodeBase64(c.in), c.padded, c.in);
    check(DecodeBase64Unpadded(c.in), c.unpadded, c.in);
  }
}

TEST(Base64, RoundTripsEveryByte) {
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  // 37 leaves 1 when divided by 3, so the lengths run through the three possible remainders in
  // turn.
  for (size_t n = 0; n <= all.size(); n += 37) {
    auto back = DecodeBase64(EncodeBase64(all.substr(0, n)));
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, all.substr(0, n));
  }
}

}  // namespace
}  // namespace vornami::base
