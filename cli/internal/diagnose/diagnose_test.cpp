/*
 * Builds real bundles from a small session store in a temporary folder and reads them back with
 * libarchive, so names, order, modes, times and contents are checked as a recipient would see
 * them. The fixture creates one session and one configuration holding tokens, database addresses
 * and harmless text; each test alters the options or the files and calls Build. A fixed time makes
 * the archive's name and its manifest predictable. The Redaction tests at the end call the masking
 * functions directly, without store or archive.
 */
#include "diagnose/diagnose.h"

#include <archive.h>
#include <archive_entry.h>

#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "diagnose/internal/redact.h"
#include "session/session.h"
#include "testutil/matchers.h"
#include "testutil/temp_dir.h"

namespace vornami::diagnose {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// One archive member, copied out in full so that it outlives the reader.
struct TarEntry {
  std::string name;
  unsigned perm = 0;
  bool regular = false;
  int64_t mtime = 0;
  std::string data;
};

struct Bundle {
  bool gzip = false;
  std::vector<TarEntry> entries;
  // Returns a pointer into entries, or null when the name is absent. It stays valid as long as the
  // bundle is neither changed nor destroyed.
  const TarEntry* Find(std::string_view name) const {
    for (const auto& e : entries) {
      if (e.name == name) return &e;
    }
    return nullptr;
  }
  // Keeps the archive's order, so a comparison with ElementsAre also checks the sequence.
  std::vector<std::string> Names() const {
    std::vector<std::string> out;
    for (const auto& e : entries) out.push_back(e.name);
    return out;
  }
};

// Accepts whatever compression libarchive recognises and records whether it was gzip, so the tests
// can check the format instead of taking it for granted.
Bundle readBundle(const fs::path& path) {
  Bundle b;
  struct archive* a = archive_read_new();
  archive_read_support_filter_all(a);
  archive_read_support_format_tar(a);
  EXPECT_EQ(archive_read_open_filename(a, path.c_str(), 1 << 16), ARCHIVE_OK) << archive_error_string(a);
  struct archive_entry* e = nullptr;
  while (archive_read_next_header(a, &e) == ARCHIVE_OK) {
    // The entry belongs to the archive and is reused for the next header, so all that is needed is
    // copied here.
    TarEntry t{.name = archive_entry_pathname(e),
               .perm = static_cast<unsigned>(archive_entry_perm(e)),
               .regular = archive_entry_filetype(e) == AE_IFREG,
               .mtime = archive_entry_mtime(e)};
    char buf[8192];
    // Signed, because archive_read_data returns 0 at the end of an entry and a negative number on
    // an error; both end the loop.
    la_ssize_t n;
    while ((n = archive_read_data(a, buf, sizeof buf)) > 0) t.data.append(buf, static_cast<size_t>(n));
    b.entries.push_back(std::move(t));
  }
  // Filter 0 is the one next to the tar reader. It has to be asked for before the archive is
  // freed.
  b.gzip = archive_filter_code(a, 0) == ARCHIVE_FILTER_GZIP;
  archive_read_free(a);
  return b;
}

// 2026-12-13T19:15:00.25Z
const auto kWhen = std::chrono::system_clock::time_point(std::chrono::seconds(1797189300)) +
                   std::chrono::milliseconds(250);

// Provides session sess_1 and a configuration, with each kind of secret placed where one of the
// checks looks for it.
class DiagnoseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto store = session::Store::New(sessions_.string());
    ASSERT_THAT(store, testutil::IsOk());
    store_ = std::move(*store);
    ASSERT_THAT(store_->Touch("sess_1"), testutil::IsOk());
    ASSERT_THAT(store_->SetModel("sess_1", "qwen3.5:9b"), testutil::IsOk());
    // One string for both sorts of masking: the token is caught by a built-in pattern, the project
    // name just by a pattern that a test passes in.
    session::LedgerEntry e{.kind = "turn",
                           .data = *base::json::Raw::Parse(R"({"note":"uses vnm_0123abcdef and Project Falcon"})")};
    ASSERT_THAT(store_->Append("sess_1", e), testutil::IsOk());
    // The quote right after /app shows where an address ends: it has to survive the masking.
    ASSERT_THAT(store_->Put("sess_1", "ref_a", "full",
                            "db at postgres://user:pw@db.internal:5432/app\" and redis://cache:6379 end"),
                testutil::IsOk());
    // Written past the store into a subfolder, to cover nested files, the fallback description and
    // a file in which nothing is masked.
    testutil::WriteText(sessions_ / "sess_1" / "notes" / "plain.txt", "nothing to hide\n");
    // The lines differ in one respect each: upper-case key, commented line, no blank after the
    // equals sign, key known by its ending, quoted key, and a secret recognised by its value and
    // not by its key.
    testutil::WriteText(config_, R"(relay_url = "https://relay.example.net"
RELAY_TOKEN = "vnm_secretsecret"
# relay_token = "vnm_commented"
token = "vnm_accounttoken"
  token="short-form-token"
relay_secret = "s3cr3t"
web_search_brave_api_key = "brave-key-123"
some_future_api_key = "future"
"relay_node_id" = "node-1"
searxng_url = "postgres://u:p@h/db"
)");
  }

  // Sets every path explicitly, so no test touches the user's real store or configuration.
  BuildOptions Options() {
    return {.session_id = "sess_1",
            .version = "v0.38.0",
            .time = kWhen,
            .sessions_root = sessions_.string(),
            .config_path = config_,
            .output_dir = out_};
  }

  // Has to be declared before the three paths, which are initialised from it. Being first, it is
  // also destroyed after store_.
  testutil::TempDir dir_{"diag"};
  fs::path sessions_ = dir_.path() / "sessions";
  fs::path config_ = dir_.path() / "config.toml";
  fs::path out_ = dir_.path() / "out";
  std::unique_ptr<session::Store> store_;
};

