// The in-memory view of a session's ledger and snapshot (see ledger_cache.h).
#include "session/internal/ledger_cache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>

#include "base/files.h"
#include "base/json.h"
#include "base/text.h"
#include "session/internal/fileio.h"

namespace vornami::session::internal {

namespace fs = std::filesystem;

namespace {

// A snapshot record up to its entries, which follow.
void BeginSnapshot(base::json::Writer& w, std::string_view session_id, int64_t through_seq, size_t count,
                   Time created_at) {
  // The array and the outer object stay open: the caller writes the entries, then ends both. The
  // count comes before the entries, so the caller must know the total, extras included, before it
  // starts.
  w.BeginObject();
  w.Field("version", 1);
  w.Field("session_id", session_id);
  w.Field("through_seq", static_cast<long long>(through_seq));
  w.Field("entry_count", static_cast<long long>(count));
  w.Field("created_at", base::FormatRFC3339Nano(created_at, /*local=*/false));
  w.Key("entries").BeginArray();
}

// Seconds and nanoseconds as one number to compare: 2 s and 5 ns give 2000000005. The cast comes
// first so that the product is computed in 64 bits.
int64_t MtimeNanos(const struct stat& st) {
  return static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
}

}  // namespace

// Needs mu_ held alone. The new generation tells an encoder working between locks that the entries
// it counted are gone. body_ is left as it is, since body_mu_ guards it; encode() drops it when
// the generations differ.
void LedgerCache::resetLocked() {
  ++generation_;
  loaded_ = false;
  ledger_ = {};
  consumed_ = 0;
  tail_from_ = 0;
  last_bytes_.clear();
  broken_ = false;
  stopped_ = false;
  prefix_count_ = 0;
  prefix_max_ = 0;
  prefix_bytes_ = 0;
  entries_.clear();
  ref_ids_.clear();
  ref_names_.clear();
  request_ids_.clear();
  // Index 0 means "no request", so both tables restart with one blank element and the first real
  // request gets index 1.
  request_names_.assign(1, std::string());
  allowed_.assign(1, {});
}

// An id is the position of the name in ref_names_, which turns it back into text when an entry is
// encoded. Ids hold until the next reset.
uint32_t LedgerCache::internRef(std::string_view ref) {
  if (auto it = ref_ids_.find(ref); it != ref_ids_.end()) return it->second;
  const auto id = static_cast<uint32_t>(ref_names_.size());
  ref_names_.emplace_back(ref);
  ref_ids_.emplace(std::string(ref), id);
  return id;
}

// Takes parsed lines in file order, also those after a broken one. They count for the allow-list
// but not for the prefix: good, good, bad, good leaves three entries and a prefix_count_ of 2. The
// first prefix_count_ elements of entries_ are therefore the intact prefix, which encode() relies
// on.
void LedgerCache::addLocked(const LedgerEntry& e, size_t line_size) {
  Entry en;
  en.seq = e.seq;
  en.ts = e.ts;
  en.kind = e.kind;
  en.data = std::string(e.data.text());
  en.refs.reserve(e.content_refs.size());
  for (const auto& r : e.content_refs) en.refs.push_back(internRef(r));
  // An entry without a request id adds to no allow-list, but its refs were interned above, so
  // Names() finds them.
  if (!e.request_id.empty()) {
    auto it = request_ids_.find(e.request_id);
    if (it == request_ids_.end()) {
      // The id is the size of request_names_ before the push, so the map, the names and allowed_
      // must grow together.
      it = request_ids_.emplace(e.request_id, static_cast<uint32_t>(request_names_.size())).first;
      request_names_.push_back(e.request_id);
      allowed_.emplace_back();
    }
    en.request = it->second;
    // Sorted and stripped of duplicates in a copy, because en.refs must keep the ledger's order
    // for the snapshot: refs 7, 3, 7 give the ids 3, 7 here.
    std::vector<uint32_t> ids = en.refs;
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    std::vector<uint32_t>& allowed = allowed_[en.request];
    if (allowed.empty()) {
      allowed = std::move(ids);
    } else {
      std::vector<uint32_t> merged;
      merged.reserve(allowed.size() + ids.size());
      // The union of two sorted lists stays sorted and free of duplicates, as the binary search in
      // allowedLocked() needs: 1, 4 and 3, 4 give 1, 3, 4.
      std::set_union(allowed.begin(), allowed.end(), ids.begin(), ids.end(),
                     std::back_inserter(merged));
      allowed = std::move(merged);
    }
  }
  if (!broken_) {
    ++prefix_count_;
    // The maximum, not the last value, so a lower seq on a later line does not pull it back.
    prefix_max_ = std::max(prefix_max_, e.seq);
    prefix_bytes_ += line_size;
  }
  entries_.push_back(std::move(en));
}

base::Status LedgerCache::readLocked(const fs::path& ledger) {
  // Nothing new since the last look: one stat says so.
  struct stat seen {};
  // With no whole line consumed this shortcut does not apply and the file is opened and scanned.
  // Device, inode and size decide; the time is just recorded.
  if (loaded_ && ledger_.exists && consumed_ > 0 && ::stat(ledger.c_str(), &seen) == 0 &&
      seen.st_dev == ledger_.dev && seen.st_ino == ledger_.ino && seen.st_size == ledger_.size) {
    ledger_.mtime_ns = MtimeNanos(seen);
    return {};
  }
  int raw = ::open(ledger.c_str(), O_RDONLY | O_CLOEXEC);
  if (raw < 0) {
    const int err = errno;
    // A missing ledger is a valid, empty state and is remembered as such. Other errors are
    // returned and leave the cached view untouched.
    if (err != ENOENT) return base::WrapFail("session: open ledger", ErrnoError("open", ledger, err));
    resetLocked();
    loaded_ = true;
    return {};
  }
  Fd fd(raw);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) {
    return base::WrapFail("session: open ledger", ErrnoError("stat", ledger, errno));
  }
  // A file that shrank but still holds all consumed lines is not reset here. With 500 bytes
  // consumed of 520, cutting the torn 20 bytes leaves size 500, and the lines read so far stay
  // valid if the tail check below agrees.
  if (!loaded_ || !ledger_.exists || ledger_.dev != st.st_dev || ledger_.ino != st.st_ino ||
      st.st_size < consumed_) {
    resetLocked();
  } else if (consumed_ > 0 && st.st_size != ledger_.size) {
    // The ledger only grows by whole lines; one rewritten in place (not
    // through a rename) is read again from the start when the end of what
    // was read no longer reads the same.
    std::string seen(static_cast<size_t>(consumed_ - tail_from_), '\0');
    // A short read counts as a difference too and leads to a full read.
    if (::pread(fd.get(), seen.data(), seen.size(), tail_from_) != static_cast<ssize_t>(seen.size()) ||
        seen != last_bytes_) {
      resetLocked();
    }
  }
  loaded_ = true;
  ledger_.exists = true;
  ledger_.dev = st.st_dev;
  ledger_.ino = st.st_ino;
  ledger_.mtime_ns = MtimeNanos(st);
  // After an over-long line nothing more is read until a reset, but the size is still recorded so
  // that later checks find the view current.
  if (stopped_) {
    ledger_.size = st.st_size;
    return {};
  }
  if (consumed_ > 0 && st.st_size == ledger_.size) return {};  // nothing new

