/*
 * Answers three sets of HTTP routes for the fake relay from memory: groups with their members and
 * invites, node registration, and the deep health page. Each public class holds a shared State,
 * and Install gives the relay a callback that calls State::Serve. Serve returns nullopt for a
 * request that is not its own, which leaves the request to the other services or the relay's
 * built-in replies. The setters and getters a test calls work on the same State as the relay's
 * callbacks, under its mutex. Find, NewID and NewInvite take no lock themselves, so their caller
 * must already hold it.
 */
#include "testutil/relay/services.h"

#include <algorithm>
#include <chrono>
#include <mutex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/hash.h"
#include "base/text.h"

namespace vornami::testutil {
namespace {

// Keys in the order written, as the relay's own encoder keeps them.
using json = nlohmann::ordered_json;

// Every record of the fake is stamped with this time.
constexpr std::chrono::sys_seconds kStamp{std::chrono::sys_days{std::chrono::year{2026} / 3 / 1} +
                                          std::chrono::hours(10)};

// The prefix match is exact and case-sensitive. Another scheme, or a header with nothing after the
// prefix, gives an empty string rather than an error.
std::string BearerOf(const RecordedRequest& req) {
  const std::string auth = req.Header("Authorization");
  constexpr std::string_view kPrefix = "Bearer ";
  if (auth.size() <= kPrefix.size() || auth.compare(0, kPrefix.size(), kPrefix) != 0) return "";
  return auth.substr(kPrefix.size());
}

FakeReply ErrorReply(int status, std::string_view message) {
  return FakeReply::Json(json{{"error", message}}.dump(), status);
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes each %XX pair into one byte: "%2F" gives 2 * 16 + 15 = 47, a slash. A '+' is kept as it
// is, and a malformed escape fails the whole segment.
std::optional<std::string> UnescapeSegment(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    // Both digits must lie inside the segment. In "a%2" the '%' is at 1, so i + 2 equals the size
    // 3 and the segment is refused before anything is read past its end.
    if (i + 2 >= s.size()) return std::nullopt;
    const int hi = HexDigit(s[i + 1]);
    const int lo = HexDigit(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

// The escaped path of the request, split at "/" and decoded segment by
// segment; nullopt when a segment does not decode.
std::optional<std::vector<std::string>> PathSegments(const RecordedRequest& req) {
  // The raw target is preferred because it still carries the escapes; path only stands in when no
  // target was recorded.
  std::string_view target = req.target.empty() ? std::string_view(req.path) : std::string_view(req.target);
  if (auto q = target.find('?'); q != std::string_view::npos) target = target.substr(0, q);
  if (!target.empty() && target.front() == '/') target.remove_prefix(1);
  std::vector<std::string> out;
  // Splitting comes before decoding so that an encoded slash stays inside its segment. Decoded
  // first, "id%2Fwith%2Fslash" would fall apart into three segments.
  for (std::string_view part : base::Split(target, "/")) {
    auto seg = UnescapeSegment(part);
    if (!seg) return std::nullopt;
    out.push_back(std::move(*seg));
  }
  return out;
}

std::optional<json> BodyObject(const RecordedRequest& req) {
  // With exceptions turned off, malformed JSON comes back as a discarded value, so bad input ends
  // as nullopt and not as a throw on the relay's thread.
  json body = json::parse(req.body, nullptr, false);
  if (body.is_discarded() || !body.is_object()) return std::nullopt;
  return body;
}

}  // namespace

// ---- Groups ----

struct FakeGroups::State {
  struct InviteRec {
    std::string id;
    std::string token;
    std::string created_by;
    int64_t ttl_days = 7;
  };
  struct Group {
    std::string id;
    std::string name;
    std::string created_by;
    std::vector<std::string> members;
    int64_t online_nodes = 0;
    std::vector<InviteRec> invites;
  };
  mutable std::mutex mu;
  std::map<std::string, std::string> users;  // bearer -> user id
  std::vector<Group> groups;                 // in creation order
  // One counter serves both group ids and invites, so the numbers within one kind can have gaps. A
  // group made first ends in 000000000001, and an invite made next is "inv-2".
  int next = 0;

  // The pointer goes into the groups vector: it is valid only while mu is held and until a group
  // is added or erased.
  Group* Find(const std::string& id) {
    for (auto& g : groups) {
      if (g.id == id) return &g;
    }
    return nullptr;
  }
  std::string NewID() { return fmt::format("6f1c2d3e-0000-4000-8000-{:012d}", ++next); }

  static bool IsMember(const Group& g, const std::string& user) {
    return std::find(g.members.begin(), g.members.end(), user) != g.members.end();
  }
  static json GroupJSON(const Group& g) {
    return json{{"group_id", g.id},
                {"name", g.name},
                {"created_by", g.created_by},
                {"created_at", base::FormatRFC3339(kStamp)}};
  }
  // Carries only the hash of the token, so listing invites does not reveal a token that could be
  // used to join. With ttl_days 3 the expiry reads 2026-03-04T10:00:00Z.
  static json InviteJSON(const Group& g, const InviteRec& inv) {
    return json{{"invite_id", inv.id},
                {"group_id", g.id},
                {"token_hash", base::Sha256Hex(inv.token)},
                {"created_by", inv.created_by},
                {"created_at", base::FormatRFC3339(kStamp)},
                {"expires_at", base::FormatRFC3339(kStamp + std::chrono::days(inv.ttl_days))}};
  }
  // The token is derived from the counter, so it is unique and repeats from run to run: with next
  // at 2 the number is 24301 * 1000 + 2, and the token ends in 172cdca after zero padding to 32
  // hex digits.
  InviteRec NewInvite(const std::string& by, int64_t ttl) {
    ++next;
    return {fmt::format("inv-{}", next), fmt::format("ginv_{:032x}", 0x5eedULL * 1000 + next), by, ttl};
  }

  std::optional<FakeReply> Serve(const RecordedRequest& req);
};

std::optional<FakeReply> FakeGroups::State::Serve(const RecordedRequest& req) {
  if (req.path != "/api/groups" && req.path.rfind("/api/groups/", 0) != 0) return std::nullopt;
  // Taken once the path is known to be ours and held to the end, so each request sees and changes
  // the groups as one step. The references into users and groups below rely on it.
  std::lock_guard lock(mu);
  auto found_user = users.find(BearerOf(req));
  if (found_user == users.end()) return ErrorReply(401, "missing or invalid authorization");
  const std::string& user = found_user->second;
  auto segs = PathSegments(req);
  if (!segs || segs->size() < 2) return ErrorReply(400, "bad path");
  // Drops "api" and "groups". What is left picks the route: nothing for the collection, one
  // segment for a group or "join", two or three for invites and members.
  std::vector<std::string> p(segs->begin() + 2, segs->end());
  const std::string& m = req.method;

  if (p.empty()) {
    if (m == "GET") {
      json list = json::array();
      for (const auto& g : groups) {
        if (IsMember(g, user)) list.push_back(GroupJSON(g));
      }
      return FakeReply::Json(list.dump());
    }
    if (m == "POST") {
      auto body = BodyObject(req);
      if (!body || !body->contains("name") || !(*body)["name"].is_string() ||
          (*body)["name"].get<std::string>().empty()) {
        return ErrorReply(400, "name is required");
      }
      // The caller becomes both creator and first member; a group's member list starts with its
      // creator from here on.
      groups.push_back({NewID(), (*body)["name"].get<std::string>(), user, {user}, 0, {}});
      return FakeReply::Json(GroupJSON(groups.back()).dump(), 201);
    }
    return ErrorReply(405, "method not allowed");
  }
  // Must come before the group lookup, which would take "join" for a group id and answer 404. The
  // caller is not yet a member, so the membership check below would refuse them as well.
  if (p.size() == 1 && p[0] == "join" && m == "POST") {
    auto body = BodyObject(req);
    const std::string token = body && body->contains("token") && (*body)["token"].is_string()
                                  ? (*body)["token"].get<std::string>()
                                  : "";
    for (auto& g : groups) {
      for (auto it = g.invites.begin(); it != g.invites.end(); ++it) {
        if (it->token != token) continue;
        // Checked before the invite is erased, so a member who tries to join again gets 409 and
        // the invite remains usable by someone else.
        if (IsMember(g, user)) return ErrorReply(409, "already a member of this group");
        // An invite works once: a second join with the same token finds nothing and gets 404. The
        // erase invalidates the iterator, so the loop must not go on after it.
        g.invites.erase(it);
        g.members.push_back(user);
        return FakeReply::Json(GroupJSON(g).dump());
      }
    }
    return ErrorReply(404, "invite not found or expired");
  }
  Group* g = Find(p[0]);
  // An outsider gets the same answer as for an unknown id, so the reply does not tell whether the
  // group exists. From here on the caller is a member, and the 403 replies below are for members
  // who lack the creator's rights.
  if (g == nullptr || !IsMember(*g, user)) return ErrorReply(404, "group not found");
  const bool creator = g->created_by == user;

  if (p.size() == 1 && m == "GET") {
    json detail = GroupJSON(*g);
    json members = json::array();
    for (size_t i = 0; i < g->members.size(); ++i) {
      json mem{{"group_id", g->id}, {"user_id", g->members[i]}, {"joined_at", base::FormatRFC3339(kStamp)}};
      // Index 0 is the creator, whom nobody invited. This holds because joiners are appended at
      // the end and the creator cannot be removed.
      if (i > 0) mem["invited_by"] = g->created_by;
      members.push_back(std::move(mem));
    }
    detail["members"] = std::move(members);
    detail["online_nodes"] = g->online_nodes;
    detail["active_invites"] = g->invites.size();
    return FakeReply::Json(detail.dump());
  }
  if (p.size() == 1 && m == "DELETE") {
    if (!creator) return ErrorReply(403, "only the group creator can delete the group");
    // Matches by address, so just the group found above goes, even if another was added with the
    // same id. g dangles afterwards and must not be used.
    std::erase_if(groups, [&](const Group& x) { return &x == g; });
    return FakeReply::Text(204, "");
  }
  if (p.size() == 2 && p[1] == "invites") {
    if (!creator) return ErrorReply(403, "only the group creator can manage invites");
    if (m == "POST") {
      auto body = BodyObject(req);
      if (!body || !body->contains("ttl_days") || !(*body)["ttl_days"].is_number_integer()) {
        return ErrorReply(400, "ttl_days is required");
      }
      const int64_t ttl = (*body)["ttl_days"].get<int64_t>();
      if (ttl < 1 || ttl > 30) return ErrorReply(400, "ttl_days must be between 1 and 30");
      g->invites.push_back(NewInvite(user, ttl));
      // This is the one reply that contains the token itself; later listings show its hash.
      json out{{"token", g->invites.back().token}, {"invite", InviteJSON(*g, g->invites.back())}};
      return FakeReply::Json(out.dump(), 201);
    }
    if (m == "GET") {
      json list = json::array();
      for (const auto& inv : g->invites) list.push_back(InviteJSON(*g, inv));
      return FakeReply::Json(list.dump());
    }
  }
  if (p.size() == 3 && p[1] == "invites" && m == "DELETE") {
    if (!creator) return ErrorReply(403, "only the group creator can manage invites");
    // The size before and after tells whether the id matched anything, which separates 204 from
    // 404.
    auto before = g->invites.size();
    std::erase_if(g->invites, [&](const InviteRec& inv) { return inv.id == p[2]; });
    if (g->invites.size() == before) return ErrorReply(404, "invite not found");
    return FakeReply::Text(204, "");
  }
  if (p.size() == 3 && p[1] == "members" && m == "DELETE") {
    // The order of these two checks decides the answer: a plain member who tries to remove the
    // creator gets 403, while the creator removing themselves gets 400.
    if (p[2] != user && !creator) return ErrorReply(403, "only the group creator can remove other members");
    if (p[2] == g->created_by) return ErrorReply(400, "the creator cannot leave; delete the group instead");
    auto before = g->members.size();
    std::erase(g->members, p[2]);
    if (g->members.size() == before) return ErrorReply(404, "member not found");
    return FakeReply::Text(204, "");
  }
  // Also reached by a known path with a method it does not handle, such as PUT on a group, which
  // therefore gets 404 and not 405.
  return ErrorReply(404, "not found");
}

FakeGroups::FakeGroups() : state_(std::make_shared<State>()) {}

// The callback copies the shared pointer instead of capturing this, so the State lives as long as
// the relay keeps the callback.
void FakeGroups::Install(FakeRelay& relay) {
  relay.AddService([s = state_](const RecordedRequest& req) { return s->Serve(req); });
}

void FakeGroups::AddUser(std::string bearer, std::string user_id) {
  std::lock_guard lock(state_->mu);
  state_->users[std::move(bearer)] = std::move(user_id);
}

std::string FakeGroups::AddGroup(std::string name, std::string created_by, std::vector<std::string> members,
                                 std::string id) {
  std::lock_guard lock(state_->mu);
  if (id.empty()) id = state_->NewID();
  // Puts the creator first, as the member listing expects. It must run before created_by is moved
  // from below. Duplicates are not filtered, so the creator should not also be named in members.
  members.insert(members.begin(), created_by);
  state_->groups.push_back({id, std::move(name), std::move(created_by), std::move(members), 0, {}});
  return id;
}

// An unknown group id is ignored.
void FakeGroups::SetOnlineNodes(const std::string& group_id, int64_t n) {
  std::lock_guard lock(state_->mu);
  if (auto* g = state_->Find(group_id)) g->online_nodes = n;
}

// Issues the invite in the creator's name without the 1 to 30 day check that the HTTP route
// applies. An unknown group gives an Invite with both fields empty.
FakeGroups::Invite FakeGroups::AddInvite(const std::string& group_id, int64_t ttl_days) {
  std::lock_guard lock(state_->mu);
  auto* g = state_->Find(group_id);
  if (g == nullptr) return {};
  g->invites.push_back(state_->NewInvite(g->created_by, ttl_days));
  return {g->invites.back().id, g->invites.back().token};
}

bool FakeGroups::HasGroup(const std::string& group_id) const {
  std::lock_guard lock(state_->mu);
  return state_->Find(group_id) != nullptr;
}

std::vector<std::string> FakeGroups::Members(const std::string& group_id) const {
  std::lock_guard lock(state_->mu);
  auto* g = state_->Find(group_id);
  return g != nullptr ? g->members : std::vector<std::string>{};
}

std::vector<std::string> FakeGroups::Invites(const std::string& group_id) const {
  std::lock_guard lock(state_->mu);
  std::vector<std::string> out;
  if (auto* g = state_->Find(group_id)) {
    for (const auto& inv : g->invites) out.push_back(inv.id);
  }
  return out;
}

// ---- Node registration ----

struct FakeNodeRegistry::State {
  mutable std::mutex mu;
  std::vector<std::string> allowed;
  std::vector<std::string> ids;

  std::optional<FakeReply> Serve(const RecordedRequest& req) {
    if (req.path != "/v1/nodes/register") return std::nullopt;
    if (req.method != "POST") return ErrorReply(405, "method not allowed");
    std::lock_guard lock(mu);
    const std::string bearer = BearerOf(req);
    // An empty allowed list admits any non-empty bearer; the first AllowToken call turns it into a
    // strict list.
    if (bearer.empty() ||
        (!allowed.empty() && std::find(allowed.begin(), allowed.end(), bearer) == allowed.end())) {
      return ErrorReply(401, "unauthorized");
    }
    if (!BodyObject(req)) return ErrorReply(400, "invalid JSON body");
    // The number comes from the ids already given out, so refused requests use none up, and a
    // node's id and secret share the same number.
    const size_t n = ids.size() + 1;
    ids.push_back(fmt::format("node-{}", n));
    return FakeReply::Json(json{{"node_id", ids.back()}, {"secret", fmt::format("secret-{}", n)}}.dump(), 201);
  }
};

FakeNodeRegistry::FakeNodeRegistry() : state_(std::make_shared<State>()) {}

void FakeNodeRegistry::Install(FakeRelay& relay) {
  relay.AddService([s = state_](const RecordedRequest& req) { return s->Serve(req); });
}

void FakeNodeRegistry::AllowToken(std::string bearer) {
  std::lock_guard lock(state_->mu);
  state_->allowed.push_back(std::move(bearer));
}

std::vector<std::string> FakeNodeRegistry::NodeIDs() const {
  std::lock_guard lock(state_->mu);
  return state_->ids;
}

// ---- Deep health ----

struct FakeRelayHealth::State {
  mutable std::mutex mu;
  // A vector of pairs keeps the components in the order they were added, which is the order they
  // have in the reply.
  std::vector<std::pair<std::string, std::string>> components{{"database", "ok"}, {"redis", "ok"}};
  int64_t nodes = 0;

  std::optional<FakeReply> Serve(const RecordedRequest& req) {
    if (req.method != "GET") return std::nullopt;
    std::lock_guard lock(mu);
    if (req.path != "/health/deep") return std::nullopt;
    bool healthy = true;
    json body{{"nodes_connected", nodes}};
    // A first pass over the components settles the status, so that it can be written ahead of
    // them; the test compares the text in that order. A degraded relay still sends the page as a
    // normal reply, and only the status field changes.
    for (const auto& [name, st] : components) healthy = healthy && st == "ok";
    body["status"] = healthy ? "ok" : "degraded";
    body["version"] = "fake";
    for (const auto& [name, st] : components) body[name] = st;
    return FakeReply::Json(body.dump());
  }
};

FakeRelayHealth::FakeRelayHealth() : state_(std::make_shared<State>()) {}

void FakeRelayHealth::Install(FakeRelay& relay) {
  relay.AddService([s = state_](const RecordedRequest& req) { return s->Serve(req); });
}

// Replaces the state of a known component in place, or appends a new one. Any value but "ok" makes
// the whole status "degraded".
void FakeRelayHealth::SetComponent(std::string name, std::string state) {
  std::lock_guard lock(state_->mu);
  for (auto& c : state_->components) {
    if (c.first == name) {
      c.second = std::move(state);
      return;
    }
  }
  state_->components.emplace_back(std::move(name), std::move(state));
}

void FakeRelayHealth::SetNodesConnected(int64_t n) {
  std::lock_guard lock(state_->mu);
  state_->nodes = n;
}


}  // namespace vornami::testutil
