// The capture switch, the writer of capture files and the project facts
// (folder, git state) a turn carries.
#include "capture/capture.h"

#include <re2/re2.h>

#include <cstdlib>
#include <ctime>
#include <system_error>

#include <fmt/format.h>

#include "base/files.h"
#include "base/json_record.h"
#include "base/text.h"
#include "capture/internal/helpers.h"
#include "logx/logx.h"
#include "protocol/ids.h"

namespace vornami::capture {

namespace fs = std::filesystem;
namespace json = base::json;
using Clock = std::chrono::system_clock;

// ---- Switch ----------------------------------------------------------------

namespace {

std::mutex g_switch_mu;
bool g_switch = false;

}  // namespace

void Enable() {
  std::lock_guard lock(g_switch_mu);
  g_switch = true;
}

void Disable() {
  std::lock_guard lock(g_switch_mu);
  g_switch = false;
}

bool Enabled() {
  std::lock_guard lock(g_switch_mu);
  if (g_switch) return true;
  const char* env = std::getenv("VORNAMI_CAPTURE");
  return env != nullptr && *env != '\0';
}

// ---- Names -----------------------------------------------------------------

namespace internal {

std::string deriveSessionID(const json::RawObject& body, Clock::time_point now) {
  if (auto it = body.find("messages"); it != body.end()) {
    if (auto messages = ParseMessages(it->second)) {
      for (const auto& m : *messages) {
        if (m.role != "user") continue;
        // The session id's digest, without its "sess_" prefix.
        return protocol::NewSessionID(m.content.text(), "").substr(5);
      }
    }
  }
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch());
  return std::to_string(ms.count());
}

std::string sanitizeModel(std::string_view model) {
  std::string out;
  out.reserve(model.size());
  for (char c : model) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                c == '.' || c == '_' || c == '-';
    out += keep ? c : c == ' ' ? '_' : '-';
  }
  return out.empty() ? "unknown" : out;
}

std::string FolderName(Clock::time_point start, std::string_view model, std::string_view id) {
  std::time_t t = Clock::to_time_t(start);
  std::tm local{};
  localtime_r(&t, &local);
  char when[32];
  std::strftime(when, sizeof when, "%Y-%m-%dT%H-%M-%S", &local);
  return fmt::format("{}_{}_{}", when, sanitizeModel(model), id.substr(0, 8));
}

}  // namespace internal

// ---- Project facts ---------------------------------------------------------

namespace {

// The first "Primary working directory: ..." line of `text`, trimmed.
std::string SearchProjectDir(std::string_view text) {
  static const RE2 kPattern(R"(Primary working directory:\s*(.+))");
  std::string dir;
  if (!RE2::PartialMatch(text, kPattern, &dir)) return "";
  return base::TrimSpace(dir);
}

struct SystemBlock {
  std::string type;
  std::string text;

  static base::Result<SystemBlock> FromJSON(std::string_view raw) {
    static constexpr json::RecordErrors kErrors{};
    json::RecordReader r("SystemBlock", raw, kErrors);
    SystemBlock b;
    r.Str("type", b.type);
    r.Str("text", b.text);
    return r.Done(std::move(b));
  }
};

constexpr auto kGitBudget = std::chrono::seconds(1);

}  // namespace

std::string ExtractProjectDir(const json::Raw& system) {
  if (system.empty()) return "";
  if (auto text = json::DecodeString(system.text())) return SearchProjectDir(*text);
  auto items = json::ScanArray(system.text());
  if (!items) return "";
  std::vector<SystemBlock> blocks;
  blocks.reserve(items->size());
  for (const auto& item : *items) {
    auto block = SystemBlock::FromJSON(item.text());
    if (!block) return "";  // one bad block: the value is not a list of blocks
    blocks.push_back(std::move(*block));
  }
  for (const auto& block : blocks) {
    if (auto dir = SearchProjectDir(block.text); !dir.empty()) return dir;
  }
  return "";
}

TurnGitState CaptureGitState(const std::string& folder, base::ProcessRunner& runner) {
  TurnGitState state;
  // The folder comes from the request: only an existing absolute folder is
  // handed to git, so it can never be read as an option or a relative path.
  std::error_code ec;
  if (folder.empty() || folder[0] != '/' || !fs::is_directory(folder, ec)) return state;

  const base::Context ctx = base::Context::Background().WithTimeout(kGitBudget);
  auto git = [&](std::initializer_list<const char*> args) -> std::optional<std::string> {
    base::ProcessSpec job;
    // An empty core.fsmonitor switches the repository's hook off: its own
    // configuration must not make us run a program. No optional locks: a
    // status run here must not race the user's own git.
    job.argv = {"git", "-c", "core.fsmonitor=", "-C", folder};
    job.argv.insert(job.argv.end(), args.begin(), args.end());
    job.env_add = {{"GIT_OPTIONAL_LOCKS", "0"}};
    job.max_output = 1 << 20;  // only whether status printed anything matters
    auto out = runner.Run(ctx, job);
    if (!out || out->exit_code != 0) return std::nullopt;
    return std::move(out->out);
  };
  if (auto out = git({"rev-parse", "HEAD"})) state.commit_hash = base::TrimSpace(*out);
  if (auto out = git({"rev-parse", "--abbrev-ref", "HEAD"})) state.branch = base::TrimSpace(*out);
  if (auto out = git({"status", "--porcelain"})) state.dirty = !base::TrimSpace(*out).empty();
  return state;
}

