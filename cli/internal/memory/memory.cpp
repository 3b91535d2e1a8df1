// glibc's allocator tuned for the proxy, before main runs (and before any
// thread starts), in the program and in every benchmark binary alike.
//
// With glibc's defaults a large request's buffers (a 5 MB body, its parsed
// members, the Ollama body) are mapped on their own and unmapped when freed,
// and a freed top of the heap goes back to the system: every large request
// faulted its memory in again (thousands of page faults, most of a 200 KB
// request's CPU). Figures and the allocators compared: docs/DEVELOPING.md.
#include <fcntl.h>
#include <malloc.h>
#include <pthread.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

// The heap kept between requests (below) is handed back once the process
// has gone quiet: a second in which it used almost no CPU, after it had
// worked or after threads ended. A busy proxy keeps its pages; an idle tray
// app or service does not hold the last burst's. Threads count because the
// workers a burst started end together after their idle time, handing what
// they cached back to the heap long after the burst's own release.
constexpr int64_t kQuietCPUNanos = 5'000'000;   // per second of wall time
constexpr int64_t kWorkCPUNanos = 20'000'000;   // since the last release

int64_t ProcessCPUNanos() {
  timespec ts{};
  if (::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts) != 0) return 0;
  return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// The process's thread count (field 20 of /proc/self/stat), or 0.
int ThreadCount() {
  char buf[1024];
  int fd = ::open("/proc/self/stat", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  ssize_t n = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  if (n <= 0) return 0;
  buf[n] = '\0';
  const char* p = ::strrchr(buf, ')');  // the command name may hold anything
  if (p == nullptr) return 0;
  for (int field = 2; field < 20; ++field) {
    p = ::strchr(p + 1, ' ');
    if (p == nullptr) return 0;
  }
  return ::atoi(p + 1);
}

void* ReleaseWhenQuiet(void*) {
  int64_t last = ProcessCPUNanos();
  int64_t worked = 0;
  int threads = ThreadCount();
  bool ended = false;  // threads ended since the last release
  for (;;) {
    timespec second{1, 0};
    while (::nanosleep(&second, &second) != 0) {
    }
    const int64_t now = ProcessCPUNanos();
    const int64_t used = now - last;
    last = now;
    worked += used;
    const int count = ThreadCount();
    ended = ended || (count > 0 && count < threads);
    threads = count;
    if (used < kQuietCPUNanos && (worked >= kWorkCPUNanos || ended)) {
      ::malloc_trim(0);
      worked = 0;
      ended = false;
      last = ProcessCPUNanos();  // the trim's own time is not work
    }
  }
  return nullptr;
}

void StartReleaser() {
  pthread_attr_t attr;
  if (::pthread_attr_init(&attr) != 0) return;
  ::pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  ::pthread_attr_setstacksize(&attr, 64 << 10);
  pthread_t thread;
  if (::pthread_create(&thread, &attr, ReleaseWhenQuiet, nullptr) == 0) {
    ::pthread_setname_np(thread, "vn-release");
  }
  ::pthread_attr_destroy(&attr);
}

[[gnu::constructor]] void ChooseMemoryBehaviour() {
  // Each thread that allocates at once gets an arena of its own, up to eight
  // per core, each keeping its freed pages; the proxy serves every agent
  // connection on a thread, so a burst would leave that many behind.
  ::mallopt(M_ARENA_MAX, 8);
  // The largest threshold glibc accepts: blocks below it come from the heap
  // and are reused by the next request.
  ::mallopt(M_MMAP_THRESHOLD, 32 << 20);
  // Blocks above that threshold (a 40 MiB list of an 8 MB array's items)
  // would still be mapped and unmapped on every call: nothing is mapped on
  // its own, so they too are reused. The one consumer of hundreds of MiB,
  // the memory-bandwidth probe, maps its buffers itself.
  ::mallopt(M_MMAP_MAX, 0);
  // Freed heap is kept up to this much, so the next large request finds its
  // pages already faulted in; it goes back once the process is quiet.
  ::mallopt(M_TRIM_THRESHOLD, 128 << 20);
  // A thread's arena is a 64 MiB reservation made writable as it grows, one
  // mprotect call per growth: a process serving large requests made
  // thousands of those calls, most of them on its first requests. With this
  // pad a new arena is writable whole from the start (its pages are still
  // faulted in only when touched), and the main heap grows in steps of the
  // same size.
  ::mallopt(M_TOP_PAD, 64 << 20);
  StartReleaser();
}

}  // namespace
