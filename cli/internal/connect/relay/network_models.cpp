// The network's models per role, with a cache file of the relay's answer.
#include "connect/relay/network_models.h"

#include <mutex>
#include <shared_mutex>

#include "base/files.h"
#include "base/json.h"
#include "base/text.h"
#include "classify/classification.h"
#include "config/config.h"
#include "connect/relay/relay_client.h"

namespace vornami::relay {
namespace {

namespace fs = std::filesystem;
using WallClock = std::chrono::system_clock;

// Age up to which a cached answer is used without asking the relay; an older one still serves as a
// fallback.
constexpr auto kFresh = std::chrono::seconds(300);

// One cached answer together with the relay it came from. The set flag tells a filled record from
// the blank one the process starts with.
struct CacheRecord {
  WallClock::time_point fetched_at{};
  std::string relay_url{};
  NetworkModelsResponse models{};
  bool set = false;
};

std::shared_mutex g_mu;  // guards g_cache
CacheRecord g_cache;

// An explicit path wins, then the config folder. Without a config folder the bare file name is
// used, which is relative to the working directory.
fs::path CachePath(const NetworkModelsEnv& env) {
  if (!env.cache_path.empty()) return env.cache_path;
  auto dir = config::ConfigDir();
  if (!dir) return "network_models.json";
  return *dir / "network_models.json";
}

WallClock::time_point Now(const NetworkModelsEnv& env) { return env.now ? env.now() : WallClock::now(); }

// Reads the three fields SaveCache writes. A missing field, an empty or unparsable time or a
// models value that does not decode makes the whole file count as absent, so a damaged cache leads
// to a fetch or a fallback and not to an error.
std::optional<CacheRecord> ReadCacheFile(const fs::path& path) {
  auto text = base::ReadFile(path);
  if (!text) return std::nullopt;
  auto obj = base::json::ScanObject(*text);
  if (!obj) return std::nullopt;
  CacheRecord rec;
  auto at = obj->find("fetched_at");
  auto url = obj->find("relay_url");
  auto models = obj->find("models");
  if (at == obj->end() || url == obj->end() || models == obj->end()) return std::nullopt;
  auto at_text = base::json::DecodeString(at->second.text());
  auto url_text = base::json::DecodeString(url->second.text());
  if (!at_text || !url_text || at_text->empty()) return std::nullopt;
  auto t = base::ParseRFC3339(*at_text);
  auto m = NetworkModelsResponse::FromJSON(models->second.text());
  if (!t || !m) return std::nullopt;
  rec.fetched_at = *t;
  rec.relay_url = std::move(*url_text);
  rec.models = std::move(*m);
  rec.set = true;
  return rec;
}

// The cache record for exactly this URL, whatever its age.
std::optional<CacheRecord> LoadAnyCache(const std::string& url, const NetworkModelsEnv& env) {
  {
    // Memory is tried first, and the file is read when memory is blank or holds another relay's
    // answer. The shared lock ends with this block, because taking the exclusive lock below while
    // still holding it would deadlock.
    std::shared_lock lk(g_mu);
    if (g_cache.set && g_cache.relay_url == url) return g_cache;
  }
  auto rec = ReadCacheFile(CachePath(env));
  if (!rec || rec->relay_url != url) return std::nullopt;  // another relay's file stays
  std::unique_lock lk(g_mu);
  // Memory has room for one relay, so loading this record pushes out the one held for another URL.
  g_cache = *rec;
  return rec;
}

// Stores a fresh answer in memory and then on disk. Memory comes first, so the answer stays usable
// in this process even when the folder or the file cannot be written.
void SaveCache(const std::string& url, const NetworkModelsResponse& models, const NetworkModelsEnv& env) {
  CacheRecord rec{.fetched_at = Now(env), .relay_url = url, .models = models, .set = true};
  {
    std::unique_lock lk(g_mu);
    g_cache = rec;
  }
  const fs::path path = CachePath(env);
  std::error_code ec;
  if (path.has_parent_path()) {
    fs::create_directories(path.parent_path(), ec);
    if (ec) return;
  }
  base::json::Writer w;
  w.BeginObject()
      .Field("fetched_at", base::FormatRFC3339(rec.fetched_at))
      .Field("relay_url", url)
      .Key("models")
      .RawText(models.ToJSON())
      .EndObject();
  (void)base::WriteFileAtomic(path, base::json::Indent(w.str()), 0644);  // a lost cache only costs a fetch
}

// Builds an answer from the machine's saved classification. That names models but no speeds, so
// each role gets a fixed minimum here: 30 for the helper, 10 for the worker, 4 for the planner.
std::optional<NetworkModelsResponse> FromClassification(const NetworkModelsEnv& env) {
  auto c = classify::Load(env.classification_path.empty() ? classify::DefaultPath() : env.classification_path);
  if (!c) return std::nullopt;
  NetworkModelsResponse out;
  auto entry = [](const std::string& model, double tps) {
    return NetworkModelEntry{.model = model, .min_tps = tps, .min_prompt_tps = 0, .min_ctx = 32768, .variants = {}};
  };
  if (!c->HelperModel.empty()) out.helper = entry(c->HelperModel, 30);
  if (!c->WorkerModel.empty()) out.worker = entry(c->WorkerModel, 10);
  if (!c->PlannerModel.empty()) out.planner = entry(c->PlannerModel, 4);
  // A classification that names no model counts as none, so that the caller goes on to the
  // defaults.
  if (!out.helper && !out.worker && !out.planner) return std::nullopt;
  return out;
}

}  // namespace

// The planner is left unset, so callers must check that role before they use it.
NetworkModelsResponse defaultNetworkModels() {
  NetworkModelsResponse out;
  out.worker = NetworkModelEntry{
      .model = "qwen3.5:9b",
      .min_tps = 10,
      .min_prompt_tps = 0,
      .min_ctx = 32768,
      .variants = {{.tag = "qwen3.5:9b-q4_K_M", .hardware = "default", .capabilities = {"text", "vision"}}}};
  out.helper = NetworkModelEntry{
      .model = "qwen3.5:4b",
      .min_tps = 30,
      .min_prompt_tps = 0,
      .min_ctx = 32768,
      .variants = {{.tag = "qwen3.5:4b-q4_K_M", .hardware = "default", .capabilities = {"text", "vision"}}}};
  return out;
}

void resetNetworkModelsCacheForTest() {
  std::unique_lock lk(g_mu);
  g_cache = CacheRecord{};
}

// Tries the sources in order and returns the first that has an answer. The defaults cannot fail,
// so models come back even when err is set.
ResolvedNetworkModels ResolveNetworkModels(std::string_view relay_url, int mode, const NetworkModelsEnv& env) {
  const std::string url = relay_url.empty() ? config::DefaultRelayURL() : std::string(relay_url);
  std::optional<base::Error> relay_err;
  if (mode == 1) {
    // An age of exactly 300 s is still fresh. An older record falls through to the relay.
    if (auto rec = LoadAnyCache(url, env); rec && Now(env) - rec->fetched_at <= kFresh) {
      return {.models = rec->models, .source = "cache", .err = std::nullopt};
    }
    auto got = env.fetch ? env.fetch(url) : NewRelayClient(url, "").GetNetworkModels();
    if (got) {
      SaveCache(url, *got, env);
      return {.models = std::move(*got), .source = "relay", .err = std::nullopt};
    }
    // Kept so that whichever fallback answers can still report why the relay did not.
    relay_err = got.error();
  }
  // This second lookup ignores age. In mode 0 it is the first step, and relay_err is empty.
  if (auto rec = LoadAnyCache(url, env)) return {.models = rec->models, .source = "cache", .err = relay_err};
  if (auto c = FromClassification(env)) return {.models = std::move(*c), .source = "classification", .err = relay_err};
  std::optional<base::Error> err;
  // The added context belongs to the defaults case; the two fallbacks above hand the relay's error
  // on as it came.
  if (relay_err) err = base::Error::Wrap("fetch network models", *relay_err);
  return {.models = defaultNetworkModels(), .source = "defaults", .err = err};
}

}  // namespace vornami::relay
