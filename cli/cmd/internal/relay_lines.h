// Lines of the relay's streamed answer, for the developer commands that
// read its server-sent events themselves.
#pragma once

#include <optional>
#include <string>

#include <fmt/format.h>

#include "base/error.h"
#include "connect/relay/relay_client.h"

namespace vornami::cmd {

class relayLineReader {
 public:
  explicit relayLineReader(relay::RelayStream& stream, size_t max_line = 1 << 20)
      : stream_(stream), max_line_(max_line) {}

  // The next line without its line end; nullopt at the end of the answer
  // (a last line without a line end is returned first).
  base::Result<std::optional<std::string>> Next() {
    while (true) {
      size_t nl = buf_.find('\n', pos_);
      if (nl != std::string::npos) {
        std::string line = buf_.substr(pos_, nl - pos_);
        pos_ = nl + 1;
        if (line.ends_with('\r')) line.pop_back();
        return line;
      }
      if (buf_.size() - pos_ > max_line_) return base::Fail("bufio.Scanner: token too long");
      if (done_) {
        if (pos_ >= buf_.size()) return std::optional<std::string>();
        std::string line = buf_.substr(pos_);
        pos_ = buf_.size();
        return line;
      }
      auto chunk = stream_.Read();
      if (!chunk) return base::Fail(chunk.error());
      buf_.erase(0, pos_);
      pos_ = 0;
      if (!*chunk) {
        done_ = true;
      } else {
        buf_ += **chunk;
      }
    }
  }

 private:
  relay::RelayStream& stream_;
  size_t max_line_;
  std::string buf_;
  size_t pos_ = 0;
  bool done_ = false;
};

}  // namespace vornami::cmd
