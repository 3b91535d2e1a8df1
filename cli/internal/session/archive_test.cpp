#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <chrono>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "base/process.h"
#include "session/internal/fileio.h"
#include "session/internal/test_util.h"
#include "session/session.h"

namespace vornami::session {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::StartsWith;
using testing::ModeOf;
using testing::Slurp;
using testing::TempDir;
using testing::TreeWithContent;
using testing::WriteRaw;

// One entry of a tarball a test builds. Types: 'f' file, 'd' folder,
// 'l' symbolic link, 'h' hard link, 'c' character device, 'p' fifo.
struct TarEntry {
  std::string name{};
  char type = 'f';
  std::string data{};
  std::string link{};
};

la_ssize_t AppendTo(struct archive*, void* client, const void* buf, size_t n) {
  static_cast<std::string*>(client)->append(static_cast<const char*>(buf), n);
  return static_cast<la_ssize_t>(n);
}

std::string MakeTar(const std::vector<TarEntry>& entries, bool gzip = true) {
  std::string out;
  struct archive* a = archive_write_new();
  if (gzip) archive_write_add_filter_gzip(a);
  archive_write_set_format_pax(a);
  archive_write_set_bytes_in_last_block(a, 1);
  EXPECT_EQ(archive_write_open2(a, &out, nullptr, AppendTo, nullptr, nullptr), ARCHIVE_OK);
  for (const auto& t : entries) {
    struct archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, t.name.c_str());
    archive_entry_set_perm(e, 0777);
    switch (t.type) {
      case 'd': archive_entry_set_filetype(e, AE_IFDIR); break;
      case 'l':
        archive_entry_set_filetype(e, AE_IFLNK);
        archive_entry_set_symlink(e, t.link.c_str());
        break;
      case 'h':
        archive_entry_set_filetype(e, AE_IFREG);
        archive_entry_set_hardlink(e, t.link.c_str());
        break;
      case 'c':
        archive_entry_set_filetype(e, AE_IFCHR);
        archive_entry_set_rdev(e, makedev(1, 3));
        break;
      case 'p': archive_entry_set_filetype(e, AE_IFIFO); break;
      default:
        archive_entry_set_filetype(e, AE_IFREG);
        archive_entry_set_size(e, static_cast<la_int64_t>(t.data.size()));
    }
    EXPECT_GE(archive_write_header(a, e), ARCHIVE_WARN) << archive_error_string(a);
    if (t.type == 'f' && !t.data.empty()) archive_write_data(a, t.data.data(), t.data.size());
    archive_entry_free(e);
  }
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

// A gzip-compressed GNU tar holding `first` (a small file) and then `name`,
// a sparse file whose header declares 1 GiB while the tarball stores one
// byte of it: a few hundred bytes that would extract to a gigabyte.
std::string MakeSparseTarGz(const std::string& first, const std::string& name) {
  auto header = [](const std::string& n, char type, int64_t size) {
    std::string h(512, '\0');
    auto put = [&h](size_t at, const std::string& v) { h.replace(at, v.size(), v); };
    put(0, n);
    put(100, "0000600");
    put(108, "0000000");
    put(116, "0000000");
    put(124, fmt::format("{:011o}", size));
    put(136, "00000000000");
    h[156] = type;
    put(257, "ustar  ");  // GNU magic and version
    if (type == 'S') {
      put(386, fmt::format("{:011o}", (int64_t{1} << 30) - 1));  // sparse[0].offset
      put(398, fmt::format("{:011o}", 1));                       // sparse[0].numbytes
      put(483, fmt::format("{:011o}", int64_t{1} << 30));        // realsize
    }
    put(148, "        ");
    unsigned sum = 0;
    for (char c : h) sum += static_cast<unsigned char>(c);
    put(148, fmt::format("{:06o}", sum));
    h[154] = '\0';
    return h;
  };
  std::string tar = header(first, '0', 2) + "{}" + std::string(510, '\0');
  tar += header(name, 'S', 1) + "z" + std::string(511, '\0');
  tar += std::string(1024, '\0');
  return *internal::GzipCompress(tar);
}

struct ReadEntry {
  std::string name;
  mode_t type;
  unsigned perm;
  std::string data;
  int sparse;
  int64_t size;
};

std::vector<ReadEntry> ReadTar(const std::string& bytes) {
  std::vector<ReadEntry> out;
  struct archive* a = archive_read_new();
  archive_read_support_filter_all(a);
  archive_read_support_format_all(a);
  EXPECT_EQ(archive_read_open_memory(a, bytes.data(), bytes.size()), ARCHIVE_OK);
  struct archive_entry* e = nullptr;
  while (archive_read_next_header(a, &e) == ARCHIVE_OK) {
    ReadEntry r{archive_entry_pathname(e), archive_entry_filetype(e),
                static_cast<unsigned>(archive_entry_perm(e)), "", archive_entry_sparse_count(e),
                archive_entry_size(e)};
    if (r.sparse == 0) {
      char buf[8192];
      la_ssize_t n;
      while ((n = archive_read_data(a, buf, sizeof buf)) > 0) r.data.append(buf, static_cast<size_t>(n));
    }
    out.push_back(std::move(r));
  }
  archive_read_free(a);
  return out;
}

class ArchiveTest : public ::testing::Test {
 protected:
  void SetUp() override { store_ = Open(root_); }

