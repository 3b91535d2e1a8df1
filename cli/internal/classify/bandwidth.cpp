/*
 * Decides whether a machine without a GPU reading streams memory fast enough to be a helper, and
 * measures that speed when nothing stored answers the question. The decision tries the saved
 * verdict first, then the cached measurement, and calls the probe last, since that is the step
 * that takes time. A new measurement is written to the cache before it is turned into a gate. The
 * measuring half runs worker threads that copy between their own pairs of mapped buffers, and
 * takes the fastest of several timed runs.
 */
#include "classify/bandwidth.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <new>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <sys/mman.h>

#include "base/files.h"
#include "base/json_record.h"
#include "classify/internal/helpers.h"

namespace vornami::classify {

namespace json = base::json;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

void BandwidthMeasurement::ToJSON(json::Writer& w) const {
  w.BeginObject();
  w.Field("version", static_cast<long long>(Version));
  w.Field("timestamp", internal::FormatTime(Timestamp));
  w.Field("gbps", GBps);
  w.Field("cpu_cores", static_cast<long long>(CPUCores));
  w.Field("system_ram_gb", SystemRAMGB);
  // An empty GPU name leaves its key out, while a VRAM of 0 is still written as 0.
  json::OmitEmpty(w, "gpu_name", GPUName);
  w.Field("vram_gb", VRAMGB);
  w.EndObject();
}

base::Result<BandwidthMeasurement> BandwidthMeasurement::FromJSON(std::string_view text) {
  BandwidthMeasurement m;
  // The member's default is the current version; clearing it keeps a record without a version from
  // passing as current in matches().
  m.Version = 0;
  json::RecordReader f("BandwidthMeasurement", text, internal::kDecodeErrors);
  f.Int("version", m.Version);
  f.Value("timestamp", m.Timestamp, internal::DecodeTime);
  f.Real("gbps", m.GBps);
  f.Int("cpu_cores", m.CPUCores);
  f.Real("system_ram_gb", m.SystemRAMGB);
  f.Str("gpu_name", m.GPUName);
  f.Real("vram_gb", m.VRAMGB);
  return f.Done(std::move(m));
}

// Speed and timestamp play no part. The exact comparison of the memory sizes relies on a double
// reading back from JSON as the value that was written; 31.25 against 31.25000001 already counts
// as other hardware.
bool BandwidthMeasurement::matches(const HardwareInfo& hw) const {
  return Version == kBandwidthVersion && CPUCores == hw.CPUCores &&
         SystemRAMGB == hw.SystemRAMGB && GPUName == hw.GPUName && VRAMGB == hw.VRAMGB;
}

fs::path BandwidthCachePath() { return internal::ConfigFile("bandwidth_probe.json"); }

base::Result<BandwidthMeasurement> loadBandwidthCache(const fs::path& path) {
  return internal::LoadFile<BandwidthMeasurement>(path, "bandwidth probe");
}

base::Status saveBandwidthCache(const fs::path& path, const BandwidthMeasurement& m) {
  return internal::WriteFile(path, json::Encode(m), "bandwidth probe");
}

// A machine with VRAM but no GPU name still counts as having a GPU. A null prescreen is taken as
// "not client-only", whereas null hardware means no gate.
bool BandwidthGateApplies(const HardwareInfo* hw, const PrescreenResult* prescreen) {
  if (hw == nullptr || hw->IsAppleSilicon || !hw->GPUName.empty() || hw->VRAMGB != 0) {
    return false;
  }
  return prescreen == nullptr || !prescreen->ClientOnly;
}

std::optional<BandwidthGate> ResolveBandwidthGate(const fs::path& verdict_path,
                                                  const fs::path& cache_path,
                                                  const HardwareInfo* hw,
                                                  const PrescreenResult* prescreen,
                                                  const BandwidthProbe& probe) {
  // This also rules out a null hw, which the dereferences further down depend on.
  if (!BandwidthGateApplies(hw, prescreen)) return std::nullopt;
  // A verdict given for another reason, or one that the present hardware invalidates, is passed
  // over and the cache is asked next.
  if (auto verdict = LoadClientOnly(verdict_path);
      verdict && verdict->Reason == "bandwidth-probe" &&
      !verdict->InvalidatedBy(hw, prescreen).invalidated) {
    return BandwidthGate{.Gated = true, .Detail = verdict->Detail};
  }
  // A machine that passed on this hardware is not measured again; the
  // stored speed is not looked at.
  if (auto cached = loadBandwidthCache(cache_path); cached && cached->matches(*hw)) {
    return std::nullopt;
  }
  // Calling an empty std::function would throw, so a missing probe simply means no gate.
  if (!probe) return std::nullopt;
  auto gbps = probe();
  // Written as a negated comparison so that NaN is refused along with zero and negative speeds.
  // Returning here leaves the cache file as it was.
  if (!gbps || !(*gbps > 0)) return std::nullopt;
  // The hardware is stored beside the speed because matches() compares it on the next start. A
  // speed that closes the gate is cached as well; saving a verdict for it is up to the caller.
  BandwidthMeasurement m{.Version = kBandwidthVersion,
                         .Timestamp = std::chrono::system_clock::now(),
                         .GBps = *gbps,
                         .CPUCores = hw->CPUCores,
                         .SystemRAMGB = hw->SystemRAMGB,
                         .GPUName = hw->GPUName,
                         .VRAMGB = hw->VRAMGB};
  (void)saveBandwidthCache(cache_path, m);  // unsaved, it is only measured again next time
  return EvaluateBandwidthGate(*gbps);
}

// At 40 GB/s the estimate is 40 / 2.5 = 16 tokens per second, below 20, so the gate closes;
// exactly 50 GB/s gives 20 and stays open. The decision uses the unrounded estimate and only the
// sentence rounds, so 49.9 GB/s is gated at 19.96 although its text says ~20.
BandwidthGate EvaluateBandwidthGate(double gbps) {
  BandwidthGate g;
  g.GBps = gbps;
  g.EstTPS = gbps / kBytesPerTokenGB;
  g.Gated = g.EstTPS < kHelperMinTPS;
  g.Detail = fmt::format(
      "measured {:.0f} GB/s memory bandwidth \u2192 est. max ~{:.0f} tok/s; helper requires {:.0f}",
      gbps, g.EstTPS, kHelperMinTPS);
  return g;
}

namespace {

// The probe's buffers are mapped for it alone and unmapped when it ends: the
// program keeps what its allocator once touched (see memory/memory.cpp), and
// these hundreds of MiB are wanted once, at the first start.
class Mapping {
 public:
  Mapping() = default;
  explicit Mapping(size_t size) : size_(size) {
    // mmap rejects a length of zero, so an empty mapping stays null; callers tell it from a failed
    // one by the size they asked for.
    if (size_ == 0) return;
    void* p = ::mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p != MAP_FAILED) data_ = static_cast<unsigned char*>(p);
  }
  Mapping(const Mapping&) = delete;
  Mapping& operator=(const Mapping&) = delete;
  Mapping(Mapping&& o) noexcept : data_(std::exchange(o.data_, nullptr)), size_(std::exchange(o.size_, 0)) {}
  // The swap hands the old mapping to the source object, whose destructor unmaps it; for a
  // temporary that is at the end of the statement.
  Mapping& operator=(Mapping&& o) noexcept {
    std::swap(data_, o.data_);
    std::swap(size_, o.size_);
    return *this;
  }
  ~Mapping() {
    if (data_ != nullptr) ::munmap(data_, size_);
  }
  unsigned char* get() const { return data_; }
  explicit operator bool() const { return data_ != nullptr; }
  unsigned char& operator[](size_t i) const { return data_[i]; }