// ---- Writer ----------------------------------------------------------------

namespace {

base::Status WriteSession(const fs::path& path, const Session& session) {
  if (auto st = base::EnsureDir(path.parent_path(), 0700); !st) return st;
  return base::WriteFileAtomic(path, json::Indent(json::Encode(session)), 0600);
}

Recorder& ProcessRecorder() {
  static Recorder* recorder = new Recorder();
  return *recorder;
}

}  // namespace

fs::path CaptureRoot() { return base::HomeDir() / "vornami" / "captures"; }

Recorder::Recorder(Options options) : options_(std::move(options)) {
  if (!options_.now) options_.now = [] { return Clock::now(); };
  if (!options_.runner) options_.runner = &base::DefaultRunner();
}

bool Recorder::StartCapture(const json::RawObject& body, std::string_view model,
                            const MetadataInput* input, Clock::time_point now) {
  std::string id = internal::deriveSessionID(body, now);
  fs::path root = CaptureRoot();
  if (auto st = base::EnsureDir(root, 0700); !st) {
    logx::Printf("[capture] failed to get capture dir: {}", st.error().message());
    return false;
  }
  fs::path dir = root / internal::FolderName(now, model, id);
  fs::path path = dir / "session.json";
  // A file already there (a restart within the same second, same
  // conversation) is carried on, never replaced.
  std::error_code ec;
  if (!fs::exists(path, ec)) {
    Session session{.session_id = id, .model = std::string(model)};
    if (input) session.metadata = internal::BuildSessionMetadata(*input, now);
    if (auto st = WriteSession(path, session); !st) {
      // The capture only becomes current once its file exists, so the next
      // request tries again instead of failing to read a missing file.
      logx::Printf("[capture] failed to create session: {}", st.error().message());
      return false;
    }
  }
  current_ = Current{.path = path, .id = id, .last_write = now};
  logx::Printf("[capture] Saving captures to {}", dir.string());
  return true;
}

void Recorder::AppendTurn(const json::RawObject& body, std::string_view model,
                          const MetadataInput* input) {
  std::lock_guard lock(mu_);
  const Clock::time_point now = options_.now();
  if (!current_ || now - current_->last_write > options_.idle_gap) {
    if (!StartCapture(body, model, input, now)) return;
  }

  auto text = base::ReadFile(current_->path);
  base::Result<Session> session =
      text ? Session::FromJSON(*text) : base::Result<Session>(base::Fail(text.error()));
  if (!session) {
    // An undecodable file is left as it is: never overwritten.
    logx::Printf("[capture] failed to load session: {}", session.error().message());
    return;
  }
  if (!model.empty()) session->model = model;
  const bool input_names_dir = input != nullptr && !input->project_dir.empty();
  if (input_names_dir && session->metadata && session->metadata->project_dir.empty()) {
    session->metadata->project_dir = input->project_dir;
  }

  Turn turn;
  turn.timestamp = base::FormatRFC3339(now);
  auto member = [&](std::string_view key) {
    auto it = body.find(key);
    return it == body.end() ? json::Raw() : it->second;
  };
  turn.messages = member("messages");
  if (turn.messages.empty()) turn.messages = json::Raw::Null();
  turn.system = member("system");
  turn.tools = member("tools");
  std::string project = input_names_dir ? input->project_dir
                        : session->metadata ? session->metadata->project_dir
                                            : std::string();
  if (!project.empty()) turn.git_state = CaptureGitState(project, *options_.runner);

  session->turns.push_back(std::move(turn));
  current_->last_write = now;
  if (auto st = WriteSession(current_->path, *session); !st) {
    logx::Printf("[capture] failed to write session: {}", st.error().message());
    return;
  }
  logx::Printf("[capture] appended turn {} to session {}", session->turns.size(), current_->id);
}

void AppendTurn(const json::RawObject& body, std::string_view model, const MetadataInput* input) {
  ProcessRecorder().AppendTurn(body, model, input);
}

}  // namespace vornami::capture
