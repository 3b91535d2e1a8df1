/*
 * Runs `session gc --dry-run` twice through one root command, before and after a count limit is
 * written to config.toml, which shows that the limits are read when the command runs and not when
 * the command tree is built.
 */
#include <filesystem>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cmd/root.h"
#include "session/session.h"
#include "testutil/temp_dir.h"

namespace vornami::cmd {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

TEST(SessionCommand, RootRunsItWithTheConfiguredLimits) {
  testutil::TempHome home("sessionroot");
  const fs::path sessions = home.path() / ".vornami" / "sessions";
  auto store = session::Store::New(sessions.string());
  ASSERT_TRUE(store.has_value());
  ASSERT_TRUE((*store)->Touch("sess_a").has_value());
  ASSERT_TRUE((*store)->Touch("sess_b").has_value());
  fs::create_directories(sessions / "sess_untimed");  // no meta: the oldest

  auto root = NewRootCommand({.ensure_privacy_accepted = []() -> base::Status { return {}; }});
  std::ostringstream out;
  std::ostringstream err;
  root->SetOut(out);
  root->SetErr(err);
  EXPECT_EQ(root->Execute({"session", "gc", "--dry-run"}), 0) << err.str();
  EXPECT_THAT(out.str(), HasSubstr("Scanned: 3 sessions, "));
  EXPECT_THAT(out.str(), HasSubstr("Nothing to remove.\n"));

  testutil::WriteText(home.path() / ".vornami" / "config.toml", "session_max_count = 2\n");
  // Emptied so that the second check cannot match text left by the first run.
  out.str("");
  EXPECT_EQ(root->Execute({"session", "gc", "--dry-run"}), 0) << err.str();
  // Three sessions against a limit of 2 leave one to remove, the untimed one; its directory is
  // empty, hence 0 B.
  EXPECT_THAT(out.str(), HasSubstr("Would remove: 1 sessions, freeing 0 B\n  - sess_untimed\n"));
  EXPECT_TRUE(fs::exists(sessions / "sess_untimed"));
}

}  // namespace
}  // namespace vornami::cmd
