/*
 * Defines the `group` command and the handlers behind its subcommands. Each handler first obtains
 * a client from the config, then makes its API calls, and prints to cmd.Out() only after they have
 * succeeded. Handlers that take a group accept a name or an ID and let ResolveGroupID settle which
 * group is meant. Failures are returned as a Status, mostly with a prefix naming the action.
 * NewGroupCommand ties handlers, argument counts and flags together.
 */
#include <ostream>

#include <fmt/format.h>

#include "base/text.h"
#include "group/group.h"

namespace vornami::group {

namespace {

using cmdline::Args;
using cmdline::Command;

// For handlers that need no config values. The client is moved out of the loaded pair, and the
// config is dropped with the rest.
base::Result<Client> clientOnly() {
  auto loaded = loadClient();
  if (!loaded) return std::unexpected(loaded.error());
  return std::move(loaded->first);
}

base::Status runList(Command& cmd, const Args&) {
  auto client = clientOnly();
  if (!client) return std::unexpected(client.error());
  auto groups = client->ListGroups();
  if (!groups) return base::WrapFail("list groups", groups.error());
  std::ostream& out = cmd.Out();
  // Having no groups is a success, not an error, and prints a hint in place of a bare table
  // header.
  if (groups->empty()) {
    out << "You are not a member of any groups.\n"
        << "Create one with `vornami group create <name>` or join with `vornami group join <token>`.\n";
    return {};
  }
  out << fmt::format("{:<36}  {:<20}  {:<10}\n", "ID", "NAME", "CREATED");
  for (const auto& g : *groups) {
    // Widths are minimums: a longer name is printed whole and pushes the date to the right. A
    // group sent without a creation time shows 0001-01-01, the zero time filled in during
    // decoding.
    out << fmt::format("{:<36}  {:<20}  {}\n", g.group_id, g.name, dateOf(g.created_at));
  }
  return {};
}

// Reading args[0] without a size check depends on the ExactArgs(1) given at registration; the same
// holds for the other handlers that use it.
base::Status runCreate(Command& cmd, const Args& args) {
  auto client = clientOnly();
  if (!client) return std::unexpected(client.error());
  auto g = client->CreateGroup(args[0]);
  if (!g) return base::WrapFail("create group", g.error());
  cmd.Out() << fmt::format("Group created: {} ({})\n", g->name, g->group_id)
            << "\nNext: invite members with `vornami group invite " << g->name << "`\n";
  return {};
}

// Makes two requests: one lists the groups to resolve the argument, the other fetches the details.
// Resolver errors are returned without a prefix, as they already name the argument.
base::Status runShow(Command& cmd, const Args& args) {
  auto client = clientOnly();
  if (!client) return std::unexpected(client.error());
  auto id = client->ResolveGroupID(args[0]);
  if (!id) return std::unexpected(id.error());
  auto d = client->GetGroup(*id);
  if (!d) return base::WrapFail("show group", d.error());
  std::ostream& out = cmd.Out();
  out << fmt::format("Group: {} ({})\n", d->name, d->group_id) << fmt::format("Created by: {}\n", d->created_by)
      << fmt::format("Online nodes: {}\n", d->online_nodes) << fmt::format("Active invites: {}\n", d->active_invites)
      << fmt::format("\nMembers ({}):\n", d->members.size());
  for (const auto& m : d->members) {
    // The creator is found by comparing user IDs; the member record itself carries no such mark.
    out << fmt::format("  {}  joined {}{}\n", m.user_id, dateOf(m.joined_at),
                       m.user_id == d->created_by ? " (creator)" : "");
  }
  return {};
}

base::Status runInvite(Command& cmd, const Args& args) {
  auto client = clientOnly();
  if (!client) return std::unexpected(client.error());
  auto id = client->ResolveGroupID(args[0]);
  if (!id) return std::unexpected(id.error());
  // The relay decides what a sensible time to live is.
  auto inv = client->CreateInvite(*id, cmd.GetInt64("ttl"));
  if (!inv) return base::WrapFail("create invite", inv.error());
  // This is the one place here that prints the token; the invite listing shows only IDs and expiry
  // times.
  cmd.Out() << "Invite token (single-use, shown once):\n\n"
            << fmt::format("  {}\n", inv->token) << "\n"
            << fmt::format("Expires: {}\n", rfc3339Seconds(inv->invite.expires_at))
            << "Share this token with the person you want to invite.\n"
            << "They can join with: vornami group join <token>\n";
  return {};
}

base::Status runInvites(Command& cmd, const Args& args) {
  auto client = clientOnly();
  if (!client) return std::unexpected(client.error());
  auto id = client->ResolveGroupID(args[0]);
  if (!id) return std::unexpected(id.error());
  auto invites = client->ListInvites(*id);
  if (!invites) return base::WrapFail("list invites", invites.error());
  std::ostream& out = cmd.Out();
  if (invites->empty()) {
    out << "No active invites.\n";
    return {};
  }
  out << fmt::format("{:<4}  {:<36}  {:<20}\n", "#", "ID", "EXPIRES");
  // The number in the first column is for reading only. revoke-invite takes the ID from the second
  // column.
  for (size_t i = 0; i < invites->size(); ++i) {
    const auto& inv = (*invites)[i];
    out << fmt::format("{:<4}  {:<36}  {}\n", i + 1, inv.invite_id, rfc3339Seconds(inv.expires_at));
  }
  return {};
}

// The user gives only an invite ID, while the API path also needs the group, so the handler tries
// the user's groups in list order until one accepts.
base::Status runRevokeInvite(Command& cmd, const Args& args) {
  auto client = clientOnly();
  if (!client) return std::unexpected(client.error());
  const std::string& invite_id = args[0];
  // Refused here, before anything is sent: it goes into every group's path.
  if (auto st = CheckPathID("invite id", invite_id); !st) return st;
  auto groups = client->ListGroups();
  if (!groups) return base::WrapFail("list groups", groups.error());
  for (const auto& g : *groups) {
    // A group that does not hold the invite (or is not ours to manage)
    // refuses; the next one may hold it.
    if (client->RevokeInvite(g.group_id, invite_id)) {
      // Stops at the first success, so no further groups are asked once the invite is gone.
      cmd.Out() << fmt::format("Invite {} revoked.\n", invite_id);
      return {};
    }
  }
  return base::Fail(fmt::format("invite {} not found in any of your groups", base::Quote(invite_id)));
}

base::Status runJoin(Command& cmd, const Args& args) {
  auto client = clientOnly();
  if (!client) return std::unexpected(client.error());
  // Trimming removes blanks or a line break picked up when the token was pasted. The token goes
  // into the request body, so it needs no path check.
  auto g = client->JoinGroup(base::TrimSpace(args[0]));
  if (!g) return base::WrapFail("join group", g.error());
  cmd.Out() << fmt::format("Joined group: {} ({})\n", g->name, g->group_id);
  return {};
}

// Leaving is removing oneself: it uses the same call as runRemove, with the user ID from the
// config. That is why it needs loadClient and not clientOnly.
base::Status runLeave(Command& cmd, const Args& args) {
  auto loaded = loadClient();
  if (!loaded) return std::unexpected(loaded.error());
  // Both names refer into loaded, which therefore has to outlive them.
  auto& [client, cfg] = *loaded;
  auto id = client.ResolveGroupID(args[0]);
  if (!id) return std::unexpected(id.error());
  // Without this test an empty ID would still be refused by CheckPathID, but with a message that
  // does not tell the user to log in.
  if (cfg.UserID.empty()) return base::Fail("user ID not found in config. Run `vornami login` first");
  if (auto st = client.RemoveMember(*id, cfg.UserID); !st) return base::WrapFail("leave group", st.error());
  cmd.Out() << fmt::format("Left group: {}\n", args[0]);
  return {};
}

base::Status runRemove(Command& cmd, const Args& args) {
  auto client = clientOnly();
  if (!client) return std::unexpected(client.error());
  const std::string& user = cmd.GetString("user");
  if (user.empty()) return base::Fail("--user flag is required");
  // groupPath would repeat this check later; doing it here rejects a bad ID before ResolveGroupID
  // sends its request.
  if (auto st = CheckPathID("user id", user); !st) return st;
  auto id = client->ResolveGroupID(args[0]);
  if (!id) return std::unexpected(id.error());
  if (auto st = client->RemoveMember(*id, user); !st) return base::WrapFail("remove member", st.error());
  cmd.Out() << fmt::format("Removed {} from {}\n", user, args[0]);
  return {};
}

base::Status runDelete(Command& cmd, const Args& args) {
  auto client = clientOnly();
  if (!client) return std::unexpected(client.error());
  // Confirmation is required before the name is resolved, so without --yes neither the lookup nor
  // the delete is sent.
  if (!cmd.GetBool("yes")) return base::Fail("deleting a group is permanent. Use --yes to confirm");
  // An ambiguous name ends the command here, so a delete by name goes ahead only when exactly one
  // group bears it.
  auto id = client->ResolveGroupID(args[0]);
  if (!id) return std::unexpected(id.error());
  if (auto st = client->DeleteGroup(*id); !st) return base::WrapFail("delete group", st.error());
  cmd.Out() << fmt::format("Group {} deleted.\n", args[0]);
  return {};
}

}  // namespace

// Builds the whole tree and gives ownership to the caller. The flag names registered here must
// match the strings the handlers pass to GetInt64, GetString and GetBool, since nothing else links
// them.
std::unique_ptr<Command> NewGroupCommand() {
  auto group = std::make_unique<Command>(cmdline::CommandSpec{
      .use = "group",
      .short_help = "Manage groups for private routing",
      .long_help = "Groups are trust boundaries for Tier 2 routing. Members' nodes can serve\n"
                   "each other's requests in private routing mode.",
  });
  // Shared by the subcommands that take one positional argument; `list` takes none and is
  // registered without it.
  const auto one = cmdline::ExactArgs(1);
  group->AddCommand({.use = "list", .short_help = "List your groups", .run = runList});
  group->AddCommand({.use = "create <name>", .short_help = "Create a new group", .args = one, .run = runCreate});
  group->AddCommand({.use = "show <name>", .short_help = "Show group details", .args = one, .run = runShow});
  // Flags() is chained onto the result of AddCommand, so the flag belongs to this subcommand and
  // not to `group`. The limit of 30 is help text only: runInvite forwards any value, and 7 applies
  // when the flag is left out.
  group
      ->AddCommand({.use = "invite <name>",
                    .short_help = "Generate an invite token (creator only)",
                    .args = one,
                    .run = runInvite})
      .Flags()
      .Int("ttl", 7, "Invite TTL in days (max 30)");
  group->AddCommand({.use = "invites <name>",
                     .short_help = "List active invites (creator only)",
                     .args = one,
                     .run = runInvites});
  group->AddCommand({.use = "revoke-invite <invite-id>",
                     .short_help = "Revoke an active invite (creator only)",
                     .long_help = "Revoke an invite by its ID. Use `vornami group invites <name>` to list invite IDs.",
                     .args = one,
                     .run = runRevokeInvite});
  group->AddCommand(
      {.use = "join <token>", .short_help = "Join a group with an invite token", .args = one, .run = runJoin});
  group->AddCommand({.use = "leave <name>", .short_help = "Leave a group", .args = one, .run = runLeave});
  // The empty default lets runRemove recognise a missing --user and refuse to go on.
  group
      ->AddCommand({.use = "remove <name> --user <user-id>",
                    .short_help = "Remove a member from a group (creator only)",
                    .args = one,
                    .run = runRemove})
      .Flags()
      .String("user", "", "User ID to remove");
  // The default of false makes deletion opt-in: runDelete stops unless the flag is given.
  group
      ->AddCommand({.use = "delete <name>",
                    .short_help = "Delete a group (creator only, requires --yes)",
                    .args = one,
                    .run = runDelete})
      .Flags()
      .Bool("yes", false, "Confirm deletion");
  return group;
}

}  // namespace vornami::group
