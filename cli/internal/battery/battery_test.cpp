/*
 * Runs GetState against made-up supply folders in a temporary directory instead of the kernel's.
 * One table-driven test rebuilds the folder for each case, writes its attribute files and compares
 * both fields of the returned state. A last check passes a folder that does not exist.
 */
#include "battery/battery.h"

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "testutil/temp_dir.h"

namespace vornami::battery {
namespace {

// A power-supply folder as the kernel lays it out: one folder per supply,
// one file per attribute.
using Supply = std::map<std::string, std::string>;

class PowerSupplies : public ::testing::Test {
 protected:
  // Each stream is a temporary that closes at the end of its statement, so the files are complete
  // before GetState reads them. The added newline makes the reader's trimming matter: untrimmed,
  // "Battery\n" would not equal "Battery".
  void Add(const std::string& name, const Supply& attrs) {
    std::filesystem::create_directories(root_ / name);
    for (const auto& [k, v] : attrs) std::ofstream(root_ / name / k) << v << "\n";
  }
  testutil::TempDir dir_{"battery"};
  // Built from dir_, so it has to be declared after it.
  std::filesystem::path root_ = dir_ / "power_supply";
};

const Supply kAcOnline{{"type", "Mains"}, {"online", "1"}};
const Supply kAcOffline{{"type", "Mains"}, {"online", "0"}};

TEST_F(PowerSupplies, States) {
  struct Case {
    const char* name;
    std::map<std::string, Supply> supplies;
    bool on_battery;
    int percent;
  };
  // The percent column also separates two kinds of −1: with only a mouse battery nothing counts
  // and on_battery is false, while an unreadable capacity of "n/a" leaves on_battery true. In the
  // energy case 45000000 of 50000000 gives 90.
  const Case cases[] = {
      {"desktop: nothing", {}, false, -1},
      {"desktop with mains only", {{"AC", kAcOnline}}, false, -1},
      {"laptop unplugged",
       {{"AC", kAcOffline}, {"BAT0", {{"type", "Battery"}, {"status", "Discharging"},
                                      {"capacity", "57"}, {"scope", "System"}}}},
       true, 57},
      {"laptop plugged in",
       {{"AC", kAcOnline}, {"BAT0", {{"type", "Battery"}, {"status", "Charging"},
                                     {"capacity", "80"}}}},
       false, 80},
      {"plugged in but drawing more than the charger gives",
       {{"ADP1", kAcOnline}, {"BAT0", {{"type", "Battery"}, {"status", "Discharging"},
                                       {"capacity", "80"}}}},
       false, 80},
      {"USB-C charger", 
       {{"ucsi-source-psy-USBC000:001", {{"type", "USB"}, {"online", "1"}}},
        {"BAT1", {{"type", "Battery"}, {"status", "Discharging"}, {"capacity", "33"}}}},
       false, 33},
      {"two batteries give the mean",
       {{"BAT0", {{"type", "Battery"}, {"status", "Discharging"}, {"capacity", "40"}}},
        {"BAT1", {{"type", "Battery"}, {"status", "Unknown"}, {"capacity", "91"}}}},
       true, 66},
      {"only a mouse battery",
       {{"AC", kAcOnline},
        {"hidpp_battery_0", {{"type", "Battery"}, {"scope", "Device"}, {"status", "Discharging"},
                             {"capacity", "12"}}}},
       false, -1},
      {"charge from energy counters",
       {{"BAT0", {{"type", "Battery"}, {"status", "Full"}, {"energy_now", "45000000"},
                  {"energy_full", "50000000"}}}},
       false, 90},
      {"battery without a charge reading",
       {{"BAT0", {{"type", "Battery"}, {"status", "Discharging"}, {"capacity", "n/a"}}}}, true,
       -1},
      {"out-of-range capacity is clamped",
       {{"BAT0", {{"type", "Battery"}, {"status", "Charging"}, {"capacity", "104"}}}}, false,
       100},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Supplies of the previous case must go first; a leftover online charger would turn a later
    // on-battery case false.
    std::filesystem::remove_all(root_);
    std::filesystem::create_directories(root_);
    for (const auto& [name, attrs] : c.supplies) Add(name, attrs);
    State s = GetState(root_);
    EXPECT_EQ(s.OnBattery, c.on_battery);
    EXPECT_EQ(s.Percent, c.percent);
  }
  // The iterator's error code is set here, and the default state comes back instead of an
  // exception.
  State missing = GetState(root_ / "absent");
  EXPECT_FALSE(missing.OnBattery);
  EXPECT_EQ(missing.Percent, -1);
}

}  // namespace
}  // namespace vornami::battery
