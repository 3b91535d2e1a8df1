// Result files under ~/.vornami, the history of network results and the
// staleness test of a saved network result.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "base/files.h"
#include "base/json.h"
#include "base/text.h"
#include "eval/results.h"

namespace vornami::eval {

namespace fs = std::filesystem;
namespace json = base::json;
using base::Result;
using base::Status;

namespace {

Result<fs::path> evalFilePath(std::string_view name) {
  const fs::path home = base::HomeDir();
  if (home.empty()) return base::Fail("eval: cannot find the home folder", base::ErrorCode::kNotFound);
  return home / ".vornami" / name;
}

// Indented like the other files under ~/.vornami, and replaced whole: a
// crash mid-write leaves the previous result, which the bootstrap reads.
Status saveIndented(const Result<fs::path>& path, const std::string& compact) {
  if (!path) return std::unexpected(path.error());
  if (auto st = base::EnsureDir(path->parent_path(), 0700); !st) return st;
  return base::WriteFileAtomic(*path, json::Indent(compact), 0600);
}

// Appends `line` to the open file so the file gains the whole line or
// nothing: a short write is cut back off. A file a crashed writer left
// without its final line feed gets one first, so the new line stands alone.
Status appendWholeLine(int fd, std::string line, const fs::path& path) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(base::ErrnoError("stat", path, errno));
  const off_t before = st.st_size;
  if (before > 0) {
    char last = 0;
    if (::pread(fd, &last, 1, before - 1) != 1) return std::unexpected(base::ErrnoError("read", path, errno));
    if (last != '\n') line.insert(line.begin(), '\n');
  }
  if (auto w = base::WriteAll(fd, line, path); !w) {
    if (::ftruncate(fd, before) != 0) {
      // Nothing more to do: the write's failure is what the caller hears.
    }
    return w;
  }
  if (::fsync(fd) != 0) {
    const int err = errno;
    if (::ftruncate(fd, before) != 0) {
      // As above.
    }
    return std::unexpected(base::ErrnoError("sync", path, err));
  }
  return {};
}

}  // namespace

Result<fs::path> ResultPath() { return evalFilePath("eval.json"); }
Result<fs::path> MatrixResultPath() { return evalFilePath("eval-matrix.json"); }
Result<fs::path> NetworkResultPath() { return evalFilePath("eval-network.json"); }
Result<fs::path> EvalHistoryPath() { return evalFilePath("eval-history.jsonl"); }
Result<fs::path> TranscriptsRoot() { return evalFilePath("eval-transcripts"); }

Status SaveResult(const EvalResult& result) { return saveIndented(ResultPath(), result.ToJSON()); }

Status SaveMatrixResult(const MatrixResult& result) {
  return saveIndented(MatrixResultPath(), result.ToJSON());
}

Status SaveNetworkResult(const NetworkEvalResult& result) {
  return saveIndented(NetworkResultPath(), result.ToJSON());
}

Result<NetworkEvalResult> LoadNetworkResult() {
  auto path = NetworkResultPath();
  if (!path) return std::unexpected(path.error());
  auto text = base::ReadFile(*path);
  if (!text) return std::unexpected(text.error());
  return NetworkEvalResult::FromJSON(*text);
}

Status AppendEvalHistory(NetworkEvalResult& result) {
  auto path = EvalHistoryPath();
  if (!path) return std::unexpected(path.error());
  if (auto st = base::EnsureDir(path->parent_path(), 0700); !st) return st;
  result.SchemaVersion = 1;
  std::string line = result.ToJSON();
  line.push_back('\n');

  const int fd = ::open(path->c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(base::ErrnoError("open", *path, errno));
  Status st = appendWholeLine(fd, std::move(line), *path);
  ::close(fd);  // a failed close is not reported: the line is synced
  return st;
}

Staleness EvalStaleness(const NetworkEvalResult* record, std::string_view model, int64_t suite_version,
                        std::chrono::system_clock::time_point now, std::chrono::hours max_age) {
  if (record == nullptr) {
    return {true, fmt::format("no eval on record for {} — run `vornami eval --tier quick`", model)};
  }
  if (record->Model != model) {
    return {true, fmt::format("last eval was for {}, now serving {} — run `vornami eval --tier quick`",
                              record->Model, model)};
  }
  if (suite_version > 0 && record->EvalSuiteVersion != suite_version) {
    return {true, fmt::format("eval suite changed (evaluated v{}, current v{}) — re-run `vornami eval "
                              "--tier quick`",
                              record->EvalSuiteVersion, suite_version)};
  }
  if (!record->Timestamp.empty() && max_age.count() > 0) {
    if (auto at = base::ParseRFC3339(record->Timestamp)) {
      const auto elapsed = now - *at;
      if (elapsed > max_age) {
        const double hours = std::chrono::duration<double, std::ratio<3600>>(elapsed).count();
        return {true, fmt::format("eval is {} days old — re-run `vornami eval --tier quick`",
                                  static_cast<int64_t>(hours / 24))};
      }
    }
  }
  return {};
}

Staleness CheckModelEvalStale(std::string_view model, int64_t suite_version) {
  auto record = LoadNetworkResult();
  return EvalStaleness(record ? &*record : nullptr, model, suite_version,
                       std::chrono::system_clock::now(), std::chrono::hours(720));
}

}  // namespace vornami::eval