  static std::unique_ptr<Store> Open(const fs::path& root) {
    auto s = Store::New(root.string());
    EXPECT_TRUE(s.has_value()) << s.error().message();
    return s ? std::move(*s) : nullptr;
  }

  // A session with every kind of file: tiers (one compressed), a ledger
  // that names them, meta and a snapshot.
  void BuildSession(std::string_view id, std::string_view salt = "") {
    ASSERT_TRUE(store_->Put(id, "R1", "full", fmt::format("hello {}", salt)).has_value());
    ASSERT_TRUE(store_->Put(id, "R1", "summary", "short").has_value());
    ASSERT_TRUE(store_->Put(id, "R2", "full", std::string(150 * 1024, 'b')).has_value());
    LedgerEntry e;
    e.kind = "content_write";
    e.request_id = "req_1";
    e.content_refs = {"R1", "R2"};
    ASSERT_TRUE(store_->Append(id, e).has_value());
    ASSERT_TRUE(store_->Append(id, e).has_value());
    ASSERT_TRUE(*store_->Snapshot(id));
  }

  std::string ExportBytes(std::string_view id) {
    std::ostringstream out;
    auto st = store_->Export(id, out);
    EXPECT_TRUE(st.has_value()) << st.error().message();
    return out.str();
  }

  TempDir tmp_;
  fs::path root_ = tmp_.path() / "sessions";
  std::unique_ptr<Store> store_;
};

TEST_F(ArchiveTest, ExportWritesOneEntryPerFileAndFolderInWalkOrder) {
  BuildSession("sess_1");
  // A crashed writer's temporary file is not exported.
  WriteRaw(root_ / "sess_1" / ".meta.json.tmp0123456789abcdef", "half");
  const std::string tarball = ExportBytes("sess_1");
  // One complete gzip stream, nothing after it.
  ASSERT_TRUE(internal::GzipInflate(tarball).has_value());

  std::vector<std::string> names;
  for (const auto& e : ReadTar(tarball)) {
    names.push_back(e.name);
    const fs::path disk = root_ / e.name;
    if (e.type == AE_IFDIR) {
      EXPECT_EQ(e.perm, 0700u) << e.name;
    } else {
      EXPECT_EQ(e.type, static_cast<mode_t>(AE_IFREG)) << e.name;
      EXPECT_EQ(e.perm, 0600u) << e.name;
      EXPECT_EQ(e.data, Slurp(disk)) << e.name;  // tiers as stored, compressed or not
    }
  }
  EXPECT_THAT(names, ElementsAre("sess_1/content/", "sess_1/content/R1/", "sess_1/content/R1/full",
                                 "sess_1/content/R1/summary", "sess_1/content/R2/",
                                 "sess_1/content/R2/full", "sess_1/ledger.jsonl",
                                 "sess_1/meta.json", "sess_1/snapshot.json"));

  // Standard tools read it too.
  base::ProcessSpec job;
  job.argv = {"tar", "-tzf", "-"};
  job.stdin_data = tarball;
  job.timeout = std::chrono::seconds(20);
  auto listed = base::DefaultRunner().Run(base::Context::Background(), job);
  if (!listed || listed->exit_code == 127) GTEST_SKIP() << "no tar program";
  EXPECT_EQ(listed->exit_code, 0) << listed->err;
  EXPECT_EQ(listed->out, fmt::format("{}\n", fmt::join(names, "\n")));
}

TEST_F(ArchiveTest, ExportImportRoundTripIsByteIdentical) {
  BuildSession("sess_1");
  const auto original = TreeWithContent(root_ / "sess_1");
  const std::string tarball = ExportBytes("sess_1");
  EXPECT_EQ(TreeWithContent(root_ / "sess_1"), original);  // export leaves its source alone

  TempDir other;
  auto there = Open(other.path() / "sessions");
  std::istringstream in(tarball);
  auto id = there->Import(in);
  ASSERT_TRUE(id.has_value()) << id.error().message();
  EXPECT_EQ(*id, "sess_1");
  EXPECT_EQ(TreeWithContent(other.path() / "sessions" / "sess_1"), original);
  EXPECT_EQ(testing::Tree(other.path() / "sessions").count(".import.tmp"), 0u);
  auto next = there->Append("sess_1", {.kind = "k"});
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(next->seq, 3);
  EXPECT_EQ(*there->Get("sess_1", "R2", "full"), std::string(150 * 1024, 'b'));

  // Importing over the live session would mix two states of it.
  const auto live = TreeWithContent(other.path() / "sessions");
  std::istringstream again(tarball);
  auto refused = there->Import(again);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "session: import: live session sess_1 already exists");
  EXPECT_EQ(TreeWithContent(other.path() / "sessions"), live);
}

