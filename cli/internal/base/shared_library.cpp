#include "base/shared_library.h"

#include <dlfcn.h>

#include <utility>

namespace vornami::base {

namespace {

std::string lastDlError(std::string fallback) {
  const char* err = dlerror();
  return err != nullptr ? std::string(err) : std::move(fallback);
}

}  // namespace

Result<SharedLibrary> SharedLibrary::Open(const std::string& file) {
  void* handle = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
  if (handle == nullptr) return Fail(lastDlError("cannot open " + file));
  return SharedLibrary(handle);
}

SharedLibrary::SharedLibrary(SharedLibrary&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}

SharedLibrary& SharedLibrary::operator=(SharedLibrary&& other) noexcept {
  if (this != &other) {
    if (handle_ != nullptr) dlclose(handle_);
    handle_ = std::exchange(other.handle_, nullptr);
  }
  return *this;
}

SharedLibrary::~SharedLibrary() {
  if (handle_ != nullptr) dlclose(handle_);
}

Result<void*> SharedLibrary::Symbol(const char* name) const {
  // A null handle would mean the program's global scope.
  if (handle_ == nullptr) return Fail(std::string("no library open for ") + name);
  dlerror();  // a null address alone does not tell an error
  void* sym = dlsym(handle_, name);
  if (sym == nullptr) return Fail(lastDlError(std::string("no symbol ") + name));
  return sym;
}

}  // namespace vornami::base
