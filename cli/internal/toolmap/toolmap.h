// Maps tool names that models invent (read_file, bash, Reead) onto the
// request's canonical tool names, and learns per model: a used name seen
// mapped to the same canonical name twice is confirmed and kept in
// ~/.vornami/toolmap-<model>.json, so later runs map it at once.
#pragma once

#include <condition_variable>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/name_set.h"

namespace vornami::toolmap {

// Used name -> canonical name, in byte order of the used names.
using MappingTable = std::map<std::string, std::string>;

// One applied mapping; "method" is "learned", "exact_case", "alias" or
// "levenshtein".
struct Mapping {
  std::string from;
  std::string to;
  std::string method;

  // {"from":…,"to":…,"method":…}
  void ToJSON(base::json::Writer& w) const;
  std::string ToJSON() const;

  friend bool operator==(const Mapping&, const Mapping&) = default;
};

// Threads: shared by the requests for one model on any thread; mu_ guards
// the mappings and sightings, save_mu_ the hand-over to the save worker.
class Mapper {
 public:
  // Loads the model's learned mappings; a missing or broken file means none.
  Mapper(std::string model, const std::vector<std::string>& canonical_names);
  // Waits for a save in progress so a confirmed pair is not lost at exit.
  ~Mapper();
  Mapper(const Mapper&) = delete;
  Mapper& operator=(const Mapper&) = delete;

  // (canonical name, mapping) when the name maps; (name, nullopt) when it is
  // already canonical or nothing maps it.
  std::pair<std::string, std::optional<Mapping>> Apply(const std::string& name) const;

  // Counts one sighting of used -> canonical; the second sighting of a pair
  // confirms it and saves the mapping file in the background.
  void Observe(const std::string& used, const std::string& canonical);

  // Blocks until every save started so far has been written.
  void WaitForSaves();

 private:
  void SaveLoop();

  const std::string model_;
  mutable std::shared_mutex mu_;
  base::NameSet canonical_names_;
  std::vector<std::string> canonical_order_;
  std::map<std::string, std::string, std::less<>> lower_to_canon_;
  std::map<std::string, std::map<std::string, int>> observations_;
  MappingTable confirmed_;

  // Saves run one at a time on one worker, always writing the latest map.
  std::mutex save_mu_;
  std::condition_variable save_cv_;
  bool save_dirty_ = false;
  bool save_running_ = false;
  std::thread save_worker_;
};

std::unique_ptr<Mapper> NewMapper(std::string model,
                                  const std::vector<std::string>& canonical_names);

// The saved mapping of a model; fails when the file cannot be read or is not
// a JSON object of texts, or when the model name gives no safe file name.
base::Result<MappingTable> LoadMappings(const std::string& model);

// Writes the model's mapping file (two-space indented, mode 0600, folder
// 0700), atomically.
base::Status SaveMappings(const std::string& model, const MappingTable& mapping);

// ~/.vornami/toolmap-<model>.json, the model name reduced to [A-Za-z0-9._-]
// with every other byte and any second dot in a row written as "-".
base::Result<std::filesystem::path> mappingFilePath(const std::string& model);

// Byte-wise edit distance.
int Levenshtein(std::string_view a, std::string_view b);

}  // namespace vornami::toolmap
