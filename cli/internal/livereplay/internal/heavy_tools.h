// Material produced at materialization instead of being embedded: the
// heavy session's tool list (about 1.6 MB of regular, generated JSON).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vornami::livereplay {

struct generatedFile {
  std::string_view Path{};  // "testdata/...", like an embedded path
  std::string (*Make)() = nullptr;
};

std::vector<generatedFile> generatedMaterial();
// Deterministic: the same bytes on every call.
std::string heavySessionToolsJSON();

}  // namespace vornami::livereplay
