/*
 * Decides whether a launch belongs to the tray app and, on Windows, connects the other launches to
 * the console of the parent process. The argument check comes first, then the attach, and only
 * after that succeeds are the standard handles and C streams redirected. Elsewhere the attach
 * function does nothing.
 */
#include "cmd/console.h"

#ifdef _WIN32
#include <windows.h>

#include <cstdio>
#endif

namespace vornami::cmd {

bool IsTrayLaunch(const std::vector<std::string>& args) {
  for (const auto& a : args) {
    // An empty argument is not a flag, so it reaches the comparison and makes the answer false.
    if (!a.empty() && a[0] == '-') continue;
    return a == "app";
  }
  return false;
}

#ifdef _WIN32

namespace {

using AttachConsoleFn = BOOL(WINAPI*)(DWORD);

// Resolved on first use, from the system folder only.
AttachConsoleFn AttachConsoleEntry() {
  // Initialised once, so a failed lookup is remembered as null too and not tried again.
  static AttachConsoleFn fn = [] {
    HMODULE kernel = LoadLibraryExW(L"kernel32.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (kernel == nullptr) return AttachConsoleFn{nullptr};
    return reinterpret_cast<AttachConsoleFn>(GetProcAddress(kernel, "AttachConsole"));
  }();
  return fn;
}

}  // namespace

void AttachParentConsole(const std::vector<std::string>& args) {
  if (IsTrayLaunch(args)) return;
  AttachConsoleFn attach = AttachConsoleEntry();
  // The value -1 is ATTACH_PARENT_PROCESS. The call fails when the parent has no console, for
  // example.
  if (attach == nullptr || !attach(static_cast<DWORD>(-1))) return;
  HANDLE out = CreateFileW(L"CONOUT$", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                           nullptr, OPEN_EXISTING, 0, nullptr);
  if (out != INVALID_HANDLE_VALUE) {
    // SetStdHandle changes what GetStdHandle returns but not the C streams, which is why stdout
    // and stderr are reopened as well.
    SetStdHandle(STD_OUTPUT_HANDLE, out);
    SetStdHandle(STD_ERROR_HANDLE, out);
    FILE* f = nullptr;
    freopen_s(&f, "CONOUT$", "w", stdout);
    freopen_s(&f, "CONOUT$", "w", stderr);
  }
  // Input is opened separately, so a failure on the output side does not keep it from being
  // connected.
  HANDLE in = CreateFileW(L"CONIN$", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                          OPEN_EXISTING, 0, nullptr);
  if (in != INVALID_HANDLE_VALUE) {
    SetStdHandle(STD_INPUT_HANDLE, in);
    FILE* f = nullptr;
    freopen_s(&f, "CONIN$", "r", stdin);
  }
}

#else

void AttachParentConsole(const std::vector<std::string>&) {}

#endif

}  // namespace vornami::cmd
