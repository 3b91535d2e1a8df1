// The scenario material carried inside the program: a read-only tree of
// files under "testdata/", identical contents stored once.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

namespace vornami::livereplay {

struct embeddedFile {
  std::string_view Path{};  // "testdata/...", "/"-separated
  std::string_view Data{};
};

// Every file, sorted by path.
std::span<const embeddedFile> embeddedTree();
size_t embeddedDistinctBlobs();
// The bytes of one embedded file; nullptr when absent.
const embeddedFile* findEmbedded(std::string_view path);

}  // namespace vornami::livereplay