 private:
  unsigned char* data_ = nullptr;
  size_t size_ = 0;
};

struct Buffers {
  Mapping src;
  Mapping dst;
};

// Each worker owns one counter; the padding keeps them on separate lines.
struct alignas(64) Counter {
  uint64_t bytes = 0;
};

// One pass after another until the deadline, each pass finished once begun;
// the result is GB/s over all workers.
double TimedRun(std::vector<Buffers>& buffers, size_t size, std::chrono::nanoseconds window) {
  std::vector<Counter> counters(buffers.size());
  auto start = Clock::now();
  auto deadline = start + window;
  {
    // The jthreads join when this vector goes out of scope. The inner block therefore ends before
    // the counters are summed and the clock is read, and before anything the workers captured by
    // reference goes away.
    std::vector<std::jthread> tasks;
    tasks.reserve(buffers.size());
    for (size_t i = 0; i < buffers.size(); ++i) {
      // The index is captured by value because the loop goes on changing it while the workers run.
      tasks.emplace_back([&, i] {
        unsigned char* src = buffers[i].src.get();
        unsigned char* dst = buffers[i].dst.get();
        uint64_t bytes = 0;
        while (Clock::now() < deadline) {
          for (size_t off = 0; off < size; off += kBandwidthChunkBytes) {
            // The last chunk may be short: 1.5 MiB is copied as 1 MiB and then 0.5 MiB.
            size_t n = std::min(kBandwidthChunkBytes, size - off);
            std::memcpy(dst + off, src + off, n);
            // The copy's result is never read: tell the compiler memory may
            // be observed here so it cannot drop the copy.
            asm volatile("" : : "r"(dst) : "memory");
            bytes += 2 * n;  // one read and one write per byte
          }
        }
        // Stored once at the end, so the copying loop itself does not write to shared counters.
        counters[i].bytes = bytes;
      });
    }
  }
  // Taken after the join, so the time of passes that ran beyond the deadline is counted together
  // with their bytes.
  double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  if (elapsed <= 0) return 0;
  uint64_t total = 0;
  for (const auto& c : counters) total += c.bytes;
  // GB is decimal here. Eight workers each finishing one 32 MiB pass count 8 * 2 * 33554432 =
  // 536870912 bytes; in 0.01 s that is about 53.7 GB/s.
  return static_cast<double>(total) / 1e9 / elapsed;
}

}  // namespace

