// `diagnose <session_id>`: a local support bundle of one session.
#include <fmt/format.h>

#include "cmd/commands.h"
#include "cmd/root.h"
#include "diagnose/diagnose.h"

namespace vornami::cmd {

namespace {

// Prints the warning before building anything, so it appears even when the build fails. The file
// path and count are printed only once Build has succeeded.
base::Status runDiagnose(Command& cmd, const Args& args) {
  cmd.Out() << fmt::format("WARNING: {}\n\n",
                           "This bundle contains your conversation content. Do not share publicly. Attach to "
                           "support tickets only.");
  // args[0] exists because the command is registered with ExactArgs(1). The redact patterns are
  // handed over as plain text, so a malformed one comes back as an error from Build.
  auto r = diagnose::Build({.session_id = args[0],
                            .version = std::string(Version()),
                            .no_content = cmd.GetBool("no-content"),
                            .redact = cmd.GetStringList("redact")});
  if (!r) return base::Fail(r.error());
  cmd.Out() << fmt::format("Diagnostic bundle written to:\n  {}\n", r->Path.string());
  cmd.Out() << fmt::format("Files included: {}\n", r->manifest.contents.size());
  return {};
}

}  // namespace

// Registers the command and then adds its flags to the command just created, not to root. The flag
// names must match the strings that runDiagnose reads, and so must their types: a list for
// "redact" and a bool for "no-content".
void AddDiagnoseCommand(Command& root) {
  Command& d = root.AddCommand({
      .use = "diagnose <session_id>",
      .short_help = "Bundle a session's local content + redacted config for support",
      .long_help =
          "Produce a self-contained diagnostic bundle for one session under\n"
          "~/.vornami/diagnostics/<timestamp>_<session_id>.tar.gz.\n\n"
          "The bundle contains a manifest, the session's content from your local\n"
          "store, and a copy of your config with auth secrets redacted. Nothing is\n"
          "uploaded — the command writes a local file and exits. Attach the file to a\n"
          "support ticket manually.\n\n"
          "Use --no-content to omit conversation content, or --redact <regex> (repeatable)\n"
          "to mask matching strings before they are written.",
      .args = ExactArgs(1),
      .run = runDiagnose,
  });
  d.Flags().StringArray("redact", {}, "Regex to mask in content files (repeatable)");
  d.Flags().Bool("no-content", false, "Omit conversation content; include only config/metadata");
}

}  // namespace vornami::cmd
