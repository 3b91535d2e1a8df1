// Paths written by models: absolute paths from another machine are rebased
// onto the local repository root, and a path that still does not exist is
// resolved to the file the model most likely meant.
#pragma once

#include <string>
#include <string_view>

namespace vornami::pathutil {

// Lexical clean of a "/"-separated path, as Go's path.Clean: no empty, "."
// or resolvable ".." components; ".." above a rooted path is dropped; "."
// for nothing.
std::string CleanPath(std::string_view p);

// The path rebased onto root ("<root>/<relative part>"), or the path
// unchanged when it is empty, already under root, has no recognisable
// repository part, or would leave root once cleaned.
std::string NormalizePath(std::string_view path, std::string_view root);

// The repository-relative part of a foreign path, or "".
std::string ExtractRelativePath(std::string_view path);

// A repository-relative path ("/"-joined) existing under root that best
// matches the relative path given, or "".
std::string FuzzyResolve(std::string_view path, std::string_view root);

// Longest common subsequence of the two byte strings over the longer
// length: 1 for equal texts, 0 when either is empty.
double Similarity(std::string_view a, std::string_view b);

}  // namespace vornami::pathutil