TEST_F(ArchiveTest, ArchiveRestoreRoundTrip) {
  BuildSession("sess_1");
  BuildSession("sess_2");
  const auto original = TreeWithContent(root_ / "sess_1");

  auto path = store_->Archive("sess_1");
  ASSERT_TRUE(path.has_value()) << path.error().message();
  EXPECT_EQ(*path, root_ / ".archive" / "sess_1.tar.gz");
  EXPECT_EQ(ModeOf(root_ / ".archive"), 0700u);
  EXPECT_EQ(ModeOf(*path), 0600u);
  EXPECT_FALSE(fs::exists(root_ / "sess_1"));
  EXPECT_EQ(testing::Tree(root_ / ".archive"), std::set<std::string>{"sess_1.tar.gz"});
  auto listed = store_->List();
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].session_id, "sess_2");
  EXPECT_EQ(*store_->ListArchived(), std::vector<std::string>{"sess_1"});

  ASSERT_TRUE(store_->Restore("sess_1").has_value());
  EXPECT_EQ(TreeWithContent(root_ / "sess_1"), original);
  EXPECT_FALSE(fs::exists(*path));
  EXPECT_TRUE(store_->ListArchived()->empty());
  EXPECT_EQ(store_->Append("sess_1", {.kind = "k"})->seq, 3);

  auto missing = store_->Restore("sess_1");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "session sess_1 not found in archive");

  // A session folder with nothing in it archives to an empty tarball and
  // still comes back.
  fs::create_directories(root_ / "sess_empty");
  ASSERT_TRUE(store_->Archive("sess_empty").has_value());
  EXPECT_FALSE(fs::exists(root_ / "sess_empty"));
  ASSERT_TRUE(store_->Restore("sess_empty").has_value());
  EXPECT_TRUE(fs::is_directory(root_ / "sess_empty"));
  EXPECT_TRUE(store_->ListArchived()->empty());
}

