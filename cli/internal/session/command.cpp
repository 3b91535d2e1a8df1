// `vornami session`: inspect and manage the local session store.
#include "session/command.h"

#include <optional>
#include <ostream>
#include <streambuf>

#include <fmt/format.h>

#include "base/files.h"
#include "base/text.h"
#include "session/internal/fileio.h"

namespace vornami::session {

namespace {

using cmdline::Args;
using cmdline::ArbitraryArgs;
using cmdline::Command;
using cmdline::CommandSpec;
using cmdline::ExactArgs;
using internal::humanBytes;

constexpr std::string_view kNoTime = "\xE2\x80\x94";  // em dash

// The empty root selects the store's default location. Each subcommand calls this when it runs, so
// building the command tree opens no store.
Result<std::unique_ptr<Store>> OpenStore() { return Store::New(""); }

// One session id, refused before the store is opened when empty: it would
// otherwise read as "session  not found" (other bad ids are the store's to
// refuse or not find).
cmdline::ArgsRule SessionIDArg() {
  // The count check has to come first: it guarantees that args[0] exists before the next line
  // reads it. A missing argument therefore gets the count message, while an explicit "" passes the
  // count and gets the message about the empty id.
  return [exact = ExactArgs(1)](const Command& cmd, const Args& args) -> base::Status {
    if (auto st = exact(cmd, args); !st) return st;
    if (args[0].empty()) return base::Fail("session id must not be empty", base::ErrorCode::kInvalidArgument);
    return {};
  };
}

// A default-constructed Time stands for "no recorded activity", as for a session folder without a
// meta file. It prints as a dash instead of a meaningless date.
std::string TimeOrDash(Time t) {
  if (t == Time{}) return std::string(kNoTime);
  return base::FormatRFC3339(t);
}

// Rows keep the order List returns; nothing is sorted here.
base::Status RunList(Command& cmd, const Args&) {
  auto store = OpenStore();
  if (!store) return std::unexpected(store.error());
  auto sessions = (*store)->List();
  if (!sessions) return std::unexpected(sessions.error());
  if (sessions->empty()) {
    cmd.Out() << "No sessions on disk.\n";
    return {};
  }
  // Cells are separated by tabs and rows end in a newline. The table is collected whole because
  // the column widths depend on the longest cell of every row.
  std::string table = "SESSION ID\tLAST ACTIVE\tSIZE\n";
  for (const auto& s : *sessions) {
    table += fmt::format("{}\t{}\t{}\n", s.session_id, TimeOrDash(s.last_active_at),
                         humanBytes(s.size_bytes));
  }
  cmd.Out() << base::AlignColumns(table);
  return {};
}

// Everything is read before anything is printed, so a failure in either read leaves the output
// empty.
base::Status RunShow(Command& cmd, const Args& args) {
  auto store = OpenStore();
  if (!store) return std::unexpected(store.error());
  auto meta = (*store)->ReadMeta(args[0]);
  if (!meta) return std::unexpected(meta.error());
  // ReadMeta answers on two levels: the outer result carries a read error, the inner optional is
  // empty when there is no metadata. A session folder that has content but no meta file is thus
  // reported as not found, although `list` shows it.
  if (!meta->has_value()) {
    return base::Fail(fmt::format("session {} not found", args[0]), base::ErrorCode::kNotFound);
  }
  auto ledger = (*store)->ReadLedger(args[0]);
  if (!ledger) return std::unexpected(ledger.error());
  const SessionMeta& m = **meta;
  std::string out = fmt::format("Session:    {}\nCreated:    {}\nLast seen:  {}\n", m.session_id,
                                base::FormatRFC3339(m.created_at),
                                base::FormatRFC3339(m.last_active_at));
  // The model line is left out entirely when no model was recorded.
  if (!m.model.empty()) out += fmt::format("Model:      {}\n", m.model);
  out += fmt::format("Entries:    {}\n", ledger->size());
  cmd.Out() << out;
  return {};
}

// The message confirms that the session is gone, not that it existed: the store's Delete also
// succeeds for a valid id with nothing on disk, so repeating the command prints the same line and
// returns success.
base::Status RunDelete(Command& cmd, const Args& args) {
  auto store = OpenStore();
  if (!store) return std::unexpected(store.error());
  if (auto st = (*store)->Delete(args[0]); !st) return st;
  cmd.Out() << fmt::format("Deleted session {}\n", args[0]);
  return {};
}

base::Status RunGC(Command& cmd, const RetentionSource& retention) {
  auto store = OpenStore();
  if (!store) return std::unexpected(store.error());
  // The limits are fetched on each run, not when the command is built. With an empty source, a
  // default Retention applies, which has every limit off and so evicts nothing.
  const Retention limits = retention ? retention() : Retention{};
  GCReport report;
  // Real and dry runs take the same path and fill the same report; only the flag decides whether
  // sessions are deleted. The text below can therefore describe both, changing just the verb and
  // the closing note.
  if (auto st = limits.GCWithOptions(**store, cmd.GetBool("dry-run"), &report); !st) return st;
  std::string out = fmt::format("Scanned: {} sessions, {}\n", report.Scanned,
                                humanBytes(report.TotalBytes));
  if (report.Evicted.empty()) {
    out += "Nothing to remove.\n";
  } else {
    out += fmt::format("{}: {} sessions, freeing {}\n", report.DryRun ? "Would remove" : "Removed",
                       report.Evicted.size(), humanBytes(report.FreedBytes));
    for (const auto& id : report.Evicted) out += fmt::format("  - {}\n", id);
    if (report.DryRun) out += "(dry run \xE2\x80\x94 nothing was deleted)\n";
  }
  cmd.Out() << out;
  return {};
}

// Bytes for an export file: the temporary file beside the target is made
// on the first byte, so a session that fails its checks leaves no file at
// all, and the target is replaced only by a complete tarball.
class ExportFileBuf : public std::streambuf {
 public:
  // Only remembers the path. Nothing is created on disk until Open runs.
  explicit ExportFileBuf(std::string path) : path_(std::move(path)) {}

