// The result of a pure function of a text, kept for the last text asked.
// An agent sends the same tools and system prompt with every request, so
// comparing the text is far cheaper than reading it again.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace vornami::base {

template <class T>
class LastResult {
 public:
  // `compute()` must depend on `text` alone: its result is handed back for
  // the same text later, from any thread.
  template <class Compute>
  T Get(std::string_view text, Compute&& compute) {
    {
      std::lock_guard lock(mu_);
      if (kept_ && kept_->first == text) return kept_->second;
    }
    T value = std::forward<Compute>(compute)();
    std::lock_guard lock(mu_);
    kept_.emplace(std::string(text), value);
    return value;
  }

 private:
  std::mutex mu_;
  std::optional<std::pair<std::string, T>> kept_;
};

}  // namespace vornami::base