TEST_F(ArchiveTest, RestoreRefusesALiveSessionAndAForeignArchive) {
  BuildSession("sess_1", "first");
  ASSERT_TRUE(store_->Archive("sess_1").has_value());
  const std::string archived = Slurp(root_ / ".archive" / "sess_1.tar.gz");

  // The session came back to life meanwhile: restoring would mix states.
  ASSERT_TRUE(store_->Touch("sess_1").has_value());
  const auto before = TreeWithContent(root_);
  auto st = store_->Restore("sess_1");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "session: restore: live session sess_1 already exists");
  EXPECT_EQ(TreeWithContent(root_), before);

  // Archiving it again replaces the older archive.
  ASSERT_TRUE(store_->Put("sess_1", "R9", "full", "second life").has_value());
  ASSERT_TRUE(store_->Archive("sess_1").has_value());
  const std::string rearchived = Slurp(root_ / ".archive" / "sess_1.tar.gz");
  EXPECT_NE(rearchived, archived);
  EXPECT_EQ(ReadTar(rearchived).size(), 4u);  // content/, R9/, R9/full, meta.json
  EXPECT_EQ(*store_->ListArchived(), std::vector<std::string>{"sess_1"});

  // An archive file that holds another session is not restored under this id.
  fs::copy_file(root_ / ".archive" / "sess_1.tar.gz", root_ / ".archive" / "sess_x.tar.gz");
  const auto foreign = TreeWithContent(root_);
  st = store_->Restore("sess_x");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "session: restore: tarball holds session \"sess_1\", not \"sess_x\"");
  EXPECT_EQ(TreeWithContent(root_), foreign);
}

TEST_F(ArchiveTest, MissingOrUnsafeSessions) {
  std::ostringstream out;
  auto exported = store_->Export("nope", out);
  ASSERT_FALSE(exported.has_value());
  EXPECT_EQ(exported.error().message(), "session nope not found");
  auto archived = store_->Archive("nope");
  ASSERT_FALSE(archived.has_value());
  EXPECT_EQ(archived.error().message(), "session nope not found");
  EXPECT_TRUE(out.str().empty());
  for (std::string_view id : {"..", "a/b", ".archive", ""}) {
    EXPECT_TRUE(store_->Export(id, out).error().Is(base::ErrorCode::kInvalidArgument)) << id;
    EXPECT_TRUE(store_->Archive(id).error().Is(base::ErrorCode::kInvalidArgument)) << id;
    EXPECT_TRUE(store_->Restore(id).error().Is(base::ErrorCode::kInvalidArgument)) << id;
  }
  EXPECT_TRUE(store_->ListArchived()->empty());
  // Only archive files count; temporaries and folders do not.
  WriteRaw(root_ / ".archive" / "b.tar.gz", "x");
  WriteRaw(root_ / ".archive" / "a.tar.gz", "x");
  WriteRaw(root_ / ".archive" / ".c.tar.gz.tmp0123", "x");
  fs::create_directories(root_ / ".archive" / "d.tar.gz");
  EXPECT_EQ(*store_->ListArchived(), (std::vector<std::string>{"a", "b"}));
}

TEST_F(ArchiveTest, LinksInASessionAreNeverFollowedOrArchived) {
  BuildSession("sess_1");
  WriteRaw(tmp_.path() / "secret", "private key");
  fs::create_symlink(tmp_.path() / "secret", root_ / "sess_1" / "content" / "R1" / "extracted");
  const auto before = TreeWithContent(root_);

  std::ostringstream out;
  auto st = store_->Export("sess_1", out);
  ASSERT_FALSE(st.has_value());
  EXPECT_THAT(st.error().message(), StartsWith("session: build tarball: "));
  EXPECT_EQ(out.str().find("private key"), std::string::npos);

  auto archived = store_->Archive("sess_1");
  ASSERT_FALSE(archived.has_value());
  EXPECT_THAT(archived.error().message(), StartsWith("session: build tarball: "));
  // The live session is kept; no archive and no temporary file are left.
  fs::remove(root_ / ".archive");
  EXPECT_EQ(TreeWithContent(root_), before);
}