  // The file once every byte is in: created if nothing was written yet,
  // flushed and renamed over the target.
  base::Status Commit() {
    // Open covers the case of zero bytes written, and when it returns false error_ is set, so the
    // dereference is valid. Call Commit only after the export succeeded: Open looks at file_
    // before error_, so an earlier write failure would not be reported here.
    if (!Open()) return std::unexpected(*error_);
    if (auto st = file_->Commit(); !st) {
      return std::unexpected(base::Error::Wrap("session: write export file", st.error()));
    }
    return {};
  }
  // Why writing failed, when it did.
  const std::optional<base::Error>& error() const { return error_; }

 protected:
  // A stream can only learn that fewer characters were taken than offered, so a failure returns 0
  // and the real cause is kept in error_ for RunExport to pick up.
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    if (!Open()) return 0;
    if (auto st = file_->Write(std::string_view(s, static_cast<size_t>(n))); !st) {
      error_ = base::Error::Wrap("session: write export file", st.error());
      return 0;
    }
    return n;
  }
  // No put area is ever set, so single characters arrive here one by one and are forwarded as
  // writes of length 1. Nothing is held back in this buffer, which is why Commit has nothing of
  // its own to drain.
  int_type overflow(int_type ch) override {
    // An eof argument means there is no character to write. The reply must be something other than
    // eof, since eof would signal failure.
    if (traits_type::eq_int_type(ch, traits_type::eof())) return traits_type::not_eof(ch);
    const char c = traits_type::to_char_type(ch);
    return xsputn(&c, 1) == 1 ? ch : traits_type::eof();
  }

 private:
  // Creates the file at most once and remembers a failed attempt, so later writes fail at once
  // with the first error instead of trying again.
  bool Open() {
    if (file_) return true;
    if (error_) return false;
    // Mode 0600 lets only the owner read or write the file, as it holds the session's content.
    auto f = base::AtomicFile::Create(path_, 0600);
    if (!f) {
      error_ = base::Error::Wrap("session: create export file", f.error());
      return false;
    }
    file_.emplace(std::move(*f));
    return true;
  }

  std::string path_;
  // Empty until the first write or Commit.
  std::optional<base::AtomicFile> file_;
  // Set by Open and xsputn. A failure inside Commit is returned directly and not stored here.
  std::optional<base::Error> error_;
};

base::Status RunExport(Command& cmd, const Args& args) {
  auto store = OpenStore();
  if (!store) return std::unexpected(store.error());
  const std::string& id = args[0];
  const std::string& out = cmd.GetString("out");
  // The tarball itself goes to the output here, so no confirmation line may follow it.
  if (out == "-") return (*store)->Export(id, cmd.Out());

  // The default name is relative and therefore lands in the current directory: id "abc" gives
  // "abc.tar.gz".
  const std::string path = out.empty() ? id + ".tar.gz" : out;
  ExportFileBuf buf(path);
  std::ostream file(&buf);
  if (auto st = (*store)->Export(id, file); !st) {
    // A failure of the file itself says more than the stream's summary.
    if (buf.error()) return std::unexpected(*buf.error());
    return st;
  }
  // The target is replaced only at this point, after Export has succeeded, and the success line is
  // printed only after that.
  if (auto st = buf.Commit(); !st) return st;
  cmd.Out() << fmt::format("Exported session {} to {}\n", id, path);
  return {};
}

base::Status RunArchive(Command& cmd, const Args& args) {
  auto store = OpenStore();
  if (!store) return std::unexpected(store.error());
  // The store picks the archive's location and returns it, so the user can be told where the
  // tarball went.
  auto path = (*store)->Archive(args[0]);
  if (!path) return std::unexpected(path.error());
  cmd.Out() << fmt::format("Archived session {} to {}\n", args[0], path->string());
  return {};
}

base::Status RunRestore(Command& cmd, const Args& args) {
  auto store = OpenStore();
  if (!store) return std::unexpected(store.error());
  if (auto st = (*store)->Restore(args[0]); !st) return st;
  cmd.Out() << fmt::format("Restored session {}\n", args[0]);
  return {};
}

}  // namespace