  // The lines added since the last look; the same rules as every reader.
  std::string buf(64 * 1024, '\0');
  off_t base_off = consumed_;  // file offset of buf[0]
  // The bytes from begin to end are not yet consumed, and the first `scanned` of them are known to
  // hold no "\n". Whenever the buffer is shifted, base_off moves by the same amount, so base_off +
  // i stays the file offset of buf[i].
  size_t begin = 0, end = 0, scanned = 0;
  bool eof = false;
  for (;;) {
    for (;;) {
      // The search resumes after the bytes already looked at, so a long line is not searched from
      // its start after each read.
      const char* nl = static_cast<const char*>(
          std::memchr(buf.data() + begin + scanned, '\n', end - begin - scanned));
      if (nl == nullptr) break;
      const auto len = static_cast<size_t>(nl - (buf.data() + begin));
      // The length leaves out the "\n", so a line of exactly kMaxLedgerLine bytes passes.
      // consumed_ stays at the start of a longer one.
      if (len > kMaxLedgerLine) {
        stopped_ = true;
        break;
      }
      std::string_view line(buf.data() + begin, len);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (auto e = LedgerEntry::FromJSON(line)) {
        addLocked(*e, len + 1);
      } else {
        // The flag stays set until a reset. The bad line is still consumed and reading goes on,
        // because later entries count for the allow-list.
        broken_ = true;
      }
      begin += len + 1;
      scanned = 0;
      // Moves past whole lines alone. Lines of 40 and 50 bytes with their "\n", then 10 bytes
      // without one, leave consumed_ at 90 and the size at 100; factsLocked() reports that as
      // unterminated.
      consumed_ = base_off + static_cast<off_t>(begin);
    }
    if (stopped_) break;
    scanned = end - begin;
    // The same limit for a line whose "\n" has not been seen yet; without it a file lacking line
    // ends would be buffered up to any length.
    if (scanned > kMaxLedgerLine) {
      stopped_ = true;
      break;
    }
    if (eof) break;
    if (begin > 0) {
      // The unfinished line slides to the front, so the buffer grows just when a single line fills
      // it.
      std::memmove(buf.data(), buf.data() + begin, end - begin);
      base_off += static_cast<off_t>(begin);
      end -= begin;
      begin = 0;
    }
    // At the cap, a full buffer holds more than kMaxLedgerLine bytes without a "\n" and has
    // already ended the loop above. So pread() is not asked for zero bytes, whose result of 0
    // would pass for the end of the file.
    if (end == buf.size()) buf.resize(std::min(buf.size() * 2, kMaxLedgerLine + 2));
    ssize_t n = ::pread(fd.get(), buf.data() + end, buf.size() - end,
                        base_off + static_cast<off_t>(end));
    if (n < 0) {
      if (errno == EINTR) continue;
      break;  // a read error ends this look like the end of the file
    }
    if (n == 0) eof = true;
    end += static_cast<size_t>(n);
  }
  // Records how far the reading got, not the size from fstat(): the file may have grown meanwhile,
  // and a later look must notice bytes that were not read.
  ledger_.size = stopped_ ? st.st_size : base_off + static_cast<off_t>(end);
  rememberLastBytesLocked(fd.get());
  return {};
}