// A stream that takes `room` bytes, then fails.
class FullDisk : public std::streambuf {
 public:
  explicit FullDisk(size_t room) : room_(room) {}

 protected:
  std::streamsize xsputn(const char*, std::streamsize n) override {
    if (static_cast<size_t>(n) > room_) return 0;
    room_ -= static_cast<size_t>(n);
    return n;
  }
  int_type overflow(int_type) override { return traits_type::eof(); }

 private:
  size_t room_;
};

TEST_F(ArchiveTest, ExportToAFailingStreamFails) {
  std::string noise(300 * 1024, '\0');
  uint32_t x = 12345;
  for (auto& c : noise) c = static_cast<char>((x = x * 1103515245 + 12345) >> 24);
  ASSERT_TRUE(store_->Put("sess_1", "R1", "full", noise).has_value());
  for (size_t room : {size_t{0}, size_t{4096}, size_t{200 * 1024}}) {
    FullDisk buf(room);
    std::ostream out(&buf);
    auto st = store_->Export("sess_1", out);
    ASSERT_FALSE(st.has_value()) << room;
    EXPECT_THAT(st.error().message(), StartsWith("session: ")) << room;
    EXPECT_THAT(st.error().message(), ::testing::HasSubstr("output stream failed")) << room;
  }
}

TEST_F(ArchiveTest, ImportedFilesArePrivateWhateverTheHeaderSays) {
  std::istringstream in(MakeTar({{"sess_m/", 'd'},
                                 {"sess_m/meta.json", 'f', "{}"},
                                 {"sess_m/./content//R/full", 'f', "x"}}));
  auto id = store_->Import(in);
  ASSERT_TRUE(id.has_value()) << id.error().message();
  EXPECT_EQ(ModeOf(root_ / "sess_m"), 0700u);
  EXPECT_EQ(ModeOf(root_ / "sess_m" / "content" / "R"), 0700u);
  EXPECT_EQ(ModeOf(root_ / "sess_m" / "meta.json"), 0600u);
  EXPECT_EQ(Slurp(root_ / "sess_m" / "content" / "R" / "full"), "x");
}

