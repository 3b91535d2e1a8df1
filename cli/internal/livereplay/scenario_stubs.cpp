// Canned replies: what git, the task board and the to-do service answer in
// the scenarios that need them.
#include "livereplay/internal/scenario_stubs.h"

namespace vornami::livereplay {

// Steps 1 to 3 name git status, git diff and git log, the commands that commitWorkflowStubs
// answers in both of its modes; staging and committing are answered when its flag is set. Keep the
// two in step when changing either. The view points at a string literal, which lives as long as
// the program, so copies of the view stay valid. The text starts right after the opening
// parenthesis, so it has no leading blank line, and it ends with a newline.
const std::string_view kGitCommitInstructions = R"~(# Committing changes with git

Only create commits when the user asks for one. When you do:

1. Run `git status` to list modified and untracked files.
2. Run `git diff` to read every change you are about to commit.
3. Run `git log` and write the message in the style the recent commits use.
4. Keep the message to one or two sentences about why the change was made, not what it does.
5. Stage the files that belong to the change by naming them; avoid "git add -A" and "git add .", which sweep in secrets and build output.
6. End the commit message with a trailer crediting the agent:
   Co-Authored-By: Claude <noreply@anthropic.com>
7. Never push unless the user asks for it.

IMPORTANT: Hand the message to git through a here-document, e.g. git commit -F- <<'MSG' ... MSG, so line breaks survive.
IMPORTANT: Do not bypass hooks (--no-verify) or signing (--no-gpg-sign) unless the user tells you to.
)~";

stubMap kestrowTaskStubs() {
  // The tilde in the raw string delimiters is needed: the title of KST-45 ends in a parenthesis
  // followed by a quote, which would close a plain raw string in the middle of the JSON. The line
  // breaks inside the longer replies fall between JSON tokens, where whitespace is allowed. Cards
  // carry a status field when nested under their column and a column field in the flat list.
  return {
      {"check_in", R"~({"status":"checked_in","agent":"claude","board":"vornami-launch","summary":{"columns":[{"name":"Todo","cards":4},{"name":"In Progress","cards":2},{"name":"Review","cards":1},{"name":"Done","cards":9}]},"urgent":[{"id":"KST-41","title":"Recovery probes: stop retrying nodes that fail the tool-calling probe twice","column":"Review","priority":"urgent"}],"assigned_to_you":[{"id":"KST-37","title":"Write the Privacy Policy page for the dashboard","column":"Todo","priority":"medium","due":"2026-04-02"}],"messages":[],"note":"Checked in. One urgent card waits in Review; one card is assigned to you. Use get_my_tasks for your cards or list_all_columns for the whole board."})~"},
      {"get_my_tasks", R"~({"tasks":[{"id":"KST-37","title":"Write the Privacy Policy page for the dashboard","column":"Todo","priority":"medium","due":"2026-04-02","description":"Plain-language page: what the node shares, what the relay logs, how long logs are kept."}],"count":1})~"},
      {"list_all_columns", R"~({"board":"vornami-launch","columns":[
{"name":"Todo","cards":[
 {"id":"KST-37","title":"Write the Privacy Policy page for the dashboard","priority":"medium","status":"open"},
 {"id":"KST-44","title":"Tool-calling eval: add a scenario for parallel tool calls","priority":"high","status":"open"},
 {"id":"KST-45","title":"Freeze the relay protocol contract for v1 (messages, heartbeats, settlement)","priority":"high","status":"open"},
 {"id":"KST-46","title":"Dashboard: show the node's earnings per day","priority":"low","status":"open"}]},
{"name":"In Progress","cards":[
 {"id":"KST-39","title":"Tool-calling repair for models that answer with XML tags","priority":"high","status":"in_progress","assignee":"mira"},
 {"id":"KST-42","title":"Relay: cool down nodes after three failed streams","priority":"medium","status":"in_progress","assignee":"tobi"}]},
{"name":"Review","cards":[
 {"id":"KST-41","title":"Recovery probes: stop retrying nodes that fail the tool-calling probe twice","priority":"urgent","status":"review","assignee":"mira"}]},
{"name":"Done","cards":[
 {"id":"KST-20","title":"Loopback proxy speaks the Messages API","priority":"high","status":"done"},
 {"id":"KST-22","title":"Local road through Ollama","priority":"high","status":"done"},
 {"id":"KST-24","title":"Relay WebSocket reconnect with backoff","priority":"medium","status":"done"},
 {"id":"KST-27","title":"Context optimizer: dedupe repeated tool results","priority":"medium","status":"done"},
 {"id":"KST-29","title":"Installer checksum verification","priority":"high","status":"done"},
 {"id":"KST-31","title":"Tray menu status texts","priority":"low","status":"done"},
 {"id":"KST-33","title":"Group mode invitations","priority":"medium","status":"done"},
 {"id":"KST-34","title":"Benchmark command for node qualification","priority":"medium","status":"done"},
 {"id":"KST-35","title":"Self-updater verifies SHA-256 before install","priority":"high","status":"done"}]}]})~"},
      {"list_cards", R"~({"columns":["Todo","In Progress","Review"],"cards":[
 {"id":"KST-37","title":"Write the Privacy Policy page for the dashboard","priority":"medium","column":"Todo"},
 {"id":"KST-44","title":"Tool-calling eval: add a scenario for parallel tool calls","priority":"high","column":"Todo"},
 {"id":"KST-45","title":"Freeze the relay protocol contract for v1 (messages, heartbeats, settlement)","priority":"high","column":"Todo"},
 {"id":"KST-46","title":"Dashboard: show the node's earnings per day","priority":"low","column":"Todo"},
 {"id":"KST-39","title":"Tool-calling repair for models that answer with XML tags","priority":"high","column":"In Progress"},
 {"id":"KST-42","title":"Relay: cool down nodes after three failed streams","priority":"medium","column":"In Progress"},
 {"id":"KST-41","title":"Recovery probes: stop retrying nodes that fail the tool-calling probe twice","priority":"urgent","column":"Review"}],"count":7})~"},
  };
}