// The last bytes read, to tell a rewrite from growth next time.
void LedgerCache::rememberLastBytesLocked(int fd) {
  if (consumed_ == 0) return;
  // With 1000 bytes consumed the tail starts at 936; with 40 it starts at 0 and covers them all.
  tail_from_ = std::max<off_t>(0, consumed_ - static_cast<off_t>(kLastBytes));
  last_bytes_.assign(static_cast<size_t>(consumed_ - tail_from_), '\0');
  if (::pread(fd, last_bytes_.data(), last_bytes_.size(), tail_from_) !=
      static_cast<ssize_t>(last_bytes_.size())) {
    last_bytes_.clear();
    // tail_from_ plus the length of last_bytes_ must equal consumed_, so an empty tail starts at
    // consumed_.
    tail_from_ = consumed_;
  }
}

base::Result<LedgerFacts> LedgerCache::Appended(const fs::path& ledger, std::span<const LedgerEntry> entries,
                                                std::span<const std::string> lines) {
  auto lk = exclusive();
  struct stat st {};
  off_t added = 0;
  // The lines come without their "\n", hence the extra byte for each.
  for (const std::string& line : lines) added += static_cast<off_t>(line.size() + 1);
  // ledger_.size == consumed_ means no unfinished line stood before ours. With 1000 bytes
  // consumed, lines of 99 and 149 bytes must give a size of 1250; any other size, or another
  // inode, goes to readLocked().
  if (entries.size() == lines.size() && loaded_ && ledger_.exists && !stopped_ && ledger_.size == consumed_ &&
      ::stat(ledger.c_str(), &st) == 0 && st.st_dev == ledger_.dev && st.st_ino == ledger_.ino &&
      st.st_size == consumed_ + added) {
    // Exactly our lines after what was read: no need to read or parse them back.
    for (size_t i = 0; i < entries.size(); ++i) addLocked(entries[i], lines[i].size() + 1);
    // The new tail is built from the old one and the lines just added, so the file need not be
    // read for it.
    std::string tail = last_bytes_;
    for (const std::string& line : lines) tail.append(line).push_back('\n');
    consumed_ = st.st_size;
    ledger_.size = st.st_size;
    ledger_.mtime_ns = MtimeNanos(st);
    const size_t keep = std::min(tail.size(), kLastBytes);
    last_bytes_ = tail.substr(tail.size() - keep);
    tail_from_ = consumed_ - static_cast<off_t>(keep);
    return factsLocked();
  }
  if (auto st = readLocked(ledger); !st) return std::unexpected(st.error());
  return factsLocked();
}

