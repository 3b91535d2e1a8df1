// Equal keys among many (an object's members), found with a cost linear in
// their number and with memory read in a few sequential passes.
//
// A single hash table over several hundred thousand keys misses the cache
// and the TLB on nearly every key, so large objects took many times longer
// per key than small ones. Here the keys are first spread by hash over
// partitions of about two thousand, and each partition is settled in a small
// table that stays in cache. The index keeps member numbers (32 bits) and
// hash fragments only; the keys stay where the caller keeps them and are
// read through `key(i)`.
//
//   KeyIndex index;
//   index.Build(members.size(), key_of, [&](size_t first, size_t later) {...});
//   size_t i = index.Find("name", key_of);
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

namespace vornami::base {

class KeyIndex {
 public:
  static constexpr size_t npos = static_cast<size_t>(-1);

  // Indexes key(0) … key(n-1) (n below 2^32) and calls dup(first, later) for
  // every key equal to an earlier one, `first` being its earliest position;
  // for each key the calls come in increasing `later`.
  template <class KeyAt, class Dup>
  void Build(size_t n, KeyAt&& key, Dup&& dup) {
    n_ = n;
    entries_.clear();
    starts_.clear();
    if (n <= kWalk) {
      for (size_t i = 1; i < n; ++i) {
        for (size_t j = 0; j < i; ++j) {
          if (key(j) == key(i)) {
            dup(j, i);
            break;
          }
        }
      }
      return;
    }
    bits_ = 0;
    while ((n >> bits_) > kPartition && bits_ < kMaxBits) ++bits_;
    Spread(n, key);
    std::vector<uint32_t> table;
    for (size_t p = 0; p + 1 < starts_.size(); ++p) {
      const size_t begin = starts_[p], size = starts_[p + 1] - begin;
      if (size < 2) continue;
      const size_t mask = std::bit_ceil(2 * size) - 1;
      table.assign(mask + 1, 0);
      for (size_t k = 0; k < size; ++k) {
        const uint64_t e = entries_[begin + k];
        const uint32_t frag = static_cast<uint32_t>(e >> 32);
        for (size_t at = frag & mask;; at = (at + 1) & mask) {
          const uint32_t slot = table[at];
          if (slot == 0) {
            table[at] = static_cast<uint32_t>(k + 1);
            break;
          }
          const uint64_t o = entries_[begin + slot - 1];
          if ((o >> 32) == frag && key(static_cast<uint32_t>(o)) == key(static_cast<uint32_t>(e))) {
            dup(static_cast<uint32_t>(o), static_cast<uint32_t>(e));
            break;
          }
        }
      }
    }
  }

  // The first i with key(i) == k, or npos.
  template <class KeyAt>
  size_t Find(std::string_view k, KeyAt&& key) const {
    if (n_ <= kWalk) {
      for (size_t i = 0; i < n_; ++i) {
        if (key(i) == k) return i;
      }
      return npos;
    }
    const uint32_t frag = Fragment(k);
    const size_t p = Partition(frag);
    for (size_t j = starts_[p]; j < starts_[p + 1]; ++j) {
      const uint64_t e = entries_[j];
      if ((e >> 32) == frag && key(static_cast<uint32_t>(e)) == k) return static_cast<uint32_t>(e);
    }
    return npos;
  }

 private:
  // Up to this many keys are compared pairwise, without an index.
  static constexpr size_t kWalk = 16;
  static constexpr size_t kPartition = 2048;
  static constexpr unsigned kMaxBits = 8;

  static uint32_t Fragment(std::string_view k) {
    return static_cast<uint32_t>(std::hash<std::string_view>{}(k) >> 32);
  }
  // The fragment's top bits choose the partition; its low bits the slot in
  // the partition's table.
  size_t Partition(uint32_t frag) const { return bits_ == 0 ? 0 : frag >> (32 - bits_); }

  // Fills entries_ with (fragment, position) grouped by partition, positions
  // ascending within each.
  template <class KeyAt>
  void Spread(size_t n, KeyAt& key) {
    std::vector<uint32_t> frags(n);
    starts_.assign((size_t{1} << bits_) + 1, 0);
    for (size_t i = 0; i < n; ++i) {
      frags[i] = Fragment(key(i));
      ++starts_[Partition(frags[i]) + 1];
    }
    for (size_t p = 1; p < starts_.size(); ++p) starts_[p] += starts_[p - 1];
    std::vector<uint32_t> at(starts_.begin(), starts_.end() - 1);
    entries_.resize(n);
    for (size_t i = 0; i < n; ++i) {
      entries_[at[Partition(frags[i])]++] = (uint64_t{frags[i]} << 32) | i;
    }
  }

  size_t n_ = 0;
  unsigned bits_ = 0;
  std::vector<uint64_t> entries_;  // (fragment << 32) | position
  std::vector<uint32_t> starts_;   // partition p is entries_[starts_[p], starts_[p + 1])
};

}  // namespace vornami::base
