// Writing the embedded material out, reading the manifests and choosing a
// role's scenarios.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/files.h"
#include "livereplay/catalogue.h"
#include "livereplay/internal/embedded.h"
#include "livereplay/internal/heavy_tools.h"

namespace vornami::livereplay {

namespace fs = std::filesystem;
using manifestJSON = nlohmann::json;

// The binary search relies on the tree being sorted by Path. It yields the first path not less
// than the wanted one, which may be a different file or the end, so equality is checked before the
// entry is returned. An unknown path gives null.
const embeddedFile* findEmbedded(std::string_view path) {
  auto tree = embeddedTree();
  auto it = std::lower_bound(tree.begin(), tree.end(), path,
                             [](const embeddedFile& f, std::string_view p) { return f.Path < p; });
  if (it == tree.end() || it->Path != path) return nullptr;
  return &*it;
}

namespace {

// Both the size and the content test in sentinelIntact use this value. Changing it makes existing
// folders of the same version count as incomplete, so they are written anew.
inline constexpr std::string_view kSentinelBody = "ok\n";

// Reads errno when called, so it has to follow the failed system call before anything else can
// overwrite it.
base::Error materializeErrno(std::string_view what, const fs::path& p) {
  return base::Error(fmt::format("{} {}: {}", what, p.string(), std::strerror(errno)), base::ErrorCode::kIO);
}

// A complete earlier write: the sentinel is a regular file (not a link) that
// holds exactly what we write into it.
bool sentinelIntact(const fs::path& sentinel) {
  struct stat st{};
  if (::lstat(sentinel.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  // Checking the size first avoids loading a large file that cannot match. A file holding only "o"
  // has 1 byte instead of 3 and is turned down here.
  if (st.st_size != static_cast<off_t>(kSentinelBody.size())) return false;
  auto body = base::ReadFile(sentinel);
  return body && *body == kSentinelBody;
}

// Creates the missing folders of `rel` below `root`, mode 0700. A component
// that exists must be a real folder: a link is never followed out.
base::Status makeMaterialDirs(const fs::path& root, const fs::path& rel) {
  fs::path cur = root;
  // Walks down one component at a time. Files share parent folders, so finding a component already
  // there is the normal case after the first file. An empty rel creates nothing.
  for (const auto& part : rel) {
    cur /= part;
    if (::mkdir(cur.c_str(), 0700) == 0) continue;
    if (errno != EEXIST) return base::Fail(materializeErrno("mkdir", cur));
    struct stat st{};
    // lstat describes the link itself, so a link to a folder fails the S_ISDIR test below; stat
    // would accept it.
    if (::lstat(cur.c_str(), &st) != 0) return base::Fail(materializeErrno("stat", cur));
    if (!S_ISDIR(st.st_mode)) return base::Fail(fmt::format("mkdir {}: exists and is not a folder", cur.string()));
  }
  return {};
}

// A new file only (O_EXCL, O_NOFOLLOW): the folder was just emptied, so
// anything already there was put there behind our back.
base::Status writeMaterialFile(const fs::path& path, std::string_view data) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return base::Fail(materializeErrno("create", path));
  size_t done = 0;
  while (done < data.size()) {
    // write may take fewer bytes than offered, so the loop goes on from done. An interrupted call
    // is simply repeated, and empty data leaves an empty file.
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      // The error is built before close, which may change errno.
      auto err = materializeErrno("write", path);
      ::close(fd);
      return base::Fail(err);
    }
    done += static_cast<size_t>(n);
  }
  // Some file systems report a failed write only at close, so this result counts as well.
  if (::close(fd) != 0) return base::Fail(materializeErrno("close", path));
  return {};
}

base::Status extractOne(const fs::path& versionDir, std::string_view embeddedPath, std::string_view data) {
  // Normalizing works on the text alone and moves any climbing parts to the front: a/../../b
  // becomes ../b. That is why testing the first component is enough below.
  fs::path rel = fs::path(std::string(embeddedPath)).lexically_normal();
  // Generated paths never climb; refuse one that would rather than write
  // outside the version folder.
  if (rel.is_absolute() || rel.empty() || *rel.begin() == "..") {
    return base::Fail(fmt::format("embedded path {} leaves the tree", embeddedPath));
  }
  if (auto st = makeMaterialDirs(versionDir, rel.parent_path()); !st) return st;
  return writeMaterialFile(versionDir / rel, data);
}

}  // namespace

base::Result<std::string> materializeScenariosIn(const std::string& home) {
  if (home.empty()) return base::Fail(base::Error::Wrap("home dir", base::Error("home folder unknown")));
  // The version is part of the path, so raising kHarnessVersion starts a new folder and leaves the
  // older ones alone. Changed material under an unchanged version is not picked up where an intact
  // sentinel already exists.
  fs::path versionDir = fs::path(home) / ".vornami" / "eval-scenarios" / fmt::format("v{}", kHarnessVersion);
  fs::path result = versionDir / "testdata";
  fs::path sentinel = versionDir / ".materialized";
  // Only the sentinel is checked, not the files beside it, so a file deleted by hand stays missing
  // until the folder is rewritten.
  if (sentinelIntact(sentinel)) return result.string();

  // remove_all deletes a link, never what it points to.
  std::error_code ec;
  fs::remove_all(versionDir, ec);
  if (ec) return base::WrapFail("clean scenario cache", base::Error(ec.message(), base::ErrorCode::kIO));
  if (auto st = base::EnsureDir(versionDir.parent_path(), 0700); !st) {
    return base::WrapFail("extract scenarios", st.error());
  }
  // A plain mkdir treats an existing folder as an error, so the writing below starts in a folder
  // created by this very call. The parent, by contrast, may already exist.
  if (::mkdir(versionDir.c_str(), 0700) != 0) {
    return base::WrapFail("extract scenarios", materializeErrno("mkdir", versionDir));
  }
  for (const auto& f : embeddedTree()) {
    if (auto st = extractOne(versionDir, f.Path, f.Data); !st) return base::WrapFail("extract scenarios", st.error());
  }
  for (const auto& g : generatedMaterial()) {
    // Generated content is made only when a rewrite is needed. The named string keeps the bytes
    // alive while extractOne works on a view of them.
    std::string data = g.Make();
    if (auto st = extractOne(versionDir, g.Path, data); !st) return base::WrapFail("extract scenarios", st.error());
  }
  // Must stay the last step. Any failure above returns without a sentinel, so the next call wipes
  // the partial tree and starts again.
  if (auto st = writeMaterialFile(sentinel, kSentinelBody); !st) {
    return base::WrapFail("write materialize sentinel", st.error());
  }
  return result.string();
}

base::Result<std::string> MaterializeScenarios() { return materializeScenariosIn(base::HomeDir().string()); }

bool ScenarioManifest::hasRole(const protocol::EvalRole& role) const {
  return std::find(Roles.begin(), Roles.end(), role) != Roles.end();
}

base::Result<ScenarioManifest> ScenarioManifest::FromJSON(std::string_view text) {
  try {
    auto j = manifestJSON::parse(text);
    if (!j.is_object()) return base::Fail("manifest is not an object", base::ErrorCode::kInvalidArgument);
    ScenarioManifest m;
    // An absent key and an explicit null both leave the field at its default; the other fields
    // follow the same rule. A value of the wrong type throws, so "repeats": "3" rejects the whole
    // manifest through the catch below.
    auto str = [&](const char* key, std::string& out) {
      if (j.contains(key) && !j[key].is_null()) out = j[key].get<std::string>();
    };
    str("name", m.Name);
    if (j.contains("roles") && !j["roles"].is_null()) {
      for (const auto& r : j["roles"]) m.Roles.push_back(protocol::EvalRole{r.get<std::string>()});
    }
    if (j.contains("curated") && !j["curated"].is_null()) m.Curated = j["curated"].get<bool>();
    if (j.contains("eval_version") && !j["eval_version"].is_null()) m.EvalVersion = j["eval_version"].get<int>();
    if (j.contains("repeats") && !j["repeats"].is_null()) m.Repeats = j["repeats"].get<int>();
    str("source", m.Source);
    if (j.contains("anonymised") && !j["anonymised"].is_null()) m.Anonymised = j["anonymised"].get<bool>();
    if (j.contains("capabilities") && !j["capabilities"].is_null()) {
      m.Capabilities = j["capabilities"].get<std::vector<std::string>>();
    }
    str("notes", m.Notes);
    str("role_fixtures_file", m.RoleFixturesFile);
    str("pressure", m.Pressure);
    return m;
  } catch (const std::exception& e) {
    return base::Fail(e.what(), base::ErrorCode::kInvalidArgument);
  }
}

namespace {
// Manifests are compiled into the program, so a broken one cannot be put right at run time; the
// process prints the message and aborts.
[[noreturn]] void manifestPanic(const std::string& msg) {
  std::fprintf(stderr, "panic: %s\n", msg.c_str());
  std::abort();
}
}  // namespace

std::map<std::string, ScenarioManifest> LoadManifests() {
  constexpr std::string_view dir = "testdata/eval_manifests/";
  std::map<std::string, ScenarioManifest> out;
  bool any = false;
  for (const auto& f : embeddedTree()) {
    if (!f.Path.starts_with(dir)) continue;
    // Set before the name filter, so the panic after the loop means no embedded path lies under
    // the folder at all. Nested files and other extensions are skipped silently.
    any = true;
    std::string_view name = f.Path.substr(dir.size());
    if (name.find('/') != std::string_view::npos || !name.ends_with(".json")) continue;
    auto m = ScenarioManifest::FromJSON(f.Data);
    if (!m) manifestPanic(fmt::format("livereplay: parse manifest {}: {}", name, m.error().message()));
    // The key is copied from Name before the assignment moves the record out. If two manifests
    // carry the same name, the one with the later path replaces the earlier.
    out[m->Name] = std::move(*m);
  }
  if (!any) manifestPanic("livereplay: read manifests: testdata/eval_manifests: no such folder");
  return out;
}

std::vector<Scenario> ScenariosForRole(const protocol::EvalRole& role, bool curatedOnly) {
  auto manifests = LoadManifests();
  std::vector<Scenario> out;
  // Results keep the order of allScenarios, not the name order of the manifest map. The curated
  // flag can only narrow the choice, since the usable and role tests come first.
  for (auto& s : allScenarios()) {
    auto it = manifests.find(s.Name);
    if (it == manifests.end()) continue;
    const auto& m = it->second;
    if (!m.usable() || !m.hasRole(role)) continue;
    if (curatedOnly && !m.Curated) continue;
    out.push_back(std::move(s));
  }
  return out;
}

}  // namespace vornami::livereplay
