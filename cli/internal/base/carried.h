// What one request leaves for the next. An agent resends its whole
// conversation with every turn, so a step that has read its messages can
// hand that reading on; the next request takes a message as read when its
// text is the one at the same place, and reads the rest afresh.
#pragma once

#include <cstddef>
#include <mutex>
#include <string_view>
#include <utility>
#include <vector>

namespace vornami::base {

// A conversation over this many bytes of text is not kept between requests.
inline constexpr size_t kMaxCarriedBytes = 8 << 20;

// A list handed from one request to the next. Take empties it, so requests
// running together never share one: each but the first reads afresh.
template <class T>
class Carried {
 public:
  std::vector<T> Take() {
    std::lock_guard lock(mu_);
    return std::exchange(items_, {});
  }
  void Keep(std::vector<T> items) {
    std::lock_guard lock(mu_);
    items_ = std::move(items);
  }

 private:
  std::mutex mu_;
  std::vector<T> items_;
};

// For the `taken` of json::VisitCompactObjects: the length of `known`, the
// text of an object, when `rest` starts with it (a valid object ends where
// its text does); 0 otherwise.
inline size_t KnownObjectAt(std::string_view rest, std::string_view known) {
  return !known.empty() && known.front() == '{' && rest.starts_with(known) ? known.size() : 0;
}

}  // namespace vornami::base
