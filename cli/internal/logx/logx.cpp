#include "logx/logx.h"

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <shared_mutex>
#include <thread>

#include <pthread.h>
#include <unistd.h>

#include "base/text.h"

namespace vornami::logx {
namespace {

int LevelFromEnv() {
  if (const char* v = std::getenv("VORNAMI_LOG")) {
    std::string s = base::ToLower(base::TrimSpace(v));
    if (s == "info" || s == "warn" || s == "error") return 0;
    if (s == "debug" || s == "trace") return 1;
  }
  if (const char* v = std::getenv("VORNAMI_DEBUG")) {
    std::string s = base::TrimSpace(v);
    if (s == "true" || s == "yes") return 1;
    char* end = nullptr;
    long n = std::strtol(s.c_str(), &end, 10);
    if (!s.empty() && end && *end == '\0' && n > 0) return 1;
  }
  return 0;
}

struct State {
  std::shared_mutex level_mu;
  int level = LevelFromEnv();
  std::mutex out_mu;
  Hook hook;
  Sink sink;
  // Background writes (all under out_mu).
  bool background = false;
  bool stopping = false;
  pid_t owner = 0;        // the process that started the writer
  std::chrono::milliseconds gather = kBackgroundGather;
  std::string pending;    // lines not yet written, in order
  std::string spare;      // the last batch's buffer, for reuse
  std::condition_variable wake;     // the writer: lines, a full buffer, or stop
  std::condition_variable drained;  // callers held back by a full buffer
  std::thread writer;
};

State& St() {
  static State* s = new State();  // never destroyed: loggers run during exit
  return *s;
}

// The local time is worked out once a second per thread: localtime_r takes
// the C library's time-zone lock, which a busy proxy's threads (a dozen lines
// per request each) would otherwise queue on.
std::string_view Prefix() {
  struct Cached {
    std::time_t second = -1;
    char text[32] = {};
    size_t size = 0;
  };
  thread_local Cached cached;
  std::time_t now = std::time(nullptr);
  if (now != cached.second) {
    std::tm tm{};
    localtime_r(&now, &tm);
    cached.size = std::strftime(cached.text, sizeof cached.text, "%Y/%m/%d %H:%M:%S ", &tm);
    cached.second = now;
  }
  return {cached.text, cached.size};
}

// One write per line, retried after a signal or a short write.
void WriteAll(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<size_t>(n));
  }
}

void WriterLoop(State& s) {
  std::unique_lock lock(s.out_mu);
  for (;;) {
    s.wake.wait(lock, [&] { return !s.pending.empty() || s.stopping; });
    // The lines of the next moment join the first one's write.
    s.wake.wait_for(lock, s.gather,
                    [&] { return s.stopping || s.pending.size() >= kBackgroundLimit; });
    std::string batch;
    batch.swap(s.spare);
    batch.swap(s.pending);
    if (!batch.empty()) {
      lock.unlock();
      WriteAll(STDERR_FILENO, batch);
      lock.lock();
      batch.clear();
      if (s.spare.capacity() < batch.capacity()) s.spare.swap(batch);
      s.drained.notify_all();
    }
    if (s.stopping && s.pending.empty()) {
      s.background = false;  // later lines are written by their callers
      s.drained.notify_all();
      return;
    }
  }
}

bool NeedsQuote(std::string_view v) {
  if (v.empty()) return true;
  for (unsigned char c : v) {
    if (c <= ' ' || c == '"' || c == '=' || c == 0x7f) return true;
  }
  return false;
}

}  // namespace

void Print(std::string_view text) {
  std::string out;
  std::string_view prefix = Prefix();
  out.reserve(prefix.size() + text.size() + 1);
  out.append(prefix).append(text);
  if (out.back() != '\n') out.push_back('\n');
  const std::string_view line(out.data(), out.size() - 1);
  State& s = St();
  std::unique_lock lock(s.out_mu);
  if (s.sink) {
    s.sink(out);
    if (s.hook) s.hook(line);
    return;
  }
  if (s.hook) s.hook(line);
  if (s.background) {
    s.drained.wait(lock, [&] { return !s.background || s.pending.size() < kBackgroundLimit; });
    if (s.background) {
      const bool first = s.pending.empty();
      s.pending.append(out);
      if (first || s.pending.size() >= kBackgroundLimit) s.wake.notify_one();
      return;
    }
  }
  lock.unlock();
  // The line goes out in one write of its own, outside the lock: the kernel
  // keeps concurrent writes to one file whole, and the proxy's threads do not
  // wait on each other's system calls.
  WriteAll(STDERR_FILENO, out);
}

bool DebugEnabled() {
  State& s = St();
  std::shared_lock lock(s.level_mu);
  return s.level > 0;
}

void SetVerbose(bool on) {
  if (!on) return;
  State& s = St();
  std::unique_lock lock(s.level_mu);
  if (s.level <= 0) s.level = 1;
}

void Debug(std::string_view text) {
  if (DebugEnabled()) Print(text);
}

void Log(Level level, std::string_view msg,
         std::initializer_list<std::pair<std::string_view, std::string>> attrs) {
  if (level == Level::kDebug && !DebugEnabled()) return;
  static constexpr const char* kNames[] = {"DEBUG", "INFO", "WARN", "ERROR"};
  std::string line = fmt::format("level={} msg={}", kNames[static_cast<int>(level)],
                                 NeedsQuote(msg) ? base::Quote(msg) : std::string(msg));
  for (const auto& [k, v] : attrs) {
    line.append(" ").append(k).append("=").append(NeedsQuote(v) ? base::Quote(v) : v);
  }
  Print(line);
}

void SetHook(Hook hook) {
  State& s = St();
  std::lock_guard lock(s.out_mu);
  s.hook = std::move(hook);
}

void SetSink(Sink sink) {
  State& s = St();
  std::lock_guard lock(s.out_mu);
  s.sink = std::move(sink);
}

Sink ExchangeSink(Sink sink) {
  State& s = St();
  std::lock_guard lock(s.out_mu);
  std::swap(s.sink, sink);
  return sink;
}

void StartBackgroundWrites() {
  State& s = St();
  std::lock_guard lock(s.out_mu);
  if (s.background || s.writer.joinable()) return;
  s.background = true;
  s.stopping = false;
  s.owner = ::getpid();
  s.writer = std::thread(WriterLoop, std::ref(s));
  static const bool registered = [] {
    // Lines still waiting when the process exits are written then.
    std::atexit([] { StopBackgroundWrites(); });
    // A forked child has no writer thread: its lines are its own writes.
    pthread_atfork(nullptr, nullptr, [] { St().background = false; });
    return true;
  }();
  (void)registered;
}

void StopBackgroundWrites() {
  State& s = St();
  std::thread writer;
  {
    std::lock_guard lock(s.out_mu);
    if (!s.writer.joinable() || s.owner != ::getpid()) return;
    s.stopping = true;
    s.wake.notify_one();
    writer = std::move(s.writer);
  }
  writer.join();
  std::lock_guard lock(s.out_mu);
  s.stopping = false;
}

void SetBackgroundGatherForTest(std::chrono::milliseconds gather) {
  State& s = St();
  std::lock_guard lock(s.out_mu);
  s.gather = gather;
}

void ReinitForTest() {
  State& s = St();
  std::unique_lock lock(s.level_mu);
  s.level = LevelFromEnv();
}

}  // namespace vornami::logx
