// Standard base64 (A-Z a-z 0-9 + /), as Go's StdEncoding and RawStdEncoding
// read and write it: carriage returns and line feeds inside the text are
// skipped, anything else outside the alphabet is refused.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace vornami::base {

// With "=" padding.
std::string EncodeBase64(std::string_view data);
// The same, appended to `out`.
void AppendBase64(std::string& out, std::string_view data);
// Padding required. Fails with "illegal base64 data at input byte N"
// (kInvalidArgument), N counted without the skipped line ends.
Result<std::string> DecodeBase64(std::string_view text);
// No padding allowed (an "=" is illegal); otherwise as DecodeBase64.
Result<std::string> DecodeBase64Unpadded(std::string_view text);

}  // namespace vornami::base
