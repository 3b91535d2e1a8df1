// A shared library opened at run time (dlopen), for the desktop libraries
// (GTK for the tray, libnotify) that only some runs use: linked normally,
// every start of every command would load them, and the program would not
// start where they are not installed.
//
//   auto lib = base::SharedLibrary::Open("libnotify.so.4");
//   decltype(&::notify_init) init = nullptr;
//   if (!lib || !lib->Bind(init, "notify_init")) ...  // dlerror's text
#pragma once

#include <string>

#include "base/error.h"

namespace vornami::base {

class SharedLibrary {
 public:
  // Resolves every symbol at once (RTLD_NOW) and keeps them out of the
  // program's global scope (RTLD_LOCAL). Never unmapped, even once closed
  // (RTLD_NODELETE): GLib's type system keeps pointers into any library
  // that registered a type, and the library's own state stays reachable.
  // Fails with dlerror's text.
  static Result<SharedLibrary> Open(const std::string& file);

  SharedLibrary(SharedLibrary&& other) noexcept;
  SharedLibrary& operator=(SharedLibrary&& other) noexcept;
  SharedLibrary(const SharedLibrary&) = delete;
  SharedLibrary& operator=(const SharedLibrary&) = delete;
  ~SharedLibrary();

  // The address of `name` in the library or in the libraries it depends
  // on; dlerror's text when none has it.
  Result<void*> Symbol(const char* name) const;

  // Sets a function pointer (declared as decltype(&::name), which leaves no
  // link-time reference) to `name`.
  template <typename Fn>
  Status Bind(Fn*& fn, const char* name) const {
    auto sym = Symbol(name);
    if (!sym) return Fail(sym.error());
    fn = reinterpret_cast<Fn*>(*sym);
    return {};
  }

 private:
  explicit SharedLibrary(void* handle) : handle_(handle) {}
  void* handle_ = nullptr;
};

}  // namespace vornami::base
