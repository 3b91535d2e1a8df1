/*
 * Runs `diagnose` in process on a temporary home that holds one session and a small config, and
 * checks the report, the folder's permissions and the error texts. The session and config have to
 * be in place before the first run, and the later runs use the same home to try a missing session,
 * a bad pattern and a missing argument.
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
using ::testing::MatchesRegex;

TEST(DiagnoseCommand, WritesTheBundleUnderTheConfigFolder) {
  testutil::TempHome home("diagcmd");
  auto store = session::Store::New("");
  ASSERT_TRUE(store.has_value());
  ASSERT_TRUE((*store)->Touch("sess_x").has_value());
  testutil::WriteText(home.path() / ".vornami" / "config.toml", "relay_token = \"vnm_abc\"\n");

  // Builds a new command tree per call, so --no-content and --redact from the first run do not
  // affect later ones. It overwrites out and err, so each check sees the latest run only.
  auto run = [](std::vector<std::string> args, std::string& out, std::string& err) {
    auto root = NewRootCommand({.ensure_privacy_accepted = []() -> base::Status { return {}; }});
    std::ostringstream o, e;
    root->SetOut(o);
    root->SetErr(e);
    int code = root->Execute(args);
    out = o.str();
    err = e.str();
    return code;
  };
  std::string out, err;
  ASSERT_EQ(run({"diagnose", "sess_x", "--no-content", "--redact", "a+", "--redact", "b"}, out, err), 0) << err;
  const std::string dir = (home.path() / ".vornami" / "diagnostics").string();
  // MatchesRegex has to match the whole output, so any extra line fails the test.
  EXPECT_THAT(out, MatchesRegex("WARNING: This bundle contains your conversation content\\. Do not share publicly\\. "
                                "Attach to support tickets only\\.\n\nDiagnostic bundle written to:\n  " +
                                dir + "/[0-9]{8}T[0-9]{6}Z_sess_x\\.tar\\.gz\nFiles included: 1\n"));
  // The folder can hold conversation content, so only its owner may have access.
  EXPECT_EQ(testutil::FileMode(dir), 0700u);

  EXPECT_EQ(run({"diagnose", "missing"}, out, err), 1);
  EXPECT_THAT(out, HasSubstr("WARNING: "));
  EXPECT_THAT(err, HasSubstr("Error: diagnose: session \"missing\" not found in "));
  // An unclosed group is not a valid regular expression.
  EXPECT_EQ(run({"diagnose", "sess_x", "--redact", "("}, out, err), 1);
  EXPECT_THAT(err, HasSubstr("Error: diagnose: invalid --redact pattern: "));
  EXPECT_EQ(run({"diagnose"}, out, err), 1);
  EXPECT_THAT(err, HasSubstr("Error: accepts 1 arg(s), received 0"));
}

}  // namespace
}  // namespace vornami::cmd