LedgerFacts LedgerCache::factsLocked() const {
  LedgerFacts f;
  f.exists = ledger_.exists;
  f.prefix_max = prefix_max_;
  f.prefix_count = prefix_count_;
  f.broken = broken_;
  f.complete = !stopped_;
  // After a stop, the bytes past consumed_ may hold many lines rather than one unfinished line, so
  // they are not reported as such.
  f.unterminated = ledger_.exists && !stopped_ && ledger_.size > consumed_;
  return f;
}

bool LedgerCache::currentLocked(int rc, int err, const struct stat& st) const {
  if (!loaded_) return false;
  // A missing file matches a view that recorded it as missing. `st` is looked at just when stat()
  // succeeded.
  if (rc != 0) return err == ENOENT && !ledger_.exists;
  return ledger_.exists && ledger_.dev == st.st_dev && ledger_.ino == st.st_ino &&
         ledger_.size == st.st_size;
}

bool LedgerCache::allowedLocked(std::string_view request_id, std::string_view ref) const {
  // Lookups alone, with no id created for an unknown name, so the shared lock is enough.
  auto req = request_ids_.find(request_id);
  if (req == request_ids_.end()) return false;
  auto id = ref_ids_.find(ref);
  if (id == ref_ids_.end()) return false;
  const auto& allowed = allowed_[req->second];
  return std::binary_search(allowed.begin(), allowed.end(), id->second);
}

base::Result<LedgerFacts> LedgerCache::Refresh(const fs::path& ledger) {
  // Nothing new since the last look: one stat and the shared lock say so.
  struct stat seen {};
  if (::stat(ledger.c_str(), &seen) == 0) {
    std::shared_lock lk(mu_);
    if (loaded_ && ledger_.exists && consumed_ > 0 && seen.st_dev == ledger_.dev &&
        seen.st_ino == ledger_.ino && seen.st_size == ledger_.size) {
      return factsLocked();
    }
  }
  // readLocked() repeats the stat, since another thread may have caught up while this one waited
  // for the lock.
  auto lk = exclusive();
  if (auto st = readLocked(ledger); !st) return std::unexpected(st.error());
  return factsLocked();
}

