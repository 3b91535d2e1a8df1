#include "pathutil/pathutil.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <optional>
#include <system_error>
#include <vector>

namespace vornami::pathutil {

namespace fs = std::filesystem;

namespace {

constexpr double kMinSimilarity = 0.7;
constexpr int kSearchDepth = 3;


bool CleanWithin(const std::string& clean_root, const std::string& clean_path) {
  if (clean_path == clean_root) return true;
  if (clean_root == "/") return clean_path.starts_with('/');
  if (clean_root == ".") return !clean_path.starts_with('/') && clean_path != ".." &&
                                !clean_path.starts_with("../");
  return clean_path.starts_with(clean_root + "/");
}

struct Entry {
  std::string name;
  bool dir = false;
};

// Up to 512 bytes, one read: a zero byte, or more than a tenth control bytes.
// Non-blocking, so a named pipe in the tree cannot stall the walk.
bool LooksBinary(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  std::array<unsigned char, 512> buf;
  ssize_t n = ::read(fd, buf.data(), buf.size());
  ::close(fd);
  if (n <= 0) return false;
  size_t control = 0;
  for (ssize_t i = 0; i < n; ++i) {
    unsigned char c = buf[i];
    if (c == 0) return true;
    if ((c >= 0x01 && c <= 0x08) || c == 0x0B || (c >= 0x0E && c <= 0x1F) || c == 0x7F) {
      ++control;
    }
  }
  return control * 10 > static_cast<size_t>(n);
}

bool Excluded(const fs::path& dir, const std::string& name, bool is_dir) {
  if (name == ".git") return true;
  if (is_dir) return false;
  const fs::path full = dir / name;
  if (name.find('.') == std::string::npos) {
    std::error_code ec;
    fs::file_status st = fs::symlink_status(full, ec);
    if (!ec && (st.permissions() & (fs::perms::owner_exec | fs::perms::group_exec |
                                    fs::perms::others_exec)) != fs::perms::none) {
      return true;
    }
  }
  return LooksBinary(full);
}

// Non-excluded entries of a folder in ascending name order; nullopt when the
// folder cannot be listed. Symbolic links count as files, so the walk never
// follows one out of the tree.
std::optional<std::vector<Entry>> ListCandidates(const fs::path& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return std::nullopt;
  std::vector<Entry> entries;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return std::nullopt;
    Entry e;
    e.name = it->path().filename().string();
    std::error_code tec;
    e.dir = it->symlink_status(tec).type() == fs::file_type::directory;
    entries.push_back(std::move(e));
  }
  if (ec) return std::nullopt;
  std::sort(entries.begin(), entries.end(),
            [](const Entry& a, const Entry& b) { return a.name < b.name; });
  std::vector<Entry> out;
  for (auto& e : entries) {
    if (!Excluded(dir, e.name, e.dir)) out.push_back(std::move(e));
  }
  return out;
}

// The first candidate with the highest similarity of at least 0.7.
const Entry* BestSimilar(const std::vector<Entry>& candidates, std::string_view want,
                         bool files_only) {
  const Entry* best = nullptr;
  double best_score = 0;
  for (const auto& e : candidates) {
    if (files_only && e.dir) continue;
    double s = Similarity(e.name, want);
    if (s > best_score) {
      best_score = s;
      best = &e;
    }
  }
  return best_score >= kMinSimilarity ? best : nullptr;
}

std::string SearchDown(const fs::path& dir, std::string_view want, int depth) {
  if (depth <= 0) return "";
  auto listed = ListCandidates(dir);
  if (!listed) return "";
  const std::vector<Entry>& candidates = *listed;
  for (const auto& e : candidates) {
    if (!e.dir && e.name == want) return e.name;
  }
  if (const Entry* e = BestSimilar(candidates, want, /*files_only=*/true)) return e->name;
  for (const auto& e : candidates) {
    if (!e.dir) continue;
    std::string hit = SearchDown(dir / e.name, want, depth - 1);
    if (!hit.empty()) return e.name + "/" + hit;
  }
  return "";
}

std::string Join(const std::vector<std::string>& parts) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '/';
    out += parts[i];
  }
  return out;
}

}  // namespace