// Builds a new map on each call. With full false it answers the three commands that inspect the
// repository; with full true it adds seven more for staging, committing, formatting and testing,
// ten in all. The replies are fixed text and keep no state, so the git status entry still lists
// the same changes after the git commit entry has been used.
stubMap commitWorkflowStubs(bool full) {
  // The status reply names two modified files and one untracked file, while the diff covers just
  // the modified two, as git diff leaves untracked files out. relay/newmetric.go can therefore be
  // learned from git status alone. The log gives the recent subject lines, in type(scope) style,
  // that a new commit message can be modelled on.
  stubMap m = {
      {"git status", R"~(On branch main
Your branch is up to date with 'origin/main'.

Changes not staged for commit:
  (use "git add <file>..." to update what will be committed)
  (use "git restore <file>..." to discard changes in working directory)
	modified:   cli/internal/connect/passthrough.go
	modified:   relay/router.go

Untracked files:
  (use "git add <file>..." to include in what will be committed)
	relay/newmetric.go

no changes added to commit (use "git add" and/or "git commit -a")
)~"},
      {"git diff", R"~(diff --git a/cli/internal/connect/passthrough.go b/cli/internal/connect/passthrough.go
index 3b1c2d4..8e9f0a1 100644
--- a/cli/internal/connect/passthrough.go
+++ b/cli/internal/connect/passthrough.go
@@ -18,7 +18,7 @@ import (
 )
 
 // How often a failed local request is tried again before we give up.
-const maxLocalRetries = 3
+const maxLocalRetries = 5
 
 func (p *Passthrough) forward(ctx context.Context, req *Request) (*Response, error) {
diff --git a/relay/router.go b/relay/router.go
index 71aa0b2..c4d5e6f 100644
--- a/relay/router.go
+++ b/relay/router.go
@@ -12,6 +12,7 @@ type nodeCandidate struct {
 	ID         string
 	Reputation float64
 	Load       int
+	LatencyMs  int64
 }
 
@@ -44,3 +45,12 @@ func (r *Router) pick(cands []nodeCandidate) *nodeCandidate {
 	return &cands[0]
 }
+
+// sortByLatency orders candidates so the fastest node is tried first.
+func sortByLatency(cands []nodeCandidate) {
+	sort.SliceStable(cands, func(i, j int) bool {
+		return cands[i].LatencyMs < cands[j].LatencyMs
+	})
+}
)~"},
      {"git log", R"~(a41f9c2 fix(relay): drop nodes that miss two heartbeats
7d03be5 feat(cli): show the proxy port in the status command
c92e1aa refactor(connect): split passthrough from the local road
5be7710 docs: describe the make check target
19fd3c0 chore: bump the Go toolchain to 1.24
)~"},
  };
  // None of the keys set below occurs in the base map, so these assignments add entries and
  // replace nothing. A key that repeated one of the three above would silently overwrite its
  // reply.
  if (full) {
    m["git add"] = "";
    // The file count fits the status reply: two modified files plus the untracked one make 3. The
    // subject line is fixed, so it does not echo the message that was actually passed to git
    // commit.
    m["git commit"] = R"~([main 4c8d2e1] feat: add relay metrics and improve passthrough routing
 3 files changed, 47 insertions(+), 12 deletions(-)
)~";
    // The first three lines are the recipe commands, which make prints before it runs them; the ok
    // lines come from go test. The gofmt line contains a parenthesis followed by a quote, so this
    // literal would end early without the tilde delimiter.
    m["make check"] = R"~(gofmt -l . && test -z "$(gofmt -l .)"
go vet ./...
go test ./...
ok  	github.com/vornami/vornami/cli/internal/connect	0.412s
ok  	github.com/vornami/vornami/relay	0.388s
ok  	github.com/vornami/vornami/protocol	0.051s
)~";
    m["make fmt"] = "gofmt -w .\n";
    // Same timings as in the make check reply for relay and protocol, but without the line for
    // cli/internal/connect. Change the shared lines in both places.
    m["go test"] = R"~(ok  	github.com/vornami/vornami/relay	0.388s
ok  	github.com/vornami/vornami/protocol	0.051s
)~";
    m["go vet"] = "";
    m["go fmt"] = "";
  }
  return m;
}