base::Result<bool> LedgerCache::Allowed(const fs::path& ledger, std::string_view request_id,
                                        std::string_view ref) {
  struct stat st {};
  const int rc = ::stat(ledger.c_str(), &st);
  // Saved at once, because later calls may change errno.
  const int err = rc == 0 ? 0 : errno;
  if (rc != 0 && err != ENOENT) {
    return base::WrapFail("session: open ledger", ErrnoError("open", ledger, err));
  }
  bool unterminated = false;
  bool current = false;
  {
    std::shared_lock lk(mu_);
    if (currentLocked(rc, err, st)) {
      current = true;
      if (allowedLocked(request_id, ref)) return true;
      unterminated = factsLocked().unterminated;
    }
  }
  if (!current) {
    auto lk = exclusive();
    if (auto r = readLocked(ledger); !r) return std::unexpected(r.error());
    if (allowedLocked(request_id, ref)) return true;
    unterminated = factsLocked().unterminated;
  }
  // Reached with mu_ released: UnterminatedEntry() locks it again, and a shared_mutex must not be
  // locked twice by one thread.
  if (!unterminated) return false;
  auto last = UnterminatedEntry(ledger);
  if (!last || last->request_id != request_id) return false;
  return std::find(last->content_refs.begin(), last->content_refs.end(), ref) !=
         last->content_refs.end();
}

std::optional<LedgerEntry> LedgerCache::UnterminatedEntry(const fs::path& ledger) {
  off_t from = 0, to = 0;
  {
    std::shared_lock lk(mu_);
    // Works from the bounds of the last look and does not refresh them, so callers refresh first.
    // They are copied so that the file is read without the lock.
    if (!ledger_.exists || stopped_ || ledger_.size <= consumed_) return std::nullopt;
    from = consumed_;
    to = ledger_.size;
  }
  if (static_cast<size_t>(to - from) > kMaxLedgerLine) return std::nullopt;
  int raw = ::open(ledger.c_str(), O_RDONLY | O_CLOEXEC);
  if (raw < 0) return std::nullopt;
  Fd fd(raw);
  std::string text(static_cast<size_t>(to - from), '\0');
  ssize_t n = ::pread(fd.get(), text.data(), text.size(), from);
  if (n <= 0) return std::nullopt;
  text.resize(static_cast<size_t>(n));
  // The file may have changed since the bounds were taken; if a "\n" is there now, just the text
  // before it is parsed.
  if (auto nl = text.find('\n'); nl != std::string::npos) text.resize(nl);
  if (!text.empty() && text.back() == '\r') text.pop_back();
  auto e = LedgerEntry::FromJSON(text);
  if (!e) return std::nullopt;
  return std::move(*e);
}

std::string LedgerCache::EncodeSnapshot(std::string_view session_id, int64_t through_seq,
                                        Time created_at, std::span<const LedgerEntry> extra) {
  // Held across the retries and taken before mu_, the order the encoders share.
  std::lock_guard body(body_mu_);
  for (;;) {
    size_t count = 0;
    {
      std::shared_lock lk(mu_);
      count = prefix_count_;
    }
    // Only a reset between the two looks fails it: look again.
    if (auto text = encode(session_id, count, through_seq, created_at, extra)) return std::move(*text);
  }
}

// Each entry as LedgerEntry::ToJSON writes it, straight from the ids.
void LedgerCache::writeEntryLocked(base::json::Writer& w, const Entry& en) const {
  w.BeginObject();
  w.Field("seq", static_cast<long long>(en.seq));
  w.Field("ts", base::FormatRFC3339Nano(en.ts, /*local=*/false));
  w.Field("kind", en.kind);
  if (en.request != 0) w.Field("request_id", request_names_[en.request]);
  if (!en.refs.empty()) {
    w.Key("content_refs").BeginArray();
    for (uint32_t r : en.refs) w.String(ref_names_[r]);
    w.EndArray();
  }
  // The data is JSON text already and goes in unquoted.
  if (!en.data.empty()) w.Key("data").RawText(en.data);
  w.EndObject();
}