TEST_F(DiagnoseTest, BundleEntryByEntry) {
  BuildOptions o = Options();
  // The second pattern matches nothing, yet must appear in the manifest's flags, which list what
  // was asked for.
  o.redact = {"Project \\w+", "never-matches-anything"};
  auto r = Build(o);
  ASSERT_THAT(r, testutil::IsOk());
  // The 250 ms of kWhen are dropped in the name and in the entry times, while generated_at keeps
  // them as .25.
  EXPECT_EQ(r->Path, out_ / "20261213T191500Z_sess_1.tar.gz");
  EXPECT_EQ(testutil::FileMode(r->Path), 0600u);
  EXPECT_EQ(testutil::FileMode(out_), 0700u);

  Bundle b = readBundle(r->Path);
  EXPECT_TRUE(b.gzip);
  // The tier's file name is chosen by the store, so it is taken from the archive. The size check
  // avoids reading past a bundle that came out too short.
  const std::string ref_tier = b.entries.size() > 1 ? b.entries[1].name : "";
  // The manifest leads, the session files follow sorted by name, and the configuration comes last.
  EXPECT_THAT(b.Names(), ElementsAre("manifest.json", ::testing::StartsWith("session/content/"),
                                     "session/ledger.jsonl", "session/meta.json", "session/notes/plain.txt",
                                     "config.redacted.toml"));
  for (const auto& e : b.entries) {
    EXPECT_TRUE(e.regular) << e.name;
    EXPECT_EQ(e.perm, 0600u) << e.name;
    EXPECT_EQ(e.mtime, 1797189300) << e.name;
  }

  // Tokens, database addresses and the user's pattern are masked.
  const std::string& ledger = b.Find("session/ledger.jsonl")->data;
  EXPECT_THAT(ledger, HasSubstr("uses [REDACTED] and [REDACTED]"));
  EXPECT_THAT(ledger, Not(HasSubstr("vnm_0123")));
  // Masking changes the length: the 73 bytes that were stored become 36, and the manifest's size
  // has to be the smaller number.
  EXPECT_EQ(b.entries[1].data, "db at [REDACTED]\" and [REDACTED] end");
  EXPECT_EQ(b.Find("session/notes/plain.txt")->data, "nothing to hide\n");

  // An https address stays while the postgres one goes. The line without a blank after its equals
  // sign comes back with one, since the value is written anew.
  EXPECT_EQ(b.Find("config.redacted.toml")->data, R"(relay_url = "https://relay.example.net"
RELAY_TOKEN = "[REDACTED]"
# relay_token = "[REDACTED]"
token = "[REDACTED]"
  token= "[REDACTED]"
relay_secret = "[REDACTED]"
web_search_brave_api_key = "[REDACTED]"
some_future_api_key = "[REDACTED]"
"relay_node_id" = "node-1"
searxng_url = "[REDACTED]"
)");

  // The manifest describes exactly what follows it.
  auto m = nlohmann::json::parse(b.Find("manifest.json")->data);
  EXPECT_EQ(b.Find("manifest.json")->data, r->manifest.ToJSON());
  std::vector<std::string> keys;
  for (auto it = m.begin(); it != m.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(m["schema_version"], 1);
  EXPECT_EQ(m["generated_at"], "2026-12-13T19:15:00.25Z");
  EXPECT_EQ(m["tool"], "vornami diagnose");
  EXPECT_EQ(m["vornami_version"], "v0.38.0");
  EXPECT_EQ(m["os"], "linux");
  EXPECT_FALSE(m["arch"].get<std::string>().empty());
  EXPECT_EQ(m["session_id"], "sess_1");
  // dump() sorts keys by name, which here is also the order in which they were written.
  EXPECT_EQ(m["flags"].dump(), R"({"no_content":false,"redact_patterns":["Project \\w+","never-matches-anything"],"secrets_redacted":true})");
  // The manifest does not list itself: six archive entries make five contents, and contents[i]
  // describes entry i + 1.
  ASSERT_EQ(m["contents"].size(), b.entries.size() - 1);
  for (size_t i = 0; i < m["contents"].size(); ++i) {
    const auto& c = m["contents"][i];
    EXPECT_EQ(c["name"], b.entries[i + 1].name);
    EXPECT_EQ(c["size_bytes"], b.entries[i + 1].data.size());
  }
  // Returns a copy, or a null value for an unknown name, so a missing entry fails the comparisons
  // below instead of crashing.
  auto entry = [&](std::string_view name) {
    for (const auto& c : m["contents"]) {
      if (c["name"] == name) return c;
    }
    return nlohmann::json();
  };
  EXPECT_EQ(entry("session/ledger.jsonl")["redacted"], true);
  EXPECT_EQ(entry("session/ledger.jsonl")["description"], "append-only session ledger (turn/tool/content timeline)");
  // A missing entry would pass this check too; the description compared next shows that the entry
  // exists.
  EXPECT_FALSE(entry("session/notes/plain.txt").contains("redacted"));
  EXPECT_EQ(entry("session/notes/plain.txt")["description"], "session file");
  EXPECT_EQ(entry("session/meta.json")["description"], "session metadata (model, timestamps)");
  EXPECT_EQ(entry(ref_tier)["description"], "session content tier");
  EXPECT_EQ(entry("config.redacted.toml")["redacted"], true);
  EXPECT_EQ(entry("config.redacted.toml")["description"], "CLI config with auth secrets redacted");
  ASSERT_EQ(m["notes"].size(), 1u);
  EXPECT_THAT(m["notes"][0].get<std::string>(), HasSubstr("no CLI log file is persisted"));
}

// Leaves out both sources, so the manifest stands alone. An empty pattern list drops out of the
// flags, whereas contents stays as []. The second half restores the configuration and builds to
// the same path again.
TEST_F(DiagnoseTest, NoContentAndNoConfig) {
  BuildOptions o = Options();
  o.no_content = true;
  fs::remove(config_);
  auto r = Build(o);
  ASSERT_THAT(r, testutil::IsOk());
  Bundle b = readBundle(r->Path);
  EXPECT_THAT(b.Names(), ElementsAre("manifest.json"));
  auto m = nlohmann::json::parse(b.entries[0].data);
  EXPECT_EQ(m["flags"].dump(), R"({"no_content":true,"secrets_redacted":true})");
  EXPECT_EQ(m["contents"].dump(), "[]");
  // One note for the content, one for the configuration and the fixed one about logs.
  ASSERT_EQ(m["notes"].size(), 3u);
  EXPECT_EQ(m["notes"][0], "session content omitted (--no-content)");
  EXPECT_EQ(m["notes"][1], "config.toml not found; config omitted");

  testutil::WriteText(config_, "model = \"x\"\n");
  r = Build(o);
  ASSERT_THAT(r, testutil::IsOk());
  EXPECT_THAT(readBundle(r->Path).Names(), ElementsAre("manifest.json", "config.redacted.toml"));
  EXPECT_EQ(r->manifest.contents.size(), 1u);
}

// The ids cover blank, unknown and path-like values. The bad pattern is paired with no_content to
// show that patterns are compiled even when there is no content to mask.
TEST_F(DiagnoseTest, RefusedIDsAndPatterns) {
  struct Case {
    std::string id;
    std::vector<std::string> redact;
    bool no_content;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"", {}, false, "diagnose: session id is required"},
      {" \t", {}, false, "diagnose: session id is required"},
      {"nope", {}, false, "diagnose: session \"nope\" not found in " + sessions_.string()},
      {"../sessions", {}, false, "diagnose: invalid session id \"../sessions\""},
      {"..", {}, false, "diagnose: invalid session id \"..\""},
      {"a/b", {}, false, "diagnose: invalid session id \"a/b\""},
      {"sess_1", {"("}, true, "diagnose: invalid --redact pattern: error parsing regexp: "},
  };
  for (const Case& c : cases) {
    BuildOptions o = Options();
    o.session_id = c.id;
    o.redact = c.redact;
    o.no_content = c.no_content;
    auto r = Build(o);
    ASSERT_FALSE(r.has_value()) << c.id;
    // Compares beginnings, because the regexp library adds its own text to the last message.
    EXPECT_TRUE(r.error().message().starts_with(c.error)) << r.error().message();
  }
  // None of the refused calls got as far as creating the output folder.
  EXPECT_FALSE(fs::exists(out_));
}

