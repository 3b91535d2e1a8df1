// Temporary folders and environment for tests: a private folder removed with
// everything in it when the object goes, environment variables restored, and
// a private HOME made of the two.
//
//   testutil::TempDir dir("session");   // /tmp/vn-session-XXXXXX
//   testutil::TempHome home;            // HOME points into a fresh folder
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace vornami::testutil {

class TempDir {
 public:
  // A new empty folder (mode 0700) named "vn-<name>-XXXXXX" under the
  // system's temporary folder. Aborts the test program when none can be made.
  explicit TempDir(std::string_view name = "test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::filesystem::path& rel) const { return path_ / rel; }

 private:
  std::filesystem::path path_;
};

// Sets or unsets environment variables and restores the earlier values when
// it goes. Not for tests that run threads reading the environment.
class ScopedEnv {
 public:
  ScopedEnv() = default;
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

  // nullopt unsets the variable.
  void Set(const std::string& name, std::optional<std::string> value);

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

// Whole-file reads and writes for checking what code under test wrote: the
// bytes of a file (empty when unreadable), a file written with its parent
// folders, and a path's permission bits (0 when it does not exist).
std::string ReadText(const std::filesystem::path& path);
void WriteText(const std::filesystem::path& path, std::string_view text);
unsigned FileMode(const std::filesystem::path& path);

// HOME pointed at a fresh temporary folder while the object lives.
class TempHome {
 public:
  explicit TempHome(std::string_view name = "home") : dir_(name) {
    env_.Set("HOME", dir_.path().string());
  }

  const std::filesystem::path& path() const { return dir_.path(); }

 private:
  TempDir dir_;  // declared first: removed after HOME is restored
  ScopedEnv env_;
};

}  // namespace vornami::testutil