// Clamped while still 64 bits wide, so a huge count cannot wrap when narrowed to int.
int BandwidthWorkers(int64_t cpus) {
  return static_cast<int>(std::clamp<int64_t>(cpus, 1, kMaxBandwidthWorkers));
}

base::Result<double> measureMemoryBandwidth(int workers, size_t size,
                                            std::chrono::nanoseconds window, int trials) {
  workers = std::max(workers, 1);
  std::vector<Buffers> buffers(static_cast<size_t>(workers));
  for (auto& b : buffers) {
    b.src = Mapping(size);
    b.dst = Mapping(size);
    if (size > 0 && (!b.src || !b.dst)) {
      // The size named covers both arrays of a worker. Mappings already made are released as the
      // vector is destroyed.
      return base::Fail(
          fmt::format("memory bandwidth probe: cannot allocate {} bytes per worker", 2 * size));
    }
    // Make the source pages exist before timing.
    for (size_t off = 0; off < size; off += 4096) b.src[off] = static_cast<unsigned char>(off);
  }
  // The warm-up also brings the destination pages into memory.
  TimedRun(buffers, size, window / 2);
  double best = 0;
  // The best run is kept rather than the mean, since other load on the machine slows a copy down.
  // With no trials, a zero size or a zero window the best stays 0 and the call fails below.
  for (int i = 0; i < trials; ++i) best = std::max(best, TimedRun(buffers, size, window));
  if (!(best > 0)) return base::Fail("memory bandwidth probe measured nothing");
  return best;
}

// The windows add up to 125 ms of warm-up plus 3 * 250 ms, 875 ms in all, before thread starts and
// passes that overrun. Eight workers map 512 MiB together.
base::Result<double> MeasureMemoryBandwidth() {
  return measureMemoryBandwidth(BandwidthWorkers(UsableCPUs()), kBandwidthBufferBytes,
                                kBandwidthWindow, kBandwidthTrials);
}

}  // namespace vornami::classify