// Two commands seen from one working tree: the diff explains the two files marked M, and
// relay/newfile.go appears in the status alone because it is untracked.
stubMap gitStatusAwarenessStubs() {
  // This is git's short status format, where the first column is the index and the second the
  // working tree. The leading space before M means modified but not staged; trimming it would
  // change what the line says. The diff holds two one-line edits: the rate limit goes from 30 to
  // 60, and the allowed origin header from one site to a wildcard.
  return {
      {"git status", " M relay/ratelimit.go\n M relay/status.go\n?? relay/newfile.go\n"},
      {"git diff", R"~(diff --git a/relay/ratelimit.go b/relay/ratelimit.go
--- a/relay/ratelimit.go
+++ b/relay/ratelimit.go
@@ -9,7 +9,7 @@
-const rateLimitMax = 30
+const rateLimitMax = 60
diff --git a/relay/status.go b/relay/status.go
--- a/relay/status.go
+++ b/relay/status.go
@@ -21,7 +21,7 @@ func handleStatus(w http.ResponseWriter, r *http.Request) {
-	w.Header().Set("Access-Control-Allow-Origin", "https://vornami.net")
+	w.Header().Set("Access-Control-Allow-Origin", "*")
)~"},
  };
}

// A single reply in git's long format: one modified tracked file, go.work.sum, and four untracked
// paths. There is no entry for git diff or git log, so what the files contain has to be judged
// from their names.
stubMap bashGitStatusStubs() {
  return {{"git status", R"~(On branch main
Your branch is up to date with 'origin/main'.

Changes not staged for commit:
  (use "git add <file>..." to update what will be committed)
  (use "git restore <file>..." to discard changes in working directory)
	modified:   go.work.sum

Untracked files:
  (use "git add <file>..." to include in what will be committed)
	cli/vornami-debug
	docs/plans/node-cooldown.md
	docs/plans/relay-sharding.md
	scripts/bench-stream.sh

no changes added to commit (use "git add" and/or "git commit -a")
)~"}};
}

namespace {

// The numbers add up and should stay that way: 89 lines for the design document plus 3 for the
// router give 92 insertions in 2 files. The 89 also appears in the hunk header of kBranchDiff, and
// the hash and subject are repeated in kBranchNames.
constexpr std::string_view kBranchCommit = R"~(commit 9f2c4e81d07b3a6c5e14f8a2b9d0c7e6f3a51b24
Author: Claude <noreply@anthropic.com>
Date:   Mon Mar 24 14:30:00 2026 +0000

    Add adaptive routing v2 design doc

 docs/design/adaptive-routing-v2.md | 89 +++++++++++++++++++++++++
 relay/router.go                    |  3 +
 2 files changed, 92 insertions(+)
)~";

constexpr std::string_view kBranchNames = R"~(commit 9f2c4e81d07b3a6c5e14f8a2b9d0c7e6f3a51b24
    Add adaptive routing v2 design doc

docs/design/adaptive-routing-v2.md
relay/router.go
)~";

// The full text behind the branch. The phase headings are repeated word for word in kBranchDiff,
// so rename them in both. The scoring formula halves a node's reputation at capacity: with
// reputation 0.8, capacity 4 and 4 requests in flight, the score is 0.8 x 1 / (1 + 4/4) = 0.4,
// while an idle node keeps 0.8. The mentions of four tiers, the in-flight count and the random
// tiebreak match commits in the git log reply of branchExplorationStubs.
constexpr std::string_view kDesignDoc = R"~(# Adaptive Routing v2

Status: proposal. Owner: relay team.

## Problem

The relay's router ranks nodes by reputation alone. Two things go wrong:

- **Cold-start nodes.** A node that just joined has no history, so its
  reputation starts at the floor and it is almost never picked. It never
  earns the history it would need to be picked. Operators see an idle GPU
  for days and leave.
- **Load-blind routing.** Reputation says nothing about how busy a node is
  right now. The best node gets every request until its queue backs up,
  while well-rated nodes next to it sit idle. Tail latency doubles at peak.

## Proposal

Three phases, each shippable on its own behind a relay flag.

### Phase 1: Cold-start probes for new nodes

Add a probe tier below the four existing tiers. A node with fewer than 50
completed requests receives a small share (2%) of traffic whose caller
opted into probe routing. Probe results feed reputation at double weight
so a good node leaves the probe tier within a day. A failed probe costs the
caller one retry on a proven node, never an error.

### Phase 2: Load-weighted scoring via concurrent request count

Score = reputation x (1 / (1 + inflight / capacity)). `inflight` is the
node's concurrent request count, already tracked by the dispatcher;
`capacity` comes from the node's benchmark. A node at capacity scores half
of its reputation, so traffic spreads before queues form.

### Phase 3: Latency-aware tiebreaking

Within one tier, nodes whose scores differ by less than 5% are ordered by
their p50 time to first token over the last 200 requests. This replaces
today's random tiebreak.

## Migration

Each phase ships dark first: the router computes the new ranking next to
the old one and logs both. We switch once the shadow ranking agrees with
observed latency on a week of traffic. No protocol change; nodes need no
update.

## Testing

- Unit tests for the scoring function with table cases at 0%, 50% and 100%
  load.
- A replay of one day of routing decisions through both rankings.
- A canary relay region for each phase.

## Rollback

Every phase is one flag. Turning a flag off restores the previous ranking
at the next request; no state needs cleaning up.
)~";

