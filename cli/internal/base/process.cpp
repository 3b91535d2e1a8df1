#include "base/process.h"
#include "base/text.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>

extern char** environ;

namespace vornami::base {
namespace {

struct Pipe {
  int fd[2] = {-1, -1};
  ~Pipe() {
    for (int f : fd) {
      if (f >= 0) ::close(f);
    }
  }
  void CloseRead() { if (fd[0] >= 0) { ::close(fd[0]); fd[0] = -1; } }
  void CloseWrite() { if (fd[1] >= 0) { ::close(fd[1]); fd[1] = -1; } }
};

class PosixRunner : public ProcessRunner {
 public:
  Result<ProcessOutput> Run(const Context& ctx, const ProcessSpec& job) override {
    if (job.argv.empty()) return Fail("run: empty command", ErrorCode::kInvalidArgument);
    const std::string& name = job.argv[0];
    Pipe in, out, err;
    if (::pipe2(in.fd, O_CLOEXEC) != 0 || ::pipe2(out.fd, O_CLOEXEC) != 0 ||
        ::pipe2(err.fd, O_CLOEXEC) != 0) {
      return Fail(fmt::format("run {}: pipe: {}", name, std::strerror(errno)), ErrorCode::kIO);
    }

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in.fd[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out.fd[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err.fd[1], 2);
    if (!job.dir.empty()) posix_spawn_file_actions_addchdir_np(&fa, job.dir.c_str());
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // Own process group, so a time-out also ends the program's children.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK);
    posix_spawnattr_setpgroup(&attr, 0);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);

    std::vector<std::string> env_store;
    for (char** e = environ; e && *e; ++e) {
      std::string_view kv(*e);
      auto eq = kv.find('=');
      if (eq != std::string_view::npos && job.env_add.count(std::string(kv.substr(0, eq)))) continue;
      env_store.emplace_back(kv);
    }
    for (const auto& [k, v] : job.env_add) env_store.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& s : env_store) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<char*> argv;
    for (const auto& a : job.argv) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    pid_t pid = -1;
    int rc = posix_spawnp(&pid, name.c_str(), &fa, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) {
      return Fail(fmt::format("exec: {}: {}", Quote(name), std::strerror(rc)),
                  rc == ENOENT ? ErrorCode::kNotFound : ErrorCode::kIO);
    }
    in.CloseRead();
    out.CloseWrite();
    err.CloseWrite();

    ProcessOutput result;
    size_t in_off = 0;
    if (job.stdin_data.empty()) in.CloseWrite();
    else ::fcntl(in.fd[1], F_SETFL, O_NONBLOCK);

    auto start = Context::Clock::now();
    std::optional<Context::Clock::time_point> limit;
    if (job.timeout.count() > 0) limit = start + job.timeout;
    if (auto d = ctx.deadline(); d && (!limit || *d < *limit)) limit = *d;

    bool killed = false;
    ErrorCode kill_code = ErrorCode::kUnknown;
    char buf[65536];
    while (out.fd[0] >= 0 || err.fd[0] >= 0) {
      pollfd fds[3];
      int nfds = 0;
      int idx_out = -1, idx_err = -1, idx_in = -1;
      if (out.fd[0] >= 0) { idx_out = nfds; fds[nfds++] = {out.fd[0], POLLIN, 0}; }
      if (err.fd[0] >= 0) { idx_err = nfds; fds[nfds++] = {err.fd[0], POLLIN, 0}; }
      if (in.fd[1] >= 0) { idx_in = nfds; fds[nfds++] = {in.fd[1], POLLOUT, 0}; }
      int wait_ms = 50;  // cancellation is checked at this pace
      if (limit) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*limit - Context::Clock::now()).count();
        if (left < wait_ms) wait_ms = static_cast<int>(left < 0 ? 0 : left);
      }
      int n = ::poll(fds, static_cast<nfds_t>(nfds), wait_ms);
      if (n < 0 && errno != EINTR) break;
      if (!killed && (ctx.token().stop_requested() || (limit && Context::Clock::now() >= *limit))) {
        kill_code = ctx.token().stop_requested() ? ErrorCode::kCanceled : ErrorCode::kDeadlineExceeded;
        ::kill(-pid, SIGKILL);
        ::kill(pid, SIGKILL);
        killed = true;
      }
      if (n <= 0) continue;
      auto drain = [&](int idx, Pipe& p, std::string& dst) {
        if (idx < 0 || !(fds[idx].revents & (POLLIN | POLLHUP | POLLERR))) return;
        ssize_t r = ::read(p.fd[0], buf, sizeof buf);
        if (r <= 0) {
          if (r < 0 && errno == EINTR) return;
          p.CloseRead();
          return;
        }
        size_t room = job.max_output > dst.size() ? job.max_output - dst.size() : 0;
        dst.append(buf, std::min(room, static_cast<size_t>(r)));
      };
      drain(idx_out, out, result.out);
      drain(idx_err, err, result.err);
      if (idx_in >= 0 && (fds[idx_in].revents & (POLLOUT | POLLERR | POLLHUP))) {
        ssize_t w = ::write(in.fd[1], job.stdin_data.data() + in_off, job.stdin_data.size() - in_off);
        if (w > 0) in_off += static_cast<size_t>(w);
        if (w < 0 && errno != EAGAIN && errno != EINTR) in.CloseWrite();
        if (in_off >= job.stdin_data.size()) in.CloseWrite();
      }
    }
    in.CloseWrite();
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status)) {
      result.exit_code = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
      result.term_signal = WTERMSIG(status);
    }
    if (killed) {
      result.timed_out = kill_code == ErrorCode::kDeadlineExceeded;
      return Fail(Error(fmt::format("run {}: {}", name,
                                    kill_code == ErrorCode::kCanceled ? "context canceled"
                                                                      : "timed out"),
                        kill_code));
    }
    return result;
  }
};

}  // namespace

