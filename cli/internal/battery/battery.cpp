/*
 * Works out the power state from one pass over the supply folders, each attribute being a small
 * text file. Attr turns a failed read into an empty string, so a missing attribute and an empty
 * one look alike to the code above it. GetState gathers flags and charges from all supplies first
 * and decides afterwards, because folder order is unspecified and a charger may come after the
 * battery it feeds.
 */
#include "battery/battery.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/text.h"

namespace vornami::battery {

namespace fs = std::filesystem;

namespace {

std::string Attr(const fs::path& supply, const char* name) {
  auto text = base::ReadFile(supply / name);
  return text ? base::TrimSpace(*text) : std::string();
}

std::optional<int64_t> IntAttr(const fs::path& supply, const char* name) {
  return base::ParseInt(Attr(supply, name));
}

// Charge in percent: the kernel's own figure, else now/full of energy or
// charge.
std::optional<double> Charge(const fs::path& supply) {
  if (auto pct = IntAttr(supply, "capacity")) return static_cast<double>(*pct);
  for (auto [now, full] : {std::pair{"energy_now", "energy_full"},
                           std::pair{"charge_now", "charge_full"}}) {
    auto n = IntAttr(supply, now);
    auto f = IntAttr(supply, full);
    // A zero or negative full value is passed over, which avoids the division and lets the charge
    // pair be tried next.
    if (n && f && *f > 0) return 100.0 * static_cast<double>(*n) / static_cast<double>(*f);
  }
  return std::nullopt;
}

}  // namespace

State GetState(const fs::path& root) {
  std::error_code ec;
  fs::directory_iterator it(root, ec);
  if (ec) return {};
  bool external_power = false;
  bool discharging = false;
  bool battery_found = false;
  std::vector<double> charges;
  for (const auto& entry : it) {
    const fs::path& supply = entry.path();
    std::string type = Attr(supply, "type");
    if (type != "Battery") {
      if (!type.empty() && Attr(supply, "online") == "1") external_power = true;
      continue;
    }
    // A wireless mouse's battery says nothing about this machine's power.
    if (Attr(supply, "scope") == "Device") continue;
    battery_found = true;
    if (Attr(supply, "status") == "Discharging") discharging = true;
    if (auto c = Charge(supply)) charges.push_back(std::clamp(*c, 0.0, 100.0));
  }
  if (!battery_found) return {};
  State s;
  s.OnBattery = discharging && !external_power;
  // Without a readable charge Percent stays −1 although a battery was found, and OnBattery still
  // holds. Charges of 40 and 91 average 65.5, which rounds to 66.
  if (!charges.empty()) {
    double sum = 0;
    for (double c : charges) sum += c;
    s.Percent = static_cast<int>(std::lround(sum / static_cast<double>(charges.size())));
  }
  return s;
}

}  // namespace vornami::battery