std::string CleanPath(std::string_view p) {
  if (p.empty()) return ".";
  const bool rooted = p.front() == '/';
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (start <= p.size()) {
    size_t slash = p.find('/', start);
    if (slash == std::string_view::npos) slash = p.size();
    std::string_view part = p.substr(start, slash - start);
    start = slash + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '/';
    out.append(parts[i]);
  }
  return out.empty() ? "." : out;
}

double Similarity(std::string_view a, std::string_view b) {
  if (a == b) return 1;
  if (a.empty() || b.empty()) return 0;
  std::vector<size_t> prev(b.size() + 1, 0), cur(b.size() + 1, 0);
  for (size_t i = 1; i <= a.size(); ++i) {
    for (size_t j = 1; j <= b.size(); ++j) {
      cur[j] = a[i - 1] == b[j - 1] ? prev[j - 1] + 1 : std::max(prev[j], cur[j - 1]);
    }
    std::swap(prev, cur);
  }
  return static_cast<double>(prev[b.size()]) / static_cast<double>(std::max(a.size(), b.size()));
}

std::string ExtractRelativePath(std::string_view path) {
  if (size_t i = path.find(".net/"); i != std::string_view::npos) {
    return std::string(path.substr(i + 5));
  }
  if (path.ends_with(".net")) return "";
  for (std::string_view marker : {"/GitHub/", "/github/", "/projects/", "/repos/", "/src/"}) {
    size_t i = path.find(marker);
    if (i == std::string_view::npos) continue;
    std::string_view rest = path.substr(i + marker.size());
    size_t slash = rest.find('/');
    if (slash == std::string_view::npos) return "";
    return std::string(rest.substr(slash + 1));
  }
  return "";
}

std::string NormalizePath(std::string_view path, std::string_view root) {
  if (path.empty() || path.starts_with(root)) return std::string(path);
  std::string rel = ExtractRelativePath(path);
  if (rel.empty()) return std::string(path);
  std::string joined = std::string(root) + "/" + rel;
  std::string clean = CleanPath(joined);
  // A model-written part such as "../../etc/passwd" must not leave the root.
  if (!CleanWithin(CleanPath(root), clean)) return std::string(path);
  return clean;
}

std::string FuzzyResolve(std::string_view path, std::string_view root) {
  if (path.empty()) return "";
  std::vector<std::string> components;
  size_t start = 0;
  while (true) {
    size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) {
      components.emplace_back(path.substr(start));
      break;
    }
    components.emplace_back(path.substr(start, slash - start));
    start = slash + 1;
  }

  fs::path current(root);
  std::vector<std::string> resolved;
  for (size_t i = 0; i < components.size(); ++i) {
    const std::string& comp = components[i];
    const bool last = i + 1 == components.size();
    auto listed = ListCandidates(current);
    if (!listed) return "";
    const std::vector<Entry>& candidates = *listed;

    const Entry* match = nullptr;
    for (const auto& e : candidates) {
      if (e.name == comp) {
        match = &e;
        break;
      }
    }
    if (!match) match = BestSimilar(candidates, comp, /*files_only=*/false);
    if (!match && !last) {
      const std::string& next = components[i + 1];
      for (const auto& e : candidates) {
        if (!e.dir) continue;
        auto inner = ListCandidates(current / e.name);
        if (!inner) continue;
        bool holds = std::any_of(inner->begin(), inner->end(), [&](const Entry& x) {
          return x.name == next || Similarity(x.name, next) >= kMinSimilarity;
        });
        if (holds) {
          match = &e;
          break;
        }
      }
    }
    if (!match && last) {
      std::string found = SearchDown(current, comp, kSearchDepth);
      if (!found.empty()) {
        resolved.push_back(std::move(found));
        return Join(resolved);
      }
    }
    if (!match) return "";
    resolved.push_back(match->name);
    current /= match->name;
  }
  return Join(resolved);
}

}  // namespace vornami::pathutil
