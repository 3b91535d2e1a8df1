/*
 * Keeps content on disk in tiers below a session folder and mints the sortable ids that name it.
 * Store::Put and WriteBatch::Put both pass content through EncodeTier, which picks plain bytes or
 * gzip; Get tells the two apart by the first two bytes alone, so writer and reader must agree on
 * that rule. Put writes at once under the session lock, while a batch stages files for a later
 * commit. Ids come from one process-wide source behind a mutex, and an in-memory table links tool
 * uses to references.
 */
#include <algorithm>
#include <array>
#include <cstdlib>
#include <mutex>
#include <span>

#include <fmt/format.h>

#include "base/files.h"
#include "base/random.h"
#include "logx/logx.h"
#include "session/internal/fileio.h"
#include "session/internal/ledger_cache.h"
#include "session/session.h"

namespace vornami::session {

namespace fs = std::filesystem;
using base::Error;
using base::ErrorCode;
using internal::InvalidName;

namespace {

// The symbols ascend in ASCII order, so comparing two ids as strings gives the same result as
// comparing their 128-bit values.
constexpr char kCrockford[] = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
// The monotonic source's default increment: a random step in [1, 2^32-1].
constexpr uint64_t kMaxIncrement = 0xFFFFFFFFull;

// The last id minted. Until primed is set, ms and entropy mean nothing; without the flag, a first
// call for ms 0 would count as a repeat and step up from all-zero entropy.
struct MonotonicSource {
  uint64_t ms = 0;
  std::array<uint8_t, 10> entropy{};
  bool primed = false;
};

std::mutex g_mint_mu;
MonotonicSource g_source;  // guarded by g_mint_mu

[[noreturn]] void FatalMint(std::string_view why) {
  logx::Printf("session: ulid generation failed: {}", why);
  std::abort();
}

void SecureRandom(std::span<uint8_t> buf) {
  if (auto st = base::SecureRandom(buf); !st) FatalMint(st.error().message());
}

// Adds `inc` to the 80-bit big-endian entropy; false on overflow.
bool AddToEntropy(std::array<uint8_t, 10>& e, uint64_t inc) {
  // Byte 9 is the lowest. With e[9] at 0xFF and inc 1 the sum is 0x100: e[9] becomes 0 and 1
  // carries into e[8]. On overflow the array has already wrapped, so the old value is gone.
  unsigned carry_in = 0;
  for (int i = 9; i >= 0; --i) {
    unsigned sum = e[static_cast<size_t>(i)] + static_cast<unsigned>(inc & 0xFF) + carry_in;
    e[static_cast<size_t>(i)] = static_cast<uint8_t>(sum & 0xFF);
    carry_in = sum >> 8;
    inc >>= 8;
  }
  return carry_in == 0 && inc == 0;
}

// Packs 48 bits of time above 80 bits of entropy. 26 symbols could hold 130 bits, so the first
// carries only the top 3 and stays within 0 to 7.
std::string Encode(uint64_t ms, const std::array<uint8_t, 10>& entropy) {
  unsigned __int128 v = static_cast<unsigned __int128>(ms & 0xFFFFFFFFFFFFull) << 80;
  for (size_t i = 0; i < entropy.size(); ++i) {
    v |= static_cast<unsigned __int128>(entropy[i]) << (8 * (9 - i));
  }
  std::string out(26, '0');
  for (int i = 25; i >= 0; --i) {
    out[static_cast<size_t>(i)] = kCrockford[static_cast<unsigned>(v & 31)];
    v >>= 5;
  }
  return out;
}

// Mints one ULID for `ms`; g_mint_mu must be held.
std::string MintLocked(uint64_t ms) {
  // Only the latest millisecond is remembered. A different one, earlier or later, draws fresh
  // entropy, so ids follow minting order only while ms does not go back.
  if (g_source.primed && g_source.ms == ms) {
    uint8_t r[4];
    SecureRandom(r);
    uint64_t raw = (uint64_t{r[0]} << 24) | (uint64_t{r[1]} << 16) | (uint64_t{r[2]} << 8) | r[3];
    // The remainder is 0 to 2^32-2, and the added 1 rules out a zero step, which would repeat the
    // previous id. A raw of 0xFFFFFFFF gives a step of 1.
    if (!AddToEntropy(g_source.entropy, 1 + raw % kMaxIncrement)) {
      FatalMint("monotonic entropy overflow");
    }
  } else {
    SecureRandom(g_source.entropy);
    g_source.ms = ms;
    g_source.primed = true;
  }
  return Encode(ms, g_source.entropy);
}

// A tier's bytes as stored: empty when they are the content unchanged,
// else its gzip stream. Content that itself starts with the gzip magic is
// compressed too: read back plain it would be taken for a gzip stream.
Result<std::string> EncodeTier(std::string_view content) {
  const bool magic = internal::StartsWithGzipMagic(content);
  if (content.size() <= kCompressThreshold && !magic) return std::string();
  auto gz = internal::GzipCompress(content);
  if (gz) return std::move(*gz);
  // Storing the content plain is a usable fallback when compression fails, except for content with
  // the magic, which Get would try to inflate.
  if (magic) return std::unexpected(Error::Wrap("session: compress content", gz.error()));
  return std::string();
}

}  // namespace

namespace internal {

std::string MintULIDAt(uint64_t ms) {
  std::lock_guard lk(g_mint_mu);
  return MintLocked(ms);
}

}  // namespace internal

std::string NewContentRef() {
  std::lock_guard lk(g_mint_mu);
  // The clock is read under the lock. Read before it, a thread holding an older time could mint
  // after a newer one and get a smaller id.
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  return MintLocked(static_cast<uint64_t>(ms));
}

Status Store::Put(std::string_view session_id, std::string_view ref, std::string_view tier,
                  std::string_view content) {
  if (!IsValidName(session_id)) return std::unexpected(InvalidName("session id", session_id));
  if (!IsValidName(ref)) return std::unexpected(InvalidName("content reference", ref));
  if (!IsValidName(tier)) return std::unexpected(InvalidName("tier name", tier));

  auto mu = lockFor(session_id);
  std::lock_guard lk(*mu);
  tidyLocked(session_id, false);
  if (auto st = ensureSessionDir(session_id); !st) return st;
  if (auto st = touchMetaLocked(session_id); !st) return st;
  // Outer folder first: EnsureDirDurable syncs only the direct parent of the folder it makes, so
  // each level needs its own call.
  for (const fs::path& dir : {sessionDir(session_id) / "content", contentRefDir(session_id, ref)}) {
    if (auto st = internal::EnsureDirDurable(dir); !st) {
      return std::unexpected(Error::Wrap("session: create content dir", st.error()));
    }
  }
  auto encoded = EncodeTier(content);
  if (!encoded) return std::unexpected(encoded.error());
  return internal::WriteAtomic(contentPath(session_id, ref, tier),
                               encoded->empty() ? content : std::string_view(*encoded), 0600);
}

// Writes the tier to a temporary file and keeps it in tiers_. A staged file that is destroyed
// without having been renamed removes its temporary, so the target stays as it was.
Status Store::WriteBatch::Put(std::string_view ref, std::string_view tier,
                              std::string_view content) {
  if (!IsValidName(ref)) return std::unexpected(InvalidName("content reference", ref));
  if (!IsValidName(tier)) return std::unexpected(InvalidName("tier name", tier));
  if (committed_) return base::Fail("session: put: batch already committed");
  // Folders are made without a flush; Commit flushes them with the tiers.
  const fs::path dir = store_.sessionDir(id_);
  const fs::path steps[][2] = {{dir, store_.root_},
                               {dir / "content", dir},
                               {store_.contentRefDir(id_, ref), dir / "content"}};
  for (const auto& [path, parent] : steps) {
    if (internal::DirExists(path)) continue;
    if (auto st = base::EnsureDir(path, 0700); !st) {
      return std::unexpected(Error::Wrap(
          path == dir ? "session: create session dir" : "session: create content dir", st.error()));
    }
    // A new folder's entry lives in its parent, so the parent is what needs flushing. The first
    // Put in a new session records the root, the session folder and its content folder; another
    // tier for the same ref adds nothing.
    if (std::find(dirty_dirs_.begin(), dirty_dirs_.end(), parent) == dirty_dirs_.end()) {
      dirty_dirs_.push_back(parent);
    }
  }
  auto encoded = EncodeTier(content);
  if (!encoded) return std::unexpected(encoded.error());
  auto staged = internal::StagedFile::Write(store_.contentPath(id_, ref, tier),
                                            encoded->empty() ? content : std::string_view(*encoded),
                                            0600);
  if (!staged) return std::unexpected(staged.error());
  tiers_.push_back(std::move(*staged));
  return {};
}

Result<std::optional<std::string>> Store::Get(std::string_view session_id, std::string_view ref,
                                              std::string_view tier) const {
  // A bad name reads as missing content here, whereas Put refuses it with an error.
  if (!IsValidName(session_id) || !IsValidName(ref) || !IsValidName(tier)) return std::nullopt;
  auto data = base::ReadFile(contentPath(session_id, ref, tier));
  if (!data) {
    if (data.error().Is(ErrorCode::kNotFound)) return std::nullopt;
    return std::unexpected(Error::Wrap("session: read content", data.error()));
  }
  if (!internal::StartsWithGzipMagic(*data)) return std::optional<std::string>(std::move(*data));
  auto plain = internal::GzipInflate(*data);
  if (!plain) return std::unexpected(plain.error());
  return std::optional<std::string>(std::move(*plain));
}

std::optional<std::string> Store::RefForToolUse(std::string_view session_id,
                                                std::string_view tool_use_id) const {
  if (tool_use_id.empty()) return std::nullopt;
  std::lock_guard lk(tool_refs_mu_);
  auto s = tool_refs_.find(session_id);
  if (s == tool_refs_.end()) return std::nullopt;
  auto r = s->second.find(tool_use_id);
  if (r == s->second.end()) return std::nullopt;
  // Copied out while the lock is held, since a later RememberToolUseRef may overwrite the stored
  // string.
  return r->second;
}

void Store::RememberToolUseRef(std::string_view session_id, std::string_view tool_use_id,
                               std::string_view ref) {
  if (tool_use_id.empty() || ref.empty()) return;
  std::lock_guard lk(tool_refs_mu_);
  auto s = tool_refs_.find(session_id);
  if (s == tool_refs_.end()) s = tool_refs_.emplace(std::string(session_id), decltype(s->second){}).first;
  s->second.insert_or_assign(std::string(tool_use_id), std::string(ref));
}

Result<bool> Store::IsRefAllowedForRequest(std::string_view session_id,
                                           std::string_view request_id,
                                           std::string_view content_ref) {
  // Names from the network never reach the disk unchecked, and an empty
  // request id must not match entries that carry none.
  if (!IsValidName(session_id) || !IsValidName(content_ref) || request_id.empty()) return false;
  auto allowed = cacheFor(session_id)->Allowed(ledgerPath(session_id), request_id, content_ref);
  // An unreadable ledger stays an error, so the caller can tell it from a refusal.
  if (!allowed) return std::unexpected(allowed.error());
  return *allowed;
}

}  // namespace vornami::session
