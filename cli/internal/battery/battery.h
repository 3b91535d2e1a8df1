// Whether the machine runs on battery, for the pause monitor and the
// dashboards. Read from the kernel's power-supply folder; a machine without
// a system battery reports not on battery with percent −1.
#pragma once

#include <filesystem>

namespace vornami::battery {

struct State {
  bool OnBattery = false;
  int Percent = -1;  // charge 0..100; −1 when no battery was found
};

// Reads /sys/class/power_supply (or `root`): batteries of attached devices
// (mice, keyboards) do not count; an online mains or USB supply means not on
// battery; several batteries give their mean charge.
State GetState(const std::filesystem::path& root = "/sys/class/power_supply");

}  // namespace vornami::battery
