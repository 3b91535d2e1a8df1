/*
 * Turns a given path into file text in two steps. resolveInProject settles where the path really
 * points and whether it may be used; readProjectFile then opens that resolved path, not the given
 * one, and takes type and size from the open descriptor, so they describe the very file it reads.
 * Refusals carry the path as the caller wrote it, and no state is kept between calls.
 */
#include "localagent/projectfs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "base/files.h"

namespace vornami::localagent {
namespace fs = std::filesystem;

fs::path projectRoot() {
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  return ec ? fs::path(".") : cwd;
}

base::Result<fs::path> resolveInProject(const fs::path& root, std::string_view path) {
  std::error_code ec;
  // The root is resolved too: IsWithin compares it with a link-free path, so a root reached
  // through a link would not match its own files.
  fs::path base = fs::canonical(root.empty() ? projectRoot() : root, ec);
  if (ec) {
    return base::Fail(fmt::format("open {}: project folder: {}", path,
                                  std::generic_category().message(ec.value())));
  }
  fs::path given(path);
  if (given.is_relative()) given = base / given;
  fs::path resolved = fs::canonical(given, ec);
  if (ec) {
    return base::Fail(
        fmt::format("open {}: {}", path, std::generic_category().message(ec.value())));
  }
  if (!base::IsWithin(base, resolved)) {
    return base::Fail(fmt::format("open {}: outside the project folder", path));
  }
  // A project folder at or above the home folder would take in the user's
  // dot-folders (keys, credentials, tokens): those stay out.
  fs::path home = fs::canonical(base::HomeDir(), ec);
  // With home and project both /home/u, /home/u/.ssh/id gives ".ssh/id" and is refused. With the
  // project at /home/u/work the first test fails, so its own .env stays readable. Home itself is
  // excepted because its relative path is ".", which also starts with a dot.
  if (!ec && base::IsWithin(base, home) && base::IsWithin(home, resolved) && resolved != home) {
    if (resolved.lexically_relative(home).begin()->string().starts_with(".")) {
      return base::Fail(fmt::format("open {}: private file outside the project", path));
    }
  }
  return resolved;
}

base::Result<std::string> readProjectFile(const fs::path& root, std::string_view path) {
  auto resolved = resolveInProject(root, path);
  if (!resolved) return base::Fail(resolved.error());
  // Non-blocking, so a FIFO opens at once (and is refused below); no link
  // may have replaced the resolved file since the check.
  int fd = ::open(resolved->c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    return base::Fail(fmt::format("open {}: {}", path, std::generic_category().message(errno)));
  }
  struct FdCloser {
    int fd;
    ~FdCloser() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    return base::Fail(fmt::format("stat {}: {}", path, std::generic_category().message(errno)));
  }
  if (!S_ISREG(st.st_mode)) return base::Fail(fmt::format("read {}: not a regular file", path));
  // Checked before the buffer is sized, so a huge file costs no memory.
  if (st.st_size > static_cast<off_t>(kMaxProjectFileBytes)) {
    return base::Fail(fmt::format("read {}: larger than 2 MiB", path));
  }
  std::string out;
  out.resize(static_cast<size_t>(st.st_size));
  size_t got = 0;
  // One byte past the limit tells a file that grew since fstat.
  char extra = 0;
  while (true) {
    // For a 10-byte file, reads fill the 10 bytes, then a one-byte probe returns 0 and ends the
    // loop.
    ssize_t n = got < out.size() ? ::read(fd, out.data() + got, out.size() - got)
                                 : ::read(fd, &extra, 1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(fmt::format("read {}: {}", path, std::generic_category().message(errno)));
    }
    if (n == 0) break;
    if (got >= out.size()) {
      out.push_back(extra);
      got += 1;
    } else {
      got += static_cast<size_t>(n);
    }
    if (got > kMaxProjectFileBytes) return base::Fail(fmt::format("read {}: larger than 2 MiB", path));
  }
  // A file that shrank since fstat leaves unread zero bytes at the end; this drops them.
  out.resize(got);
  return out;
}

}  // namespace vornami::localagent
