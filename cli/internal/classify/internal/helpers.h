// Package-private helpers shared by the classification, client-only and
// bandwidth-probe files.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "base/error.h"
#include "base/files.h"
#include "base/json.h"
#include "base/json_record.h"
#include "classify/classification.h"

namespace vornami::classify::internal {

// A float truncated toward zero, held to the int64 range (NaN gives 0), so
// an absurd reading cannot overflow the conversion.
inline int64_t TruncInt64(double v) {
  if (!(v == v)) return 0;
  if (v >= 9.2e18) return INT64_MAX;
  if (v <= -9.2e18) return INT64_MIN;
  return static_cast<int64_t>(v);
}

// How the files' records word a member that does not decode.
inline constexpr base::json::RecordErrors kDecodeErrors{.field = "field {0}.{1}"};

// `name` in the configuration folder; the bare name when there is no home.
std::filesystem::path ConfigFile(std::string_view name);

// RFC 3339 with nanoseconds and the local offset.
std::string FormatTime(Time t);
base::Result<Time> DecodeTime(const base::json::Raw& raw);

// Creates the folder (0700) when missing, then replaces the file atomically
// with the two-space form of `compact` ("create directory %s: %w",
// "write <what> to %s: %w").
base::Status WriteFile(const std::filesystem::path& path, std::string_view compact,
                       std::string_view what);

// Reads and decodes one of the files ("read <what> from %s: %w", "parse
// <what> from %s: %w").
template <class T>
base::Result<T> LoadFile(const std::filesystem::path& path, std::string_view what) {
  auto text = base::ReadFile(path);
  if (!text) {
    return base::Fail(
        base::Error::Wrap(fmt::format("read {} from {}", what, path.string()), text.error()));
  }
  auto rec = T::FromJSON(*text);
  if (!rec) {
    return base::Fail(
        base::Error::Wrap(fmt::format("parse {} from {}", what, path.string()), rec.error()));
  }
  return rec;
}

}  // namespace vornami::classify::internal