TEST_F(ArchiveTest, HostileTarballsAreRefusedWithTheTreeUnchanged) {
  BuildSession("sess_live");
  ASSERT_TRUE(store_->Archive("sess_live").has_value());
  BuildSession("sess_live");
  const auto before = TreeWithContent(root_);
  std::string noise(256 * 1024, '\0');
  uint32_t x = 7;
  for (auto& c : noise) c = static_cast<char>((x = x * 1103515245 + 12345) >> 24);
  const std::string valid =
      MakeTar({{"sess_a/meta.json", 'f', "{}"}, {"sess_a/content/R/full", 'f', noise}});

  struct Case {
    std::string name;
    std::string tarball;
    std::string error;  // exact; a trailing "*" matches a prefix
  };
  const std::vector<Case> cases = {
      {"parent escape", MakeTar({{"sess_a/meta.json", 'f', "{}"}, {"sess_a/../../evil", 'f', "x"}}),
       "session: import: unsafe path \"sess_a/../../evil\""},
      {"leading dots", MakeTar({{"../evil", 'f', "x"}}), "session: import: unsafe path \"../evil\""},
      {"dots into another session", MakeTar({{"sess_a/../sess_live/ledger.jsonl", 'f', "x"}}),
       "session: import: unsafe path \"sess_a/../sess_live/ledger.jsonl\""},
      {"absolute", MakeTar({{"/tmp/evil", 'f', "x"}}), "session: import: unsafe path \"/tmp/evil\""},
      {"lone dot", MakeTar({{".", 'd'}}), "session: import: unsafe path \"./\""},
      {"backslashes", MakeTar({{"sess_a\\..\\evil", 'f', "x"}}),
       "session: import: unsafe path \"sess_a\\\\..\\\\evil\""},
      {"two sessions", MakeTar({{"sess_a/meta.json", 'f', "{}"}, {"sess_b/meta.json", 'f', "{}"}}),
       "session: import: tarball holds more than one session (\"sess_a\" and \"sess_b\")"},
      {"a second top folder: the archive",
       MakeTar({{"sess_a/meta.json", 'f', "{}"}, {".archive/sess_live.tar.gz", 'f', "x"}}),
       "session: import: entry \".archive/sess_live.tar.gz\" is not inside a session folder"},
      {"a file in the root", MakeTar({{"sess_a", 'f', "x"}}),
       "session: import: entry \"sess_a\" is not inside a session folder"},
      {"over a live session", MakeTar({{"sess_live/meta.json", 'f', "{}"}}),
       "session: import: live session sess_live already exists"},
      {"symbolic link", MakeTar({{"sess_a/ledger.jsonl", 'l', "", "/etc/passwd"}}),
       "session: import: entry \"sess_a/ledger.jsonl\" is a link or special file"},
      {"hard link",
       MakeTar({{"sess_a/meta.json", 'f', "{}"}, {"sess_a/ledger.jsonl", 'h', "", "sess_live/ledger.jsonl"}}),
       "session: import: entry \"sess_a/ledger.jsonl\" is a link or special file"},
      {"device", MakeTar({{"sess_a/null", 'c'}}),
       "session: import: entry \"sess_a/null\" is a link or special file"},
      {"fifo", MakeTar({{"sess_a/pipe", 'p'}}),
       "session: import: entry \"sess_a/pipe\" is a link or special file"},
      {"sparse 1 GiB", MakeSparseTarGz("sess_a/meta.json", "sess_a/content/R/full"),
       "session: import: entry \"sess_a/content/R/full\" is a sparse file"},
      {"not gzip", MakeTar({{"sess_a/meta.json", 'f', "{}"}}, /*gzip=*/false),
       "session: open import gzip: gzip: invalid header"},
      {"no input", "", "session: open import gzip: gzip: invalid header"},
      {"empty tarball", MakeTar({}), "session: import: tarball contained no session"},
      {"cut short", valid.substr(0, valid.size() * 3 / 4), "session: read tar: *"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::istringstream in(c.tarball);
    auto id = store_->Import(in);
    ASSERT_FALSE(id.has_value()) << *id;
    if (!c.error.empty() && c.error.back() == '*') {
      EXPECT_THAT(id.error().message(), StartsWith(c.error.substr(0, c.error.size() - 1)));
    } else {
      EXPECT_EQ(id.error().message(), c.error);
    }
    EXPECT_EQ(TreeWithContent(root_), before);
    EXPECT_FALSE(fs::exists("/tmp/evil"));
  }
  // The same bytes whole import fine.
  std::istringstream in(valid);
  EXPECT_EQ(store_->Import(in).value_or("failed"), "sess_a");
}

TEST(ArchiveTestTools, SparseEntriesAreBuiltSmall) {
  // The hostile sparse tarball above really declares 1 GiB in a few bytes.
  const std::string t = MakeSparseTarGz("s/meta.json", "s/big");
  EXPECT_LT(t.size(), 4096u);
  auto entries = ReadTar(t);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].data, "{}");
  EXPECT_EQ(entries[1].name, "s/big");
  EXPECT_GT(entries[1].sparse, 0);
  EXPECT_EQ(entries[1].size, int64_t{1} << 30);
}

}  // namespace
}  // namespace vornami::session