namespace internal {

std::string humanBytes(int64_t bytes) {
  constexpr int64_t kKiB = 1024;
  constexpr int64_t kMiB = kKiB * 1024;
  constexpr int64_t kGiB = kMiB * 1024;
  const double b = static_cast<double>(bytes);
  if (bytes >= kGiB) return fmt::format("{:.1f} GiB", b / static_cast<double>(kGiB));
  if (bytes >= kMiB) return fmt::format("{:.1f} MiB", b / static_cast<double>(kMiB));
  if (bytes < kKiB) return fmt::format("{} B", bytes);
  // Only counts from 1024 up to just below one MiB get this far.
  return fmt::format("{:.1f} KiB", b / static_cast<double>(kKiB));
}

}  // namespace internal

// The caller owns the returned command. The `session` command has no run function of its own; the
// work is done by the subcommands added below.
std::unique_ptr<Command> NewSessionCommand(RetentionSource retention) {
  auto session = std::make_unique<Command>(CommandSpec{
      .use = "session",
      .short_help = "Manage local session storage",
      .long_help = "Inspect and manage sessions stored under ~/.vornami/sessions.\n"
                   "Sessions are the CLI-side authoritative store of conversation\n"
                   "content; the relay only sees metadata.",
  });
  // ArbitraryArgs means that extra words after `list` are accepted and ignored.
  session->AddCommand({
      .use = "list",
      .short_help = "List all local sessions, most recent first",
      .aliases = {"ls"},
      .args = ArbitraryArgs(),
      .run = RunList,
  });
  session->AddCommand({
      .use = "show <session_id>",
      .short_help = "Print metadata and ledger summary for one session",
      .args = SessionIDArg(),
      .run = RunShow,
  });
  session->AddCommand({
      .use = "delete <session_id>",
      .short_help = "Remove a session from disk (irreversible)",
      .args = SessionIDArg(),
      .run = RunDelete,
  });
  Command& gc = session->AddCommand({
      .use = "gc",
      .short_help = "Apply the retention policy and report what was removed",
      .long_help = "Enforce the [session] retention policy (max age / max count /\n"
                   "max total size) by evicting whole sessions oldest-first. Pass\n"
                   "--dry-run to preview the eviction set without deleting anything.",
      .args = ArbitraryArgs(),
      .run = [retention = std::move(retention)](Command& cmd, const Args&) {
        return RunGC(cmd, retention);
      },
  });
  // The name must match the one RunGC passes to GetBool.
  gc.Flags().Bool("dry-run", false, "Preview evictions without deleting anything");
  Command& exp = session->AddCommand({
      .use = "export <session_id>",
      .short_help = "Export a session as a portable tarball (readable on another install)",
      .long_help = "Write a gzip-compressed tar of the session (metadata, ledger,\n"
                   "snapshot, and all content tiers) that can be imported on another\n"
                   "machine. Writes to <session_id>.tar.gz in the current directory by\n"
                   "default; pass -o to choose a path, or -o - to stream to stdout.",
      .args = SessionIDArg(),
      .run = RunExport,
  });
  // The empty default is what tells RunExport to build the name from the session id. The flag name
  // must match its GetString call.
  exp.Flags().String("out", "", "Output path (default <id>.tar.gz; - for stdout)").Short('o');
  session->AddCommand({
      .use = "archive <session_id>",
      .short_help = "Compress a session into the archive (hidden from list)",
      .long_help = "Move the session into the archive directory as a compressed\n"
                   "tarball and remove the live copy. Archived sessions don't appear\n"
                   "in `session list`; bring one back with `session restore`.",
      .args = SessionIDArg(),
      .run = RunArchive,
  });
  session->AddCommand({
      .use = "restore <session_id>",
      .short_help = "Restore an archived session back to the live store",
      .args = SessionIDArg(),
      .run = RunRestore,
  });
  return session;
}

}  // namespace vornami::session
