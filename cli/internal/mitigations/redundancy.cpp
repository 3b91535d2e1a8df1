/*
 * Detects when the newest tool call of a conversation repeats earlier ones with the same name and
 * arguments, and rewrites the request to break the loop. Calls are compared by a hash over the
 * name and normalised arguments, which is remembered between requests in a table guarded by a
 * mutex. Two or three identical calls append a thinking block to the last assistant message and
 * shorten the repeated result; from four on the result becomes an error. Edits are made on the
 * parsed messages and stored into the request at the end. A separate helper gathers the paths that
 * reads and searches named.
 */
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "logx/logx.h"
#include "mitigations/internal/request.h"
#include "mitigations/internal/steps.h"

namespace vornami::mitigations {

namespace {

// One tool call of the conversation.
struct toolCall {
  std::string name{};
  std::string hash{};  // identity of name and arguments, 8 hex digits
  std::string toolID{};
  int msgIndex = 0;
  std::string filePath{};
  std::string url{};
};

constexpr size_t kResultPrefix = 200;

bool isFetch(std::string_view name) { return name == "WebFetch" || name == "web_fetch"; }

void numbersAsDoubles(nlohmann::json& v) {
  if (v.is_structured()) {
    for (auto& e : v) numbersAsDoubles(e);
  } else if (v.is_number()) {
    v = v.get<double>();
  }
}

// "file_path" and "url" of an input of that shape; both empty otherwise.
void fileAndURL(const Block& block, toolCall& call) {
  // Values are gathered in locals first, because a member of the wrong type ends the function:
  // {"file_path":"a.go","url":5} leaves both fields empty. A null member counts as absent and does
  // not.
  auto input = inputObject(block);
  if (!input) return;
  std::string file, url;
  for (auto [key, out] : {std::pair{"file_path", &file}, std::pair{"url", &url}}) {
    auto it = input->find(key);
    if (it == input->end() || it->second.IsNull()) continue;
    auto s = stringMember(*input, key);
    if (!s) return;
    *out = std::move(*s);
  }
  call.filePath = std::move(file);
  call.url = std::move(url);
}

// n is 2 or 3 here, since the caller handles four or more by itself; whatever is not 2 gets the
// wording for the third time. edited decides whether the advice is to start editing or to answer,
// and has no effect on fetches.
std::string thinkingText(const toolCall& last, int n, bool edited) {
  if (isFetch(last.name)) {
    const std::string what = last.url.empty() ? "this URL" : last.url;
    if (n == 2) {
      return fmt::format(
          "I've already fetched {} and got the same content. Re-fetching the same URL won't give me "
          "anything new. If I need more of that page I should use Request_Context to pull the full "
          "stored content; otherwise I should fetch a DIFFERENT, credible source or answer from what I "
          "already have.",
          what);
    }
    return fmt::format(
        "This is the 3rd time I've fetched {} — I'm stuck in a loop. I MUST stop re-fetching the same "
        "URL. I should use Request_Context for the full stored page, fetch a different source, or "
        "synthesize my answer now from what I've gathered.",
        what);
  }
  if (n == 2) {
    return fmt::format(
        "I've already called {} with these exact arguments and got the same result. Calling it again "
        "won't give me new information. I should try a different approach — change the pattern, path, "
        "or tool. Or better yet, I have enough context now to {}",
        last.name,
        edited ? "begin implementing with Edit or Write." : "synthesize my findings into a comprehensive answer.");
  }
  if (edited) {
    return fmt::format(
        "This is the 3rd time I've called {} with identical arguments. I'm stuck in a loop. I MUST stop "
        "reading and start acting. I have what I need from the files I've already read. My next action "
        "MUST be Edit(file_path=..., old_string=..., new_string=...) or Write(file_path=..., "
        "content=...) — no more Read, Glob, or Grep calls.",
        last.name);
  }
  return fmt::format(
      "This is the 3rd time I've called {} with identical arguments. I'm stuck in a loop. I MUST stop "
      "exploring and start answering. I have what I need from the files I've already read. I should "
      "produce my comprehensive summary now — no more Read, Glob, or Grep calls.",
      last.name);
}

}  // namespace

// Objects are decoded and written out again, which removes differences in spacing and member
// order: nlohmann objects keep their keys sorted, so {"b":1,"a":2} and {"a":2,"b":1} give one
// text. Input that does not start with a brace, or does not decode to an object, is returned byte
// for byte.
std::string normalizeArgsForDedup(std::string_view input) {
  if (input.empty()) return "";
  if (input.front() == '{') {
    auto value = json::DecodeValue(input);
    if (value && value->is_object()) {
      // 1 and 1.0 must read as the same argument.
      numbersAsDoubles(*value);
      return json::Marshal(*value);
    }
  }
  return std::string(input);
}

std::string callHash(std::string_view name, std::string_view input) {
  auto compute = [&] {
    std::string fed(name);
    fed += normalizeArgsForDedup(input);
    return fmt::format("{:08x}", fnv32(fed));
  };
  // Re-encoding the arguments through a generic value is most of the
  // guard's cost. Large inputs (whole files written) are not kept, and the
  // table is bounded by the bytes it holds, so it stays small in memory.
  constexpr size_t kMaxKept = 4096;
  constexpr size_t kMaxBytes = size_t{1} << 20;
  // Name and input count together, so a call of more than 4096 bytes is hashed afresh each time
  // without touching the lock.
  if (name.size() + input.size() > kMaxKept) return compute();
  static std::mutex mu;
  static std::unordered_map<std::string, std::string> memo;
  static size_t held = 0;
  // The name's length first keeps every (name, input) pair apart.
  std::string key = fmt::format("{}:", name.size());
  key.append(name);
  key.append(input);
  {
    std::lock_guard lock(mu);
    if (auto it = memo.find(key); it != memo.end()) return it->second;
  }
  // Runs without the lock, so two threads may compute the same hash; emplace then keeps the first
  // entry, and held grows only for the thread that inserted it.
  std::string hash = compute();
  std::lock_guard lock(mu);
  if (held + key.size() > kMaxBytes) {
    memo.clear();
    held = 0;
  }
  // The size has to be read before the move, which leaves key in an unspecified state.
  const size_t size = key.size();
  if (memo.emplace(std::move(key), hash).second) held += size;
  return hash;
}

redundancyResult injectRedundancyGuard(Request& request) {
  auto messages = parseMessages(request);
  if (!messages || messages->size() < 2) return {};

  std::vector<toolCall> calls;
  visitBlocks(*messages, {.role = "assistant", .type = "tool_use"}, [&](const Block& b, int index) {
    toolCall call{.name = stringOr(b, "name"), .toolID = stringOr(b, "id"), .msgIndex = index};
    auto input = b.find("input");
    call.hash = callHash(call.name, input == b.end() ? std::string_view() : input->second.text());
    fileAndURL(b, call);
    calls.push_back(std::move(call));
  });
  if (calls.size() < 2) return {};

  // Count the repeats of the latest call back to an edit of its file made
  // with other arguments: after such an edit the same read is no repeat.
  const toolCall& last = calls.back();
  std::vector<const std::string*> repeats;  // their ids, newest first
  // The walk starts at the latest call itself, so n is at least 1. With Read a, Edit a, Read a it
  // stops at the edit with n = 1, and nothing is done. A latest call without a file path is not
  // cut short by edits.
  for (auto c = calls.rbegin(); c != calls.rend(); ++c) {
    if (c->hash == last.hash) {
      repeats.push_back(&c->toolID);
    } else if (isEditName(c->name) && !last.filePath.empty() && c->filePath == last.filePath) {
      break;
    }
  }
  const int n = static_cast<int>(repeats.size());
  if (n < 2) return {};

  // The results of the repeats (the first 200 bytes; a later result for an
  // id replaces an earlier one); the newest non-empty one is the cached text.
  std::unordered_map<std::string_view, std::string> results;
  // Seeding the map with the repeated ids lets the visitor skip other results, and makes the at()
  // below find an entry for each id even when no result exists. Its keys are views into calls,
  // which must not change from here on.
  for (const std::string* id : repeats) results.emplace(*id, "");
  visitBlocks(*messages, {.role = "user", .type = "tool_result"}, [&](const Block& b, int) {
    auto id = stringMember(b, "tool_use_id");
    if (!id) return;
    auto r = results.find(*id);
    if (r == results.end()) return;
    const std::string text = extractBlockText(b);
    r->second = text.substr(0, std::min(text.size(), kResultPrefix));
  });
  std::optional<std::string> cached;
  for (const std::string* id : repeats) {
    const std::string& text = results.at(*id);
    if (!text.empty()) {
      cached = text;
      break;
    }
  }

  const int userIdx = findLastUserIdx(*messages);
  if (userIdx < 0) return {};
  Message& user = (*messages)[userIdx];
  auto userBlocks = user.blocks();
  if (!userBlocks) return {};
  Block* result = nullptr;
  // Only the last user message is searched, so result stays null when the answer to the latest
  // call is not there. The pointer refers into userBlocks, which therefore must not grow or shrink
  // before it is encoded.
  for (Block& b : *userBlocks) {
    if (hasType(b, "tool_result") && stringMember(b, "tool_use_id") == last.toolID) {
      result = &b;
      break;
    }
  }

  bool fired = false;
  int assistantIdx = -1;
  // From the fourth call on nothing is added to the assistant message; without a result to
  // overwrite, the request is left alone.
  if (n >= 4) {
    if (result) {
      (*result)["is_error"] = json::Raw::Trusted("true");
      (*result)["content"] = jsonString(fmt::format(
          "[BLOCK: BLOCKED — called {} {} times with identical arguments. State what you need and try a "
          "different tool or different arguments.\nNext: summarize your findings and proceed to "
          "implementation. If blocked, state the specific missing information.]",
          last.name, n));
      fired = true;
    }
  } else {
    for (int i = static_cast<int>(messages->size()) - 1; i >= 0; --i) {
      if ((*messages)[i].Is("assistant")) {
        assistantIdx = i;
        break;
      }
    }
    if (assistantIdx >= 0) {
      Message& a = (*messages)[assistantIdx];
      if (auto blocks = a.blocks()) {
        blocks->push_back({{"type", jsonString("thinking")},
                           {"thinking", jsonString(thinkingText(last, n, conversationHasEditWrite(*messages)))}});
        fired = a.SetContent(encodeBlocks(*blocks));
      }
    }
    // The cached text may be the latest call's own. The result's string content serves only if no
    // repeat yielded text; failing both, the stub is just the note.
    if (result) {
      std::string stub;
      if (cached) {
        stub = *cached;
      } else if (auto own = stringMember(*result, "content")) {
        stub = own->substr(0, std::min(own->size(), kResultPrefix));
      }
      if (isFetch(last.name) && !last.url.empty()) {
        stub += fmt::format(
            "\n\n[Cached — identical to the earlier fetch of {}. Use Request_Context for the full page, or "
            "fetch a different source.]",
            last.url);
      } else {
        stub += "\n\n[Cached — same result as before.]";
      }
      (*result)["content"] = jsonString(stub);
      fired = true;
    }
  }
  if (!fired) return {};

  // The assistant message may be the last user message's neighbour on
  // either side; both are stored from the same list.
  if (result) (void)user.SetContent(encodeBlocks(*userBlocks));
  storeMessages(request, *messages);
  logx::Debugf("[mitigations] redundancy guard tier {} for {} (thinking block injected)", n, last.name);
  return {.fired = true, .count = n};
}

std::set<std::string> collectExaminedFiles(const Request& request) {
  std::set<std::string> files;
  auto messages = parseMessages(request);
  if (!messages) return files;
  visitBlocks(*messages, {.role = "assistant", .type = "tool_use"}, [&](const Block& b, int) {
    const std::string name = stringOr(b, "name");
    if (name != "Read" && name != "read" && name != "Glob" && name != "glob" && name != "Grep" &&
        name != "grep") {
      return;
    }
    auto input = inputObject(b);
    if (!input) return;
    // Both members are looked up whatever the tool, so the set may hold directories as well as
    // files. Empty values are skipped, and repeated paths collapse in the set.
    for (std::string_view key : {"file_path", "path"}) {
      std::string v = stringOr(*input, key);
      if (!v.empty()) files.insert(std::move(v));
    }
  });
  return files;
}

}  // namespace vornami::mitigations
