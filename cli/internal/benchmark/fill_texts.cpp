/*
 * Holds five fixed texts in different styles (Go, Python, JSON, Markdown and plain English) and
 * hands them out as one ordered list. The code samples are only string data here: nothing in them
 * is compiled or run by this program. Each text is a raw string literal, so its line breaks,
 * indentation and quotes reach the caller exactly as written, and a comment placed inside one
 * would become part of the text. The list stores views, not copies, of these literals.
 */
#include "benchmark/internal/generate.h"

namespace vornami::benchmark::internal {
namespace {

// The raw literal lets the Go struct tags keep their quotes and backticks without escapes. It ends
// at the first closing parenthesis directly followed by a double quote, so an edit must not bring
// that pair into the text. The sample itself checks the token before reading the body and caps the
// body at 1<<20 bytes, which is 1 MiB.
constexpr std::string_view kFillHandler = R"(package server

import (
	"encoding/json"
	"net/http"
	"strings"
)

type Request struct {
	Model    string `json:"model"`
	Prompt   string `json:"prompt"`
	MaxTokens int   `json:"max_tokens"`
}

// handleGenerate checks the bearer token, reads a size-limited body and
// answers with the decoded request echoed back as JSON. Anything
// else gets a plain-text error, too.
func (s *Server) handleGenerate(w http.ResponseWriter, r *http.Request) {
	auth := r.Header.Get("Authorization")
	if !strings.HasPrefix(auth, "Bearer ") || !s.validToken(strings.TrimPrefix(auth, "Bearer ")) {
		http.Error(w, "unauthorized", http.StatusUnauthorized)
		return
	}
	r.Body = http.MaxBytesReader(w, r.Body, 1<<20)
	var req Request
	if err := json.NewDecoder(r.Body).Decode(&req); err != nil {
		http.Error(w, "bad request: "+err.Error(), http.StatusBadRequest)
		return
	}
	w.Header().Set("Content-Type", "application/json")
	_ = json.NewEncoder(w).Encode(req)
})";

// The closing parenthesis after the last word ends the literal and is not part of the Python. In
// the sample, the else belongs to the inner for loop and runs only when no stage broke out of it,
// so an item whose stage raises is left out of the results. The finally block still counts and
// times that failed call.
constexpr std::string_view kFillPipeline = R"(import asyncio
import time
from dataclasses import dataclass, field


@dataclass
class StageMetric:
    calls: int = 0
    seconds: float = 0.0


@dataclass
class Pipeline:
    stages: list = field(default_factory=list)
    metrics: dict = field(default_factory=dict)

    def add(self, name, fn):
        self.stages.append((name, fn))
        self.metrics[name] = StageMetric()

    async def run(self, items):
        results: list = []
        for item in items:
            for name, fn in self.stages:
                m = self.metrics[name]
                start = time.perf_counter()
                try:
                    item = await fn(item)
                except Exception:
                    break
                finally:
                    m.calls += 1
                    m.seconds += time.perf_counter() - start
            else:
                results.append(item)
        return results)";

// A JSON array of four function tools, each with a JSON Schema for its parameters. Properties
// outside "required" are optional: Grep needs only a pattern, while path and glob may be left out.
// Brackets and commas must stay balanced by hand, as nothing here parses the text.
constexpr std::string_view kFillTools = R"([
  {"type": "function", "function": {"name": "Read", "description": "Read a file from the workspace",
    "parameters": {"type": "object", "properties": {"file_path": {"type": "string"}}, "required": ["file_path"]}}},
  {"type": "function", "function": {"name": "Grep", "description": "Search file contents with a regular expression",
    "parameters": {"type": "object", "properties": {"pattern": {"type": "string"}, "path": {"type": "string"}, "glob": {"type": "string"}}, "required": ["pattern"]}}},
  {"type": "function", "function": {"name": "Edit", "description": "Replace one exact string in a file",
    "parameters": {"type": "object", "properties": {"file_path": {"type": "string"}, "old_string": {"type": "string"}, "new_string": {"type": "string"}}, "required": ["file_path", "old_string", "new_string"]}}},
  {"type": "function", "function": {"name": "Bash", "description": "Run a shell command in the repository",
    "parameters": {"type": "object", "properties": {"command": {"type": "string"}}, "required": ["command"]}}}
])";

// Markdown prose, with a heading and a numbered list, to set beside the code and JSON samples.
constexpr std::string_view kFillRelay = R"(# Relay overview

The relay accepts requests from clients and routes each one to a node that
serves the requested model. Routing follows a four-tier priority:

1. **Own node**: the requester's own machine, when it serves the model.
2. **Group**: nodes of the requester's group, ranked by measured speed.
3. **Priority pool**: nodes that staked credits for faster assignment.
4. **Best effort**: any healthy node with a free slot and enough context.

Within a tier the relay prefers the node with the most free context and
the lowest recent latency. A node that misses three heartbeats is drained
and its in-flight work are reassigned. Results stream back as frames;
the relay forwards them to the client as server-sent events.
Nodes report their measured context sizes and speeds at registration, and
the relay uses them to decide which requests a node can take at all, and how fast.)";

// Conversational English with hard line breaks, which are part of the text like those in the
// samples above.
constexpr std::string_view kFillDebug = R"(I am debugging a server-sent events stream that stalls after the first few
tokens. The client receives message_start and two content_block_delta
events, then nothing for about thirty seconds until the connection times
out. The server logs show the model kept generating. I suspect a buffer
in the proxy between the handler and the client. Can you help me find
where the flush is missing and suggest a fix? The proxy is a small reverse proxy in front of the
model server, and the client is a command-line agent that reads the events
with a streaming parser and prints each text delta as it arrives, in Go.)";

}  // namespace

// A request handler, a pipeline class, a tool list, a design note and a
// user's question: the mix a coding agent sends.
const std::vector<std::string_view>& FillTexts() {
  // Built once, on the first call, and thread-safe as a function-local static. The views point at
  // string literals, which live as long as the program, so callers may keep both the reference and
  // the views. The order here is the order callers see.
  static const std::vector<std::string_view> texts{kFillHandler, kFillPipeline, kFillTools, kFillRelay, kFillDebug};
  return texts;
}

}  // namespace vornami::benchmark::internal