TEST_F(DiagnoseTest, FileNameOfAnOddIDKeepsTheStoredID) {
  ASSERT_THAT(store_->Touch("a.b:cé"), testutil::IsOk());
  BuildOptions o = Options();
  o.session_id = "a.b:cé";
  auto r = Build(o);
  ASSERT_THAT(r, testutil::IsOk());
  // Dot, colon and é each become one underscore, although é takes two bytes in UTF-8.
  EXPECT_EQ(r->Path.filename(), "20261213T191500Z_a_b_c_.tar.gz");
  EXPECT_EQ(r->manifest.session_id, "a.b:cé");
  // The same second overwrites, and the file stays private.
  fs::permissions(r->Path, fs::perms(0644));
  ASSERT_THAT(Build(o), testutil::IsOk());
  EXPECT_EQ(testutil::FileMode(r->Path), 0600u);
}

// The link points to a regular file, so a check that followed links would pack the target's text
// into the bundle.
TEST_F(DiagnoseTest, LinksInTheSessionFolderAreNotFollowed) {
  testutil::WriteText(dir_.path() / "outside.txt", "private key material");
  fs::create_symlink(dir_.path() / "outside.txt", sessions_ / "sess_1" / "link.txt");
  auto r = Build(Options());
  ASSERT_THAT(r, testutil::IsOk());
  Bundle b = readBundle(r->Path);
  EXPECT_EQ(b.Find("session/link.txt"), nullptr);
}

