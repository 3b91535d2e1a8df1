// `admin nodes` and `admin set-nickname`.
#include <cstdlib>
#include <ostream>

#include <fmt/format.h>

#include "admin/admin.h"
#include "base/json_record.h"
#include "base/text.h"
#include "config/config.h"

namespace vornami::admin {

namespace {

using cmdline::Args;
using cmdline::Command;

// Settles address and token before any request is made. The address is checked first, so a config
// without one is reported even when the token is missing too.
base::Result<Client> loadClient(const Command& cmd, const Client::Options& options) {
  auto cfg = config::Load();
  if (!cfg) return base::WrapFail("load config", cfg.error());
  if (cfg->RelayURL.empty()) return base::Fail("no relay_url in config");
  std::string token = cmd.GetString("admin-token");
  if (token.empty()) {
    // getenv returns null for an unset variable, and a std::string must not be assigned from null.
    const char* env = std::getenv("VORNAMI_ADMIN_TOKEN");
    if (env != nullptr) token = env;
  }
  if (token.empty()) return base::Fail("no admin token: pass --admin-token or set VORNAMI_ADMIN_TOKEN");
  return Client(cfg->RelayURL, std::move(token), options);
}

base::Status runNodes(Command& cmd, const Client::Options& options) {
  auto client = loadClient(cmd, options);
  if (!client) return base::Fail(client.error());
  // The background context adds no deadline of its own, so the client's timeout is the limit.
  auto resp = client->GetNodes(base::Context::Background());
  if (!resp) return base::Fail(resp.error());
  if (!cmd.GetBool("include-banned")) {
    // Filtering happens here, after decoding, so the table and the JSON show the same nodes while
    // total and online_count keep the relay's values.
    std::erase_if(resp->nodes, [](const AdminNodeInfo& n) { return n.banned; });
  }
  if (cmd.GetBool("json")) {
    // The records are encoded again instead of passing the relay's body through, so only keys that
    // the ToJSON methods write can appear.
    cmd.Out() << base::json::Indent(resp->ToJSON()) << "\n";
    return {};
  }
  printNodesTable(cmd.Out(), resp->nodes, resp->online_count, resp->total);
  return {};
}

base::Status runSetNickname(Command& cmd, const Args& args, const Client::Options& options) {
  auto client = loadClient(cmd, options);
  if (!client) return base::Fail(client.error());
  const bool clear = cmd.GetBool("clear");
  std::string nickname;
  // With --clear the nickname stays empty and a second argument is ignored. args[0] is there in
  // either case, as RangeArgs(1, 2) lets no shorter list through.
  if (!clear) {
    if (args.size() < 2) return base::Fail("provide a nickname, or pass --clear to remove it");
    nickname = args[1];
  }
  if (auto st = client->SetNickname(base::Context::Background(), args[0], nickname); !st) return st;
  // An empty nickname argument sends the same request as --clear, so it gets the same message.
  if (clear || nickname.empty()) {
    cmd.Out() << fmt::format("Cleared nickname for {} (reverts to auto-derived)\n", args[0]);
  } else {
    cmd.Out() << fmt::format("Set nickname for {} to {}\n", args[0], base::Quote(nickname));
  }
  return {};
}

}  // namespace

std::unique_ptr<cmdline::Command> NewAdminCommand(CommandOptions options) {
  auto admin = std::make_unique<Command>(cmdline::CommandSpec{
      .use = "admin",
      .short_help = "Operator-only network administration (requires ADMIN_TOKEN)",
      .long_help = "Admin commands query the relay's operator-only API for a network-wide view.\n"
                   "They authenticate with the relay's ADMIN_TOKEN, supplied via --admin-token\n"
                   "or the VORNAMI_ADMIN_TOKEN environment variable.",
  });
  // A persistent flag is accepted by the subcommands too, which lets loadClient read it from
  // whichever one runs.
  admin->PersistentFlags().String("admin-token", "", "Relay ADMIN_TOKEN (default: $VORNAMI_ADMIN_TOKEN)");

  // The callbacks below run after this function has returned, so each captures its own copy of the
  // client options instead of a reference to the parameter.
  const Client::Options client = options.client;
  Command& nodes = admin->AddCommand({
      .use = "nodes",
      .short_help = "List every node on the network (roster)",
      .run = [client](Command& cmd, const Args&) { return runNodes(cmd, client); },
  });
  nodes.Flags().Bool("json", false, "Output raw JSON instead of a table");
  // On by default, so banned nodes are hidden only by an explicit --include-banned=false.
  nodes.Flags().Bool("include-banned", true, "Include banned nodes in the output");

  Command& nick = admin->AddCommand({
      .use = "set-nickname <node-id> [nickname]",
      .short_help = "Set or clear a node's nickname override",
      .args = cmdline::RangeArgs(1, 2),
      .run = [client](Command& cmd, const Args& args) { return runSetNickname(cmd, args, client); },
  });
  nick.Flags().Bool("clear", false, "Clear the override and revert to the auto-derived nickname");
  return admin;
}

}  // namespace vornami::admin