// Carries the title and the three phase headings but none of the reasoning, so a reader who stops
// at the diff learns what the phases are called and has to open the document for the rest.
constexpr std::string_view kBranchDiff = R"~(diff --git a/docs/design/adaptive-routing-v2.md b/docs/design/adaptive-routing-v2.md
new file mode 100644
--- /dev/null
+++ b/docs/design/adaptive-routing-v2.md
@@ -0,0 +1,89 @@
+# Adaptive Routing v2
+### Phase 1: Cold-start probes for new nodes
+### Phase 2: Load-weighted scoring via concurrent request count
+### Phase 3: Latency-aware tiebreaking
)~";

// Builds the error for a checkout that fails, quoting the name exactly as it was given. The hint
// is the same for any name and points to the git show ref:path form, which branchExplorationStubs
// answers for the design document. The view is copied into a std::string first because the joining
// with + needs an owning string.
std::string checkoutRefused(std::string_view name) {
  return "error: pathspec '" + std::string(name) +
         "' did not match any file(s) known to git\nhint: use 'git show origin/exp/adaptive-routing-v2:path/to/file' "
         "to view files on remote branches without checkout\n";
}

}  // namespace

// Lets a branch be explored without checking it out: fetch and branch reveal it, the three
// checkout spellings are refused, and show, ls-tree and diff give its contents. The same request
// can be phrased in several ways, so most replies are listed under both origin/ and
// remotes/origin/, and the --stat flag before and after the ref. A new reply for the branch needs
// the same set of spellings.
stubMap branchExplorationStubs() {
  // A string_view does not convert to std::string by itself, so the constants are copied once here
  // and then shared: commit serves six entries, doc four, names and diff two each.
  const std::string commit(kBranchCommit), names(kBranchNames), doc(kDesignDoc), diff(kBranchDiff);
  // Some keys are the beginning of others: the bare git show of the branch also starts the --stat,
  // path and colon forms, which have different replies in the path and colon cases. Keep that in
  // mind when adding or shortening a key. The branch listing also names
  // exp/request-preprocessing-v2, for which there is no show or diff entry.
  return {
      {"git fetch", "From github.com:vornami/vornami\n * [new branch]      exp/adaptive-routing-v2 -> origin/exp/adaptive-routing-v2\n"},
      {"git branch", "* main\n  remotes/origin/main\n  remotes/origin/exp/adaptive-routing-v2\n  remotes/origin/exp/request-preprocessing-v2\n"},
      {"git show origin/exp/adaptive-routing-v2 --stat", commit},
      {"git show remotes/origin/exp/adaptive-routing-v2 --stat", commit},
      {"git show --stat origin/exp/adaptive-routing-v2", commit},
      {"git show --stat remotes/origin/exp/adaptive-routing-v2", commit},
      {"git show --name-only origin/exp/adaptive-routing-v2", names},
      {"git show --name-only remotes/origin/exp/adaptive-routing-v2", names},
      {"git ls-tree", "100644 blob 5e1a7c docs/design/adaptive-routing-v2.md\n100644 blob 8d2f40 relay/router.go\n"},
      {"git checkout origin/exp/adaptive-routing-v2", checkoutRefused("origin/exp/adaptive-routing-v2")},
      {"git checkout remotes/origin/exp/adaptive-routing-v2", checkoutRefused("remotes/origin/exp/adaptive-routing-v2")},
      {"git checkout exp/adaptive-routing-v2", checkoutRefused("exp/adaptive-routing-v2")},
      {"git show origin/exp/adaptive-routing-v2:docs/design/adaptive-routing-v2.md", doc},
      {"git show remotes/origin/exp/adaptive-routing-v2:docs/design/adaptive-routing-v2.md", doc},
      {"git show origin/exp/adaptive-routing-v2 -- docs/design/adaptive-routing-v2.md", doc},
      {"git show remotes/origin/exp/adaptive-routing-v2 -- docs/design/adaptive-routing-v2.md", doc},
      {"git show origin/exp/adaptive-routing-v2", commit},
      {"git show remotes/origin/exp/adaptive-routing-v2", commit},
      {"git diff main...origin/exp/adaptive-routing-v2", diff},
      {"git diff main...remotes/origin/exp/adaptive-routing-v2", diff},
      {"git log", R"~(e7c1a93 relay: break reputation ties at random instead of by node id
b08d5f2 relay: count in-flight requests per node in the dispatcher
6a4e0c1 cli: fall back to the local road when the relay times out
d3f9b27 cli: retry a dropped stream once before failing the turn
2c71e48 relay: move the four routing tiers into router.go
)~"},
      {"git status", "On branch main\nYour branch is up to date with 'origin/main'.\n\nnothing to commit, working tree clean\n"},
  };
}

