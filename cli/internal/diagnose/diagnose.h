// Support bundles: one session of the local store, the configuration with
// its secrets masked, and a manifest describing both, packed into one
// tar.gz on the local disk. Nothing is uploaded.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace vornami::diagnose {

struct ManifestFlags {
  bool no_content = false;
  std::vector<std::string> redact_patterns{};  // left out when empty
  bool secrets_redacted = true;

  void ToJSON(base::json::Writer& w) const;
};

struct ContentEntry {
  std::string name{};
  std::string description{};
  bool redacted = false;  // left out when false
  int64_t size_bytes = 0;

  void ToJSON(base::json::Writer& w) const;
};

struct Manifest {
  int64_t schema_version = 1;
  std::chrono::system_clock::time_point generated_at{};
  std::string tool = "vornami diagnose";
  std::string vornami_version{};
  std::string os{};
  std::string arch{};
  std::string toolchain{};  // the compiler the program was built with
  std::string session_id{};
  ManifestFlags flags{};
  std::vector<ContentEntry> contents{};
  std::vector<std::string> notes{};  // left out when empty

  void ToJSON(base::json::Writer& w) const;
  // Indented by two blanks.
  std::string ToJSON() const;
};

struct Result {
  std::filesystem::path Path{};
  Manifest manifest{};
};

struct BuildOptions {
  std::string session_id{};
  std::string version{};
  bool no_content = false;
  std::vector<std::string> redact{};  // RE2 patterns, in order
  // Zero: now.
  std::chrono::system_clock::time_point time{};
  // Empty: the session store's default root.
  std::string sessions_root{};
  // Empty: the configuration's own path.
  std::filesystem::path config_path{};
  // Empty: `diagnostics` in the configuration folder.
  std::filesystem::path output_dir{};
};

base::Result<Result> Build(const BuildOptions& options);

}  // namespace vornami::diagnose
