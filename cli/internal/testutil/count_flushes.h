// Counts the flushes to stable storage (fsync, fdatasync, syncfs) that the
// process makes, by standing in front of the C library's functions. Include
// in exactly one source file of a test or benchmark binary.
#pragma once

#include <dlfcn.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>

namespace vornami::testutil {

inline std::atomic<int64_t> g_flushes{0};
// Called with the descriptor before each fsync or fdatasync when set.
inline std::atomic<void (*)(int fd)> g_before_flush{nullptr};

// Flushes since the process started.
inline int64_t Flushes() { return g_flushes.load(); }

template <class Fn>
Fn NextFlushFn(const char* name) {
  return reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, name));
}

}  // namespace vornami::testutil

extern "C" {

int fsync(int fd) {
  static auto next = vornami::testutil::NextFlushFn<int (*)(int)>("fsync");
  ++vornami::testutil::g_flushes;
  if (auto hook = vornami::testutil::g_before_flush.load()) hook(fd);
  return next(fd);
}

int fdatasync(int fd) {
  static auto next = vornami::testutil::NextFlushFn<int (*)(int)>("fdatasync");
  ++vornami::testutil::g_flushes;
  if (auto hook = vornami::testutil::g_before_flush.load()) hook(fd);
  return next(fd);
}

int syncfs(int fd) __THROW {
  static auto next = vornami::testutil::NextFlushFn<int (*)(int)>("syncfs");
  ++vornami::testutil::g_flushes;
  return next(fd);
}

}  // extern "C"