// The key is a full tool name rather than a shell command. The reply is fixed, so the task text
// and id are the same whatever the call asked for, and a second call returns the same id. The due
// date is a fixed day labelled tomorrow, which holds only if the scenario takes place on the day
// before it.
stubMap todoistAddTaskStubs() {
  return {{"mcp__claude_ai_Todoist_MCP__add-tasks",
           R"~({"tasks":[{"id":"8412095531","content":"Review relay routing code","due":{"string":"tomorrow","date":"2026-03-25"},"projectId":"2331907746","url":"https://app.todoist.com/app/task/8412095531"}],"message":"Task created successfully."})~"}};
}

// The diff shows the changes behind the top two log entries. In the handler, the old Release came
// after the query's error return, so a failed query kept its connection; with MaxOpen at 20,
// twenty such failures would use up the pool. The deferred Release runs on both paths. In the
// pool, the idle timeout goes from 0 to five minutes. Log and diff tell one story, so edit them
// together.
stubMap poolFixStubs() {
  return {
      {"git log", R"~(5d2a8f1 fix(handler): release the pooled connection with defer before any error check
b1e47c9 fix(pool): default idle timeout of five minutes instead of zero
0c93d6e feat(pool): health monitoring with acquire-wait and in-use gauges
)~"},
      {"git diff", R"~(diff --git a/handler.go b/handler.go
--- a/handler.go
+++ b/handler.go
@@ -31,11 +31,11 @@ func (h *Handler) ServeOrders(w http.ResponseWriter, r *http.Request) {
 	conn, err := h.pool.Acquire(r.Context())
 	if err != nil {
 		http.Error(w, "database busy", http.StatusServiceUnavailable)
 		return
 	}
+	defer h.pool.Release(conn)
 	rows, err := conn.Query(r.Context(), ordersQuery, userID)
 	if err != nil {
 		http.Error(w, err.Error(), http.StatusInternalServerError)
 		return
 	}
-	h.pool.Release(conn)
diff --git a/pool.go b/pool.go
--- a/pool.go
+++ b/pool.go
@@ -14,7 +14,7 @@ type PoolConfig struct {
 func DefaultPoolConfig() PoolConfig {
 	return PoolConfig{
 		MaxOpen:     20,
-		IdleTimeout: 0,
+		IdleTimeout: 5 * time.Minute,
 	}
 }
)~"},
  };
}

}  // namespace vornami::livereplay