ProcessRunner& DefaultRunner() {
  static PosixRunner* runner = new PosixRunner();
  return *runner;
}

std::unique_ptr<ProcessRunner> NewDefaultRunner() { return std::make_unique<PosixRunner>(); }

Result<std::string> RunOutput(ProcessRunner& runner, const Context& ctx,
                              std::vector<std::string> argv, std::chrono::milliseconds timeout) {
  ProcessSpec job;
  job.argv = std::move(argv);
  job.timeout = timeout;
  auto done = runner.Run(ctx, job);
  if (!done) return Fail(done.error());
  if (done->exit_code != 0) return Fail(ExitText(done->exit_code, done->term_signal));
  return std::move(done->out);
}

std::string LookPath(const std::string& name) {
  if (name.find('/') != std::string::npos) {
    return ::access(name.c_str(), X_OK) == 0 ? name : std::string();
  }
  const char* path = std::getenv("PATH");
  if (!path) return {};
  std::string_view rest(path);
  while (true) {
    auto colon = rest.find(':');
    std::string dir(rest.substr(0, colon));
    if (dir.empty()) dir = ".";
    std::string full = dir + "/" + name;
    if (::access(full.c_str(), X_OK) == 0 && !std::filesystem::is_directory(full)) return full;
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return {};
}

std::string ExitText(int exit_code, int term_signal) {
  if (term_signal != 0) return fmt::format("signal: {}", strsignal(term_signal));
  return fmt::format("exit status {}", exit_code);
}

Result<int> StartChild(const ChildSpec& cs) {
  if (cs.argv.empty()) return Fail("start: empty command", ErrorCode::kInvalidArgument);
  const std::string& name = cs.argv[0];
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  const int fds[3] = {cs.stdin_fd, cs.stdout_fd, cs.stderr_fd};
  for (int target = 0; target < 3; ++target) {
    if (fds[target] >= 0) posix_spawn_file_actions_adddup2(&fa, fds[target], target);
  }
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (cs.new_session) flags |= POSIX_SPAWN_SETSID;
  posix_spawnattr_setflags(&attr, flags);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  // Signals this process ignores or handles start at their default.
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE}) sigaddset(&defaults, sig);
  posix_spawnattr_setsigdefault(&attr, &defaults);

  std::vector<char*> argv;
  for (const auto& a : cs.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  char** env = environ;
  if (cs.env) {
    for (const auto& e : *cs.env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    env = envp.data();
  }
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, name.c_str(), &fa, &attr, argv.data(), env);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    return Fail(fmt::format("exec: {}: {}", Quote(name), std::strerror(rc)),
                rc == ENOENT ? ErrorCode::kNotFound : ErrorCode::kIO);
  }
  return static_cast<int>(pid);
}

namespace {

ChildExit ExitOf(const siginfo_t& info) {
  ChildExit out;
  if (info.si_code == CLD_EXITED) {
    out.exit_code = info.si_status;
  } else {
    out.term_signal = info.si_status;
  }
  return out;
}

}  // namespace

Result<ChildExit> WaitChild(int pid, bool reap) {
  siginfo_t info{};
  int options = WEXITED | (reap ? 0 : WNOWAIT);
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, options) != 0) {
    if (errno != EINTR) return Fail(fmt::format("wait: {}", std::strerror(errno)), ErrorCode::kIO);
  }
  return ExitOf(info);
}

std::optional<ChildExit> ChildEnded(int pid) {
  siginfo_t info{};
  if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG) != 0 || info.si_pid == 0) {
    return std::nullopt;
  }
  return ExitOf(info);
}

}  // namespace vornami::base