std::optional<std::string> LedgerCache::EncodePrefix(std::string_view session_id, size_t count,
                                                     int64_t through_seq, Time created_at) {
  if (count == 0) return std::nullopt;
  std::lock_guard body(body_mu_);
  return encode(session_id, count, through_seq, created_at, {});
}

// Entries of the prefix never change once read; only a reset drops them.
// They are taken a few dozen at a time, never ahead of a waiting writer: an
// append holds its session's lock while it waits for the cache, and the
// shared lock would let the encoder in again before it.
std::optional<std::string> LedgerCache::encode(std::string_view session_id, size_t count, int64_t through_seq,
                                               Time created_at, std::span<const LedgerEntry> extra) {
  uint64_t generation = 0;
  size_t bytes = 0;
  {
    std::shared_lock lk(mu_);
    // The prefix does not shrink without a reset, so a count beyond it was taken from an earlier
    // view.
    if (count > prefix_count_) return std::nullopt;
    generation = generation_;
    bytes = prefix_bytes_;
  }
  constexpr size_t kChunk = 32;
  const size_t total = count + extra.size();
  if (bytes <= max_kept_body) {
    // Text from before a reset describes entries that are gone and must not be joined to new ones.
    if (body_generation_ != generation) {
      body_.clear();
      body_ends_.clear();
      body_generation_ = generation;
    }
    // Encodes just what is missing: with 100 entries kept and a count of 140, two rounds add 32
    // and 8. Entries are reached by index, since an append between rounds may move the vector.
    while (body_ends_.size() < count) {
      while (writers_waiting_.load(std::memory_order_relaxed) > 0) std::this_thread::yield();
      std::shared_lock lk(mu_);
      if (generation_ != generation) return std::nullopt;
      const size_t from = body_ends_.size();
      const size_t to = std::min(count, from + kChunk);
      // "[" and the entries; the bracket stands for the comma before them.
      base::json::Writer w(4096);
      w.BeginArray();
      if (!body_.empty()) body_.push_back(',');
      // Turns a length in `w` into an end in body_, leaving out the "[". On an empty body_ the
      // unsigned value wraps and the sum wraps back: a first entry of 100 bytes makes `w` 101 long
      // and ends at 100. In the next round body_ is 101 with its comma, so a 50-byte entry ends at
      // 151.
      const size_t base = body_.size() - 1;
      for (size_t i = from; i < to; ++i) {
        writeEntryLocked(w, entries_[i]);
        body_ends_.push_back(base + w.str().size());
      }
      body_.append(w.str(), 1);
    }
    // Cuts after entry `count` and before any comma, so a body_ that already holds more entries
    // also serves a shorter prefix.
    const size_t kept = count == 0 ? 0 : body_ends_[count - 1];
    base::json::Writer w(512 + kept + extra.size() * 4096);
    BeginSnapshot(w, session_id, through_seq, total, created_at);
    if (kept > 0) w.RawText(std::string_view(body_).substr(0, kept));
    for (const LedgerEntry& e : extra) e.ToJSON(w);
    w.EndArray();
    w.EndObject();
    return w.Take();
  }
  // Too long a ledger to keep a second copy of its text: encoded afresh.
  std::string().swap(body_);
  // Swapping with a temporary gives the memory back, which clear() need not do. Both go together,
  // so no end points past the text.
  std::vector<size_t>().swap(body_ends_);
  base::json::Writer w(512 + bytes + total * 64);
  BeginSnapshot(w, session_id, through_seq, total, created_at);
  for (size_t from = 0; from < count; from += kChunk) {
    while (writers_waiting_.load(std::memory_order_relaxed) > 0) std::this_thread::yield();
    std::shared_lock lk(mu_);
    // A reset between chunks makes the part already written useless, so all of it is dropped.
    if (generation_ != generation) return std::nullopt;
    for (size_t i = from; i < std::min(count, from + kChunk); ++i) writeEntryLocked(w, entries_[i]);
  }
  for (const LedgerEntry& e : extra) e.ToJSON(w);
  w.EndArray();
  w.EndObject();
  return w.Take();
}

