/*
 * Translates the tool names a model uses into the names the caller offers, and remembers
 * translations that have proved themselves. Apply only reads: it tries the learned table, then
 * letter case, the alias list and edit distance. Observe counts confirmed pairs, and the second
 * sighting of a pair enters the learned table and starts a background save to a JSON file per
 * model, which the next Mapper for that model loads. One mutex guards the tables and another the
 * state of the save thread; the two are never held together.
 */
#include "toolmap/toolmap.h"

#include <algorithm>
#include <array>
#include <string_view>

#include "base/files.h"
#include "base/text.h"

namespace vornami::toolmap {

namespace fs = std::filesystem;

namespace {

// AliasTarget is given a lowercased name, so `used` has to be written in lower case to match.
struct Alias {
  std::string_view used;
  std::string_view target;
};

// The count is part of the type: adding an entry without raising it does not compile. Targets are
// spelled as canonical names, since Apply looks them up without changing case.
constexpr std::array<Alias, 60> kAliases = {{
    {"read_file", "Read"},      {"readfile", "Read"},        {"file_read", "Read"},
    {"cat", "Read"},            {"view", "Read"},            {"view_file", "Read"},
    {"open_file", "Read"},      {"get_file", "Read"},        {"read_content", "Read"},
    {"write_file", "Write"},    {"writefile", "Write"},      {"file_write", "Write"},
    {"create_file", "Write"},   {"save_file", "Write"},      {"put_file", "Write"},
    {"edit_file", "Edit"},      {"editfile", "Edit"},        {"file_edit", "Edit"},
    {"modify_file", "Edit"},    {"replace", "Edit"},         {"str_replace", "Edit"},
    {"replace_in_file", "Edit"},
    {"run_command", "Bash"},    {"execute", "Bash"},         {"execute_command", "Bash"},
    {"shell", "Bash"},          {"terminal", "Bash"},        {"run", "Bash"},
    {"exec", "Bash"},           {"command", "Bash"},         {"run_bash", "Bash"},
    {"search", "Grep"},         {"search_code", "Grep"},     {"search_files", "Grep"},
    {"code_search", "Grep"},    {"find_in_files", "Grep"},   {"ripgrep", "Grep"},
    {"rg", "Grep"},
    {"find_files", "Glob"},     {"list_files", "Glob"},      {"glob_files", "Glob"},
    {"file_search", "Glob"},    {"find", "Glob"},            {"ls", "Glob"},
    {"list_dir", "Glob"},
    {"agent", "Task"},          {"sub_agent", "Task"},       {"spawn_agent", "Task"},
    {"web_search", "WebSearch"}, {"search_web", "WebSearch"}, {"internet", "WebSearch"},
    {"google", "WebSearch"},
    {"web_fetch", "WebFetch"},  {"fetch_url", "WebFetch"},   {"fetch", "WebFetch"},
    {"curl", "WebFetch"},       {"http_get", "WebFetch"},
    {"notebook_edit", "NotebookEdit"}, {"edit_notebook", "NotebookEdit"},
    {"jupyter_edit", "NotebookEdit"},
}};

// An empty result means there is no alias. The returned view points at a string literal, so it
// stays valid for the life of the program.
std::string_view AliasTarget(std::string_view lower) {
  for (const auto& a : kAliases) {
    if (a.used == lower) return a.target;
  }
  return {};
}

// Saves of mapping files never overlap within the process, whichever mapper
// starts them.
std::mutex& FileWriteMutex() {
  static std::mutex mu;
  return mu;
}

// The model name as a file-name part: bytes outside [A-Za-z0-9._-] become
// "-", and so does a dot after a dot or at the end, so ".." never appears.
std::string SafeModelPart(std::string_view model) {
  std::string out;
  out.reserve(model.size());
  for (char c : model) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                    (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
    // A colon or slash is replaced, so "qwen3:8b" gives "qwen3-8b". The second of two dots is
    // replaced as well, so "a..b" gives "a.-b".
    if (!ok || (c == '.' && !out.empty() && out.back() == '.')) {
      out += '-';
    } else {
      out += c;
    }
  }
  // The part is followed by ".json": a trailing dot would make "..".
  if (!out.empty() && out.back() == '.') out.back() = '-';
  return out;
}

fs::path ConfigDir() { return base::HomeDir() / ".vornami"; }

}  // namespace

void Mapping::ToJSON(base::json::Writer& w) const {
  w.BeginObject().Field("from", from).Field("to", to).Field("method", method).EndObject();
}

std::string Mapping::ToJSON() const {
  base::json::Writer w;
  ToJSON(w);
  return w.Take();
}

// Edit distance in bytes, kept in a single row: after round i, row[j] is the distance between the
// first i bytes of a and the first j of b. Swapped letters cost two edits, so "raed" and "read"
// are 2 apart.
int Levenshtein(std::string_view a, std::string_view b) {
  if (a.empty()) return static_cast<int>(b.size());
  if (b.empty()) return static_cast<int>(a.size());
  std::vector<int> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = static_cast<int>(j);
  for (size_t i = 1; i <= a.size(); ++i) {
    int diag = row[0];
    row[0] = static_cast<int>(i);
    for (size_t j = 1; j <= b.size(); ++j) {
      // The old row[j] is saved before it is overwritten, because the next column needs it as its
      // diagonal neighbour.
      const int up = row[j];
      const int cost = a[i - 1] == b[j - 1] ? 0 : 1;
      // The cheapest of dropping a byte of a, inserting a byte of b, or matching or replacing one.
      row[j] = std::min({up + 1, row[j - 1] + 1, diag + cost});
      diag = up;
    }
  }
  return row[b.size()];
}

// The path is checked again after it is built: it must lie directly in the configuration folder,
// otherwise the call fails with kInvalidArgument.
base::Result<fs::path> mappingFilePath(const std::string& model) {
  const fs::path dir = ConfigDir();
  fs::path path = dir / ("toolmap-" + SafeModelPart(model) + ".json");
  if (!base::IsWithin(dir, path) || path.parent_path() != dir) {
    return base::Fail("toolmap: unsafe mapping file name for model " + base::Quote(model),
                      base::ErrorCode::kInvalidArgument);
  }
  return path;
}

// The file is one flat object from used name to canonical name. A single value that is not a
// string fails the whole load, so a partly read table is never returned.
base::Result<MappingTable> LoadMappings(const std::string& model) {
  auto path = mappingFilePath(model);
  if (!path) return std::unexpected(path.error());
  auto data = base::ReadFile(*path);
  if (!data) return std::unexpected(data.error());
  auto members = base::json::ScanObject(*data);
  if (!members) return base::WrapFail("toolmap: decode " + path->string(), members.error());
  MappingTable out;
  for (const auto& [key, raw] : *members) {
    auto value = base::json::DecodeString(raw.text());
    if (!value) return base::WrapFail("toolmap: decode " + path->string(), value.error());
    out.emplace(key, std::move(*value));
  }
  return out;
}

// The file is replaced with the full table, not merged with what is on disk. Folder and file are
// requested with access for the owner only.
base::Status SaveMappings(const std::string& model, const MappingTable& mapping) {
  auto path = mappingFilePath(model);
  if (!path) return std::unexpected(path.error());
  if (auto st = base::EnsureDir(path->parent_path(), 0700); !st) {
    return base::WrapFail("toolmap: create folder", st.error());
  }
  base::json::Writer w;
  w.BeginObject();
  for (const auto& [used, canon] : mapping) w.Field(used, canon);
  w.EndObject();
  if (auto st = base::WriteFileAtomic(*path, base::json::Indent(w.str()), 0600); !st) {
    return base::WrapFail("toolmap: write " + path->string(), st.error());
  }
  return {};
}

Mapper::Mapper(std::string model, const std::vector<std::string>& canonical_names)
    : model_(std::move(model)) {
  for (const auto& name : canonical_names) {
    // A repeated name is entered once, at its first position; that order later decides ties in
    // Apply.
    if (canonical_names_.insert(name).second) canonical_order_.push_back(name);
    lower_to_canon_[base::ToLower(name)] = name;  // later names win
  }
  // When loading fails, for instance because no file exists yet, the mapper simply starts with
  // nothing learned.
  if (auto loaded = LoadMappings(model_)) confirmed_ = std::move(*loaded);
}

std::unique_ptr<Mapper> NewMapper(std::string model,
                                  const std::vector<std::string>& canonical_names) {
  return std::make_unique<Mapper>(std::move(model), canonical_names);
}

// The save thread uses this object's members, so it must end before they are destroyed. The wait
// covers its remaining rounds and the join its exit; destroying a joinable std::thread would
// terminate the program.
Mapper::~Mapper() {
  WaitForSaves();
  if (save_worker_.joinable()) save_worker_.join();
}

// The first rule that matches wins, from the surest to the vaguest, and the Mapping records which
// one it was. A name that is already canonical, or that nothing matches, comes back unchanged
// without a Mapping.
std::pair<std::string, std::optional<Mapping>> Mapper::Apply(const std::string& name) const {
  std::shared_lock lock(mu_);
  if (canonical_names_.contains(name)) return {name, std::nullopt};
  if (auto it = confirmed_.find(name); it != confirmed_.end()) {
    return {it->second, Mapping{name, it->second, "learned"}};
  }
  const std::string lower = base::ToLower(name);
  if (auto it = lower_to_canon_.find(lower); it != lower_to_canon_.end()) {
    return {it->second, Mapping{name, it->second, "exact_case"}};
  }
  // An alias counts only if its target is offered: "cat" becomes "Read" when the caller has a Read
  // tool, and otherwise falls through to the distance search.
  if (std::string_view target = AliasTarget(lower);
      !target.empty() && canonical_names_.contains(target)) {
    return {std::string(target), Mapping{name, std::string(target), "alias"}};
  }
  // Short names are left out because a few edits turn them into unrelated ones: "test" is only 2
  // edits from "task".
  if (name.size() > 4) {
    const std::string* best = nullptr;
    int best_dist = 0;
    // Visited in the caller's order; only a strictly smaller distance
    // replaces, so ties go to the earlier name.
    for (const auto& canon : canonical_order_) {
      const int d = Levenshtein(lower, base::ToLower(canon));
      if (!best || d < best_dist) {
        best = &canon;
        best_dist = d;
      }
    }
    // Up to three edits are accepted, so "greps" maps to "Grep" at distance 1. With no canonical
    // names there is no best and the name stays as it is.
    if (best && best_dist < 4) return {*best, Mapping{name, *best, "levenshtein"}};
  }
  return {name, std::nullopt};
}

// Sightings are counted per pair, so one with "Read" and one with "Grep" confirm neither. The
// second sighting of the same pair confirms it, and from then on further sightings of that used
// name are ignored.
void Mapper::Observe(const std::string& used, const std::string& canonical) {
  if (used == canonical) return;
  {
    std::unique_lock lock(mu_);
    if (confirmed_.contains(used)) return;
    int& count = observations_[used][canonical];
    ++count;
    if (count <= 1) return;
    confirmed_[used] = canonical;
  }
  std::lock_guard lock(save_mu_);
  // Set under the same mutex the worker holds when it decides to stop, so either the worker sees
  // the flag or a new one is started here; no change goes unsaved in between.
  save_dirty_ = true;
  if (save_running_) return;  // the running worker picks up the latest map
  // Joining while holding save_mu_ cannot deadlock: the old worker cleared save_running_ as its
  // last act under that mutex and does not take it again.
  if (save_worker_.joinable()) save_worker_.join();  // finished, not yet joined
  save_running_ = true;
  save_worker_ = std::thread([this] { SaveLoop(); });
}

void Mapper::SaveLoop() {
  while (true) {
    {
      std::lock_guard lock(save_mu_);
      if (!save_dirty_) {
        save_running_ = false;
        save_cv_.notify_all();
        return;
      }
      // Cleared before the snapshot is taken, so a mapping confirmed during the write sets it
      // again and causes another round.
      save_dirty_ = false;
    }
    MappingTable snapshot;
    {
      std::shared_lock lock(mu_);
      // Copying under the shared lock keeps Apply and Observe from waiting on the disk while the
      // file is written.
      snapshot = confirmed_;
    }
    std::lock_guard file_lock(FileWriteMutex());
    // A failed save leaves the previous file in place; the mapper keeps
    // working from memory.
    (void)SaveMappings(model_, snapshot);
  }
}

// Returns once no worker is running, whether or not its writes succeeded. The thread itself may
// still be about to exit, which is why the destructor also joins it.
void Mapper::WaitForSaves() {
  std::unique_lock lock(save_mu_);
  save_cv_.wait(lock, [this] { return !save_running_; });
}

}  // namespace vornami::toolmap