// The fixed time makes the archive's name known beforehand, so the test can block it. Everything
// before the write succeeds, which puts the error in the write itself.
TEST_F(DiagnoseTest, FailedWriteLeavesNoFile) {
  BuildOptions o = Options();
  fs::create_directories(out_);
  // A folder where the archive should go cannot be opened for writing.
  fs::create_directories(out_ / "20261213T191500Z_sess_1.tar.gz");
  auto r = Build(o);
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error().message(), HasSubstr("diagnose: create bundle: "));
}

TEST(Redaction, ConfigLines) {
  struct Case {
    std::string line;
    std::string want;
  };
  // A commented-out key is not masked for its name, but a token in the comment still is by its
  // form. A matching key keeps its spelling and the blanks before the equals sign, and its value
  // is rewritten in quotes. Address masking leaves quotes and trailing comments alone.
  const std::vector<Case> cases = {
      {"relay_token = \"abc\"", "relay_token = \"[REDACTED]\""},
      {"  Relay_Token  =abc", "  Relay_Token  = \"[REDACTED]\""},
      {"# relay_token = \"plain\"", "# relay_token = \"plain\""},
      {"# token = \"vnm_abc\"", "# token = \"[REDACTED]\""},
      {"model = \"qwen\"", "model = \"qwen\""},
      {"ollama_url = \"redis://h:1/x\" # note", "ollama_url = \"[REDACTED]\" # note"},
      {"x = 'REDIS://a' ctx_123 qt_9-z", "x = '[REDACTED]' [REDACTED] [REDACTED]"},
      {"no equals vnm_zz", "no equals [REDACTED]"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(redactConfigLine(c.line), c.want) << c.line;
  // The whole-file form must keep the final newline and add no empty line after it.
  EXPECT_EQ(redactConfigTOML("a = 1\nrelay_secret = x\n"), "a = 1\nrelay_secret = \"[REDACTED]\"\n");
}

TEST(Redaction, UserPatternsMarkOnlyWhenTheyMatch) {
  auto user = compileRedactPatterns({"secret-\\d+"});
  ASSERT_THAT(user, testutil::IsOk());
  // Starts as true, so the test fails if the function merely sets the flag on a match and never
  // clears it.
  bool redacted = true;
  EXPECT_EQ(applyUserRedaction("plain text", *user, redacted), "plain text");
  EXPECT_FALSE(redacted);
  EXPECT_EQ(applyUserRedaction("a secret-42 b secret-7", *user, redacted), "a [REDACTED] b [REDACTED]");
  EXPECT_TRUE(redacted);
  // Raw bytes that are no UTF-8 are matched as they are.
  std::string binary("\xff\xfevnm_tok\x80", 10);
  // The lengths are given because these are raw bytes: 2 + 7 + 1 = 10 before, 2 + 10 + 1 = 13
  // after. The user's pattern does not match here, so the mark comes from the built-in token
  // pattern and still sets the flag.
  EXPECT_EQ(applyUserRedaction(binary, *user, redacted), std::string("\xff\xfe[REDACTED]\x80", 13));
  EXPECT_TRUE(redacted);
}

}  // namespace
}  // namespace vornami::diagnose