std::unique_lock<std::shared_mutex> LedgerCache::exclusive() {
  // Raised before the first try so that encoders hold off their next chunk, and lowered once the
  // lock is owned. Relaxed order is enough: the counter is a hint, and mu_ itself protects the
  // data.
  writers_waiting_.fetch_add(1, std::memory_order_relaxed);
  // An encoder lets go within a chunk: waiting for that by trying, rather
  // than asleep, spares the wake-up, which on a busy machine takes longer
  // than the chunk (the writer holds its session's lock meanwhile).
  std::unique_lock lk(mu_, std::try_to_lock);
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::microseconds(200);
  while (!lk.owns_lock() && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::yield();
    lk.try_lock();
  }
  // After 200 microseconds of trying the thread sleeps on the lock, so a long holder does not keep
  // it spinning.
  if (!lk.owns_lock()) lk.lock();
  writers_waiting_.fetch_sub(1, std::memory_order_relaxed);
  return lk;
}

bool LedgerCache::Names(std::string_view ref) {
  std::shared_lock lk(mu_);
  // Covers refs of entries after a broken line as well, but not an unterminated final line. The
  // ledger is not refreshed here.
  return ref_ids_.contains(ref);
}

base::Result<int64_t> LedgerCache::SnapshotThrough(const fs::path& snapshot,
                                                   std::string_view session_id) {
  struct stat st {};
  const bool exists = ::stat(snapshot.c_str(), &st) == 0;
  // Unlike the ledger checks, this one compares the modification time too. For a missing file,
  // existence alone is compared.
  auto known = [&] {
    return snapshot_known_ && snapshot_.exists == exists &&
           (!exists || (snapshot_.dev == st.st_dev && snapshot_.ino == st.st_ino &&
                        snapshot_.size == st.st_size && snapshot_.mtime_ns == MtimeNanos(st)));
  };
  {
    std::shared_lock lk(mu_);
    if (known()) return snapshot_through_;
  }
  auto lk = exclusive();
  // Asked again under the exclusive lock, since another thread may have read the same snapshot in
  // between.
  if (known()) return snapshot_through_;
  int64_t through = 0;
  if (exists) {
    auto data = base::ReadFile(snapshot);
    if (!data && !data.error().Is(base::ErrorCode::kNotFound)) {
      return base::WrapFail("session: read snapshot", data.error());
    }
    if (data) {
      auto snap = session::Snapshot::FromJSON(*data);
      // An unreadable record, another version or another session's snapshot counts as 0. That 0 is
      // remembered too, so the file is not parsed again until it changes.
      if (snap && snap->version == 1 && snap->session_id == session_id) through = snap->through_seq;
    }
  }
  snapshot_known_ = true;
  // The stamp dates from before the read. If the file was replaced in between, the next call sees
  // a different stamp and reads again.
  snapshot_ = FileStamp{exists, st.st_dev, st.st_ino, st.st_size, MtimeNanos(st)};
  snapshot_through_ = through;
  return through;
}

void LedgerCache::SnapshotWritten(const fs::path& snapshot, int64_t through_seq) {
  struct stat st {};
  auto lk = exclusive();
  if (::stat(snapshot.c_str(), &st) != 0) {
    // Without a stamp the value cannot be tied to a file, so the next SnapshotThrough() looks for
    // itself.
    snapshot_known_ = false;
    return;
  }
  snapshot_known_ = true;
  snapshot_ = FileStamp{true, st.st_dev, st.st_ino, st.st_size, MtimeNanos(st)};
  snapshot_through_ = through_seq;
}

}  // namespace vornami::session::internal
