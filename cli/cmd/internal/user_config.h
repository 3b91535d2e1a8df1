// The older JSON settings file (~/.vornami/config.json, else config.yaml read
// as JSON), which only `config get` still reads.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"

namespace vornami::cmd {

struct UserConfig {
  struct Routing {
    std::string mode = "public";
  };
  struct Helper {
    std::string model = "qwen3.5:4b";
    int64_t port = 11435;
    int64_t max_parallel = 4;
  };
  Routing routing{};
  Helper helper{};
  bool auto_start = false;
};

UserConfig DefaultUserConfig();

// The file decoded over the defaults; a missing file (or home) gives the
// defaults. The routing mode "shared" reads as "public".
base::Result<UserConfig> LoadUserConfig();

// The documented configuration template `config reference` prints.
std::string ConfigReference();

}  // namespace vornami::cmd
