// The build's operating system and processor architecture, in Go's names
// ("linux", "amd64"), as hardware reports and version lines print them.
#pragma once

#include <string_view>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace vornami::base {

constexpr std::string_view BuildArchitecture() {
#if defined(__x86_64__)
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#elif defined(__i386__)
  return "386";
#elif defined(__arm__)
  return "arm";
#elif defined(__riscv) && __riscv_xlen == 64
  return "riscv64";
#elif defined(__powerpc64__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  return "ppc64le";
#elif defined(__s390x__)
  return "s390x";
#else
  return "unknown";
#endif
}

constexpr std::string_view BuildOS() {
#if defined(__APPLE__)
  return "darwin";
#elif defined(__linux__)
  return "linux";
#else
  return "unknown";
#endif
}

// glibc gives every thread that allocates at once an arena of its own, up to
// eight per core, and keeps their freed pages. The proxy serves each agent's
// connection on a thread of its own, so a burst of agents would leave that
// many arenas behind; eight are plenty for its allocation rate. Call it first
// thing in a process, before threads start.
inline void CapMallocArenas() {
#if defined(__GLIBC__)
  ::mallopt(M_ARENA_MAX, 8);
#endif
}

}  // namespace vornami::base
