/*
 * Builds sample prompts of chosen token sizes from a scripted coding session about a Go service.
 * embeddedCorpusObj assembles the session as a request object with model, system, tools and
 * messages. buildSamplesFromObj runs that request once through the optimize pipeline, flattens
 * what is then in it to plain text and cuts, for each target, the longest run of newest messages
 * that fits. The pipeline has to run before the system text and the messages are read, since both
 * come from the same request object. BuildRealisticSamples builds a new request on each call, so
 * calls share no state but the constant texts.
 */
#include <algorithm>
#include <cctype>
#include <map>
#include <memory>

#include <fmt/format.h>

#include "base/json.h"
#include "optimize/config.h"
#include "optimize/pipeline.h"
#include "setup/setup.h"

namespace vornami::setup {

namespace {

namespace json = base::json;

// This text counts against the budget of every target and leads each prompt, so a longer version
// leaves less room for messages. The tests check that prompts start with its opening words.
constexpr std::string_view kCorpusSystem =
    "You are an interactive command-line tool that helps users with software engineering tasks. "
    "Use the tools available to you to read, edit and test code in the user's repository. Follow "
    "the conventions of the repository; keep changes small and focused; run the tests before "
    "reporting that a change is done. Prefer the file tools over shell commands for reading and "
    "editing files, match the style of the surrounding code, and never add secrets or keys to the "
    "repository.\n\nWorking folder: /repo. It holds a Go service with internal packages for "
    "orders, billing and inventory. Run the tests with `go test ./...`. The service exposes a REST "
    "API; its HTTP handlers live under internal/orders and the data is kept in a Postgres-backed "
    "store.";

// As the oldest message, this is the first to drop out when a target can't hold the whole session.
// The test of the largest target looks for its words to show that nothing was cut.
constexpr std::string_view kCorpusUserAsk =
    "Please add idempotency-key support to the create-order endpoint of the orders service so "
    "that a retried POST never charges the customer twice. Keep the existing tests passing. "
    "Explore how the services are structured first.";

// The CreateOrder signature in this text must stay identical to first_line in
// buildEmbeddedMessages, because the scripted Edit call names that line as the text to replace. As
// in the other raw literals here, a closing parenthesis directly followed by a double quote would
// end the string early.
constexpr std::string_view kOrdersHandler = R"(package orders

import (
	"encoding/json"
	"net/http"
)

// Handler serves the orders API.
type Handler struct {
	store *Store
}

func NewHandler(store *Store) *Handler { return &Handler{store: store} }

type createOrderRequest struct {
	CustomerID string      `json:"customer_id"`
	Items      []OrderItem `json:"items"`
}

// CreateOrder stores a new order and answers 201 with it.
func (h *Handler) CreateOrder(w http.ResponseWriter, r *http.Request) {
	var req createOrderRequest
	if err := json.NewDecoder(r.Body).Decode(&req); err != nil {
		http.Error(w, "invalid body", http.StatusBadRequest)
		return
	}
	if len(req.Items) == 0 {
		http.Error(w, "order has no items", http.StatusBadRequest)
		return
	}
	order, err := h.store.Create(r.Context(), req.CustomerID, req.Items)
	if err != nil {
		http.Error(w, "could not store order", http.StatusInternalServerError)
		return
	}
	w.Header().Set("Content-Type", "application/json")
	w.WriteHeader(http.StatusCreated)
	_ = json.NewEncoder(w).Encode(order)
}
)";

constexpr std::string_view kOrdersStore = R"(package orders

import (
	"context"
	"database/sql"
	"time"
)

// Store keeps orders in Postgres.
type Store struct {
	db *sql.DB
}

type OrderItem struct {
	SKU      string `json:"sku"`
	Quantity int    `json:"quantity"`
}

type Order struct {
	ID         string      `json:"id"`
	CustomerID string      `json:"customer_id"`
	Items      []OrderItem `json:"items"`
	CreatedAt  time.Time   `json:"created_at"`
}

func (s *Store) Create(ctx context.Context, customerID string, items []OrderItem) (*Order, error) {
	o := &Order{CustomerID: customerID, Items: items}
	err := s.db.QueryRowContext(ctx,
		`INSERT INTO orders (customer_id, items) VALUES ($1, $2) RETURNING id, created_at`,
		customerID, itemsJSON(items)).Scan(&o.ID, &o.CreatedAt)
	if err != nil {
		return nil, err
	}
	return o, nil
}
)";

constexpr std::string_view kOrdersHandlerTest = R"(package orders

import (
	"net/http"
	"net/http/httptest"
	"strings"
	"testing"
)

func TestCreateOrder(t *testing.T) {
	h := NewHandler(newTestStore(t))
	body := `{"customer_id":"c1","items":[{"sku":"A1","quantity":2}]}`
	req := httptest.NewRequest(http.MethodPost, "/orders", strings.NewReader(body))
	rec := httptest.NewRecorder()
	h.CreateOrder(rec, req)
	if rec.Code != http.StatusCreated {
		t.Fatalf("status = %d, want 201", rec.Code)
	}
}
)";

constexpr std::string_view kOrdersAPIDoc = R"(# Orders API

## POST /orders

Creates an order for a customer. The body names the customer and the items:

    {"customer_id": "c1", "items": [{"sku": "A1", "quantity": 2}]}

### Retries

Clients may retry a request that timed out. A retry must carry the same
`Idempotency-Key` header as the first attempt; the service then answers with
the order created by that attempt instead of creating and charging a second
one. Keys are scoped to the customer.

### Answers

- 201 Created: the order was created; the body is the order.
- 200 OK: a retry with a known idempotency key; the body is the earlier order.
- 400 Bad Request: the body does not parse or the order has no items.
)";

// genServiceFile fills two placeholders: ENT becomes the service name as given, TT the name with a
// capital first letter. For billing, "package ENT" turns into "package billing" and TTStore into
// BillingStore. The replacement is blind, so another capital ENT or TT in this text, as in the
// word HTTP, would be rewritten too.
constexpr std::string_view kStoreTemplate = R"(package ENT

import (
	"context"
	"database/sql"
	"errors"
	"time"
)

// ErrNotFound is returned when no ENT record has the given id.
var ErrNotFound = errors.New("ENT: not found")

// TTStore persists ENT records in Postgres through a connection pool.
type TTStore struct {
	pool *sql.DB
}

// NewTTStore wraps an open connection pool.
func NewTTStore(pool *sql.DB) *TTStore { return &TTStore{pool: pool} }

// TTRecord is one row of the ENT table.
type TTRecord struct {
	ID          string    `json:"id"`
	OwnerID     string    `json:"owner_id"`
	Status      string    `json:"status"`
	AmountCents int64     `json:"amount_cents"`
	CreatedAt   time.Time `json:"created_at"`
	UpdatedAt   time.Time `json:"updated_at"`
}

// Get loads one record; any failure reads as ErrNotFound to the caller.
func (s *TTStore) Get(ctx context.Context, id string) (*TTRecord, error) {
	rec := &TTRecord{}
	err := s.pool.QueryRowContext(ctx,
		`SELECT id, owner_id, status, amount_cents, created_at, updated_at FROM ENT WHERE id = $1`,
		id).Scan(&rec.ID, &rec.OwnerID, &rec.Status, &rec.AmountCents, &rec.CreatedAt, &rec.UpdatedAt)
	if err != nil {
		return nil, ErrNotFound
	}
	return rec, nil
}

// Create inserts a pending record and fills in its id and timestamps.
func (s *TTStore) Create(ctx context.Context, rec *TTRecord) error {
	rec.Status = "pending"
	return s.pool.QueryRowContext(ctx,
		`INSERT INTO ENT (owner_id, status, amount_cents) VALUES ($1, $2, $3)
		 RETURNING id, created_at, updated_at`,
		rec.OwnerID, rec.Status, rec.AmountCents).Scan(&rec.ID, &rec.CreatedAt, &rec.UpdatedAt)
}
)";

// Takes the same placeholders as kStoreTemplate and refers to its TTStore, TTRecord and
// ErrNotFound, so a rename there has to be repeated here for the two files of a service to agree.
constexpr std::string_view kHandlerTemplate = R"(package ENT

import (
	"encoding/json"
	"errors"
	"net/http"
	"time"
)

// maxBodyBytes caps a request body at 1 MiB.
const maxBodyBytes = 1 << 20

// TTHandler serves the ENT REST API.
type TTHandler struct {
	store *TTStore
	now   func() time.Time
	limit int64
}

// NewTTHandler builds a handler over the store with the wall clock.
func NewTTHandler(store *TTStore) *TTHandler {
	return &TTHandler{store: store, now: time.Now, limit: maxBodyBytes}
}

// List answers every ENT record of the caller.
func (h *TTHandler) List(w http.ResponseWriter, r *http.Request) {
	owner := r.URL.Query().Get("owner_id")
	recs, err := h.store.ListByOwner(r.Context(), owner)
	if err != nil {
		http.Error(w, "could not list ENT", http.StatusInternalServerError)
		return
	}
	writeJSON(w, http.StatusOK, recs)
}

// Get answers one ENT record, 404 when there is none.
func (h *TTHandler) Get(w http.ResponseWriter, r *http.Request) {
	rec, err := h.store.Get(r.Context(), r.PathValue("id"))
	if errors.Is(err, ErrNotFound) {
		http.Error(w, "ENT not found", http.StatusNotFound)
		return
	}
	if err != nil {
		http.Error(w, "could not load ENT", http.StatusInternalServerError)
		return
	}
	writeJSON(w, http.StatusOK, rec)
}

// Create decodes a size-limited body, validates it and answers 201.
func (h *TTHandler) Create(w http.ResponseWriter, r *http.Request) {
	var rec TTRecord
	dec := json.NewDecoder(http.MaxBytesReader(w, r.Body, h.limit))
	if err := dec.Decode(&rec); err != nil {
		http.Error(w, "invalid ENT body", http.StatusBadRequest)
		return
	}
	if rec.OwnerID == "" || rec.AmountCents < 0 {
		http.Error(w, "ENT needs an owner and a non-negative amount", http.StatusBadRequest)
		return
	}
	if err := h.store.Create(r.Context(), &rec); err != nil {
		http.Error(w, "could not store ENT", http.StatusInternalServerError)
		return
	}
	writeJSON(w, http.StatusCreated, rec)
}
)";

constexpr std::string_view kFinding =
    "The create path writes straight to the store with no de-duplication, so a retried POST "
    "creates and charges a second order. I'll add an idempotency_keys table lookup keyed by "
    "customer and key.";

// The first line repeats the signature that the Edit call replaces, so the function header
// survives the edit and the key check lands directly below it.
constexpr std::string_view kEditNew =
    "func (h *Handler) CreateOrder(w http.ResponseWriter, r *http.Request) {\n"
    "\tif key := r.Header.Get(\"Idempotency-Key\"); key != \"\" {\n"
    "\t\tif prior, ok := h.store.FindByIdempotencyKey(r.Context(), key); ok {\n"
    "\t\t\twriteJSON(w, http.StatusOK, prior)\n"
    "\t\t\treturn\n"
    "\t\t}\n"
    "\t}";

// Go treats the -run value as an unanchored pattern, so the scripted command with TestCreateOrder
// selects both test names printed here.
constexpr std::string_view kTestOutput =
    "=== RUN   TestCreateOrder\n--- PASS: TestCreateOrder (0.01s)\n=== RUN   "
    "TestCreateOrderIdempotentRetry\n--- PASS: TestCreateOrderIdempotentRetry (0.01s)\nPASS\n"
    "ok  \texample.com/shop/internal/orders\t0.214s";

// Samples are cut from the newest end, which is why the tests can look for "time-based sweep" from
// this closing message in each prompt, whatever its target.
constexpr std::string_view kSummary =
    "The tests pass. A retried POST /orders with the same Idempotency-Key now returns the "
    "original order with 200 instead of charging again. Should I also add a time-based sweep "
    "that deletes idempotency keys older than a day?";

std::string title(std::string_view s) {
  std::string out(s);
  // The cast to unsigned char is needed because toupper is undefined for negative values, which a
  // plain char can hold. Only the first byte changes, and an empty name stays empty.
  if (!out.empty()) out[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(out[0])));
  return out;
}

void replaceAll(std::string& s, std::string_view from, std::string_view to) {
  // The search resumes behind the inserted text, so a replacement that contains the searched text
  // isn't replaced again. The searched text must not be empty: find would match at each position
  // and the loop would never end.
  for (size_t pos = 0; (pos = s.find(from, pos)) != std::string::npos; pos += to.size()) {
    s.replace(pos, from.size(), to);
  }
}

// A JSON object from string pairs, keys in ascending order.
json::Raw corpusObject(const std::map<std::string, std::string>& members) {
  // The map decides the key order, not the caller. The Edit call lists old_string before
  // new_string, yet its JSON has file_path, new_string, old_string.
  json::Writer w;
  w.BeginObject();
  for (const auto& [k, v] : members) w.Field(k, v);
  w.EndObject();
  return w.TakeRaw();
}

// One struct serves the text, tool_use and tool_result blocks. Each kind sets only its own fields,
// and an empty field means that the key is absent from the JSON.
struct embBlock {
  std::string type;
  std::string text{};
  std::string id{};
  std::string name{};
  json::Raw input{};
  std::string tool_use_id{};
  std::string content{};
};

struct embMessage {
  std::string role;
  std::vector<embBlock> content;
};

void writeMessage(json::Writer& w, const embMessage& m) {
  w.BeginObject().Field("role", m.role).Key("content").BeginArray();
  for (const auto& b : m.content) {
    w.BeginObject().Field("type", b.type);
    // Skipping empty fields keeps keys of other block kinds out of the object. It also means that
    // a tool result with empty content would be written without its content key.
    if (!b.text.empty()) w.Field("text", b.text);
    if (!b.id.empty()) w.Field("id", b.id);
    if (!b.name.empty()) w.Field("name", b.name);
    // The input is a raw JSON value and goes in as an object, unlike the string fields around it.
    if (!b.input.empty()) w.Field("input", b.input);
    if (!b.tool_use_id.empty()) w.Field("tool_use_id", b.tool_use_id);
    if (!b.content.empty()) w.Field("content", b.content);
    w.EndObject();
  }
  w.EndArray().EndObject();
}

embMessage userText(std::string_view text) { return {"user", {{.type = "text", .text = std::string(text)}}}; }
embMessage assistantText(std::string_view text) {
  return {"assistant", {{.type = "text", .text = std::string(text)}}};
}
// Text and call share one assistant message. The id given here must come back in the toolResult
// that follows, since that is what pairs a call with its answer.
embMessage assistantToolUse(std::string text, std::string id, std::string name, json::Raw input) {
  return {"assistant",
          {{.type = "text", .text = std::move(text)},
           {.type = "tool_use", .id = std::move(id), .name = std::move(name), .input = std::move(input)}}};
}
embMessage toolResult(std::string id, std::string_view content) {
  return {"user", {{.type = "tool_result", .tool_use_id = std::move(id), .content = std::string(content)}}};
}

// The order of the pushes is the order of the session: the request, 36 file reads, the finding,
// one edit, one test run and the summary. Each call adds two messages, so the total is 1 + 72 + 1
// + 2 + 2 + 1 = 79, a number the tests check.
std::vector<embMessage> buildEmbeddedMessages() {
  std::vector<embMessage> msgs;
  msgs.push_back(userText(kCorpusUserAsk));
  int n = 0;
  auto read = [&](std::string text, const std::string& rel, std::string_view body) {
    // The counter runs across both loops below, which keeps the ids unique: toolu_read_00 to
    // toolu_read_03 for the orders files and up to toolu_read_35 for the services.
    std::string id = fmt::format("toolu_read_{:02d}", n++);
    // The id is copied here, not moved, because the result on the next line needs it again.
    msgs.push_back(assistantToolUse(std::move(text), id, "Read", corpusObject({{"file_path", "/repo/" + rel}})));
    msgs.push_back(toolResult(id, body));
  };
  const std::pair<std::string, std::string_view> orders[] = {
      {"internal/orders/handler.go", kOrdersHandler},
      {"internal/orders/store.go", kOrdersStore},
      {"internal/orders/handler_test.go", kOrdersHandlerTest},
      {"docs/orders-api.md", kOrdersAPIDoc},
  };
  for (const auto& [rel, body] : orders) read(fmt::format("Let me read {} before changing anything.", rel), rel, body);
  for (std::string_view service : {"billing", "inventory", "shipping", "returns", "pricing", "catalog", "accounts",
                                   "payments", "notifications", "fulfilment", "discounts", "taxes", "webhooks",
                                   "audit", "reporting", "search"}) {
    // Sixteen services with two files each give 32 reads. They supply most of the bulk of the
    // session, so adding or removing a service changes the message count and the last read id in
    // the tests.
    for (std::string_view kind : {"handler", "store"}) {
      std::string rel = fmt::format("internal/{}/{}.go", service, kind);
      read(fmt::format("Checking {} for the same patterns.", rel), rel, genServiceFile(service, kind));
    }
  }
  msgs.push_back(assistantText(kFinding));
  const std::string first_line = "func (h *Handler) CreateOrder(w http.ResponseWriter, r *http.Request) {";
  msgs.push_back(assistantToolUse("Adding the idempotency check at the top of CreateOrder.", "toolu_edit_01", "Edit",
                                  corpusObject({{"file_path", "/repo/internal/orders/handler.go"},
                                                {"old_string", first_line},
                                                {"new_string", std::string(kEditNew)}})));
  msgs.push_back(toolResult("toolu_edit_01", "The file /repo/internal/orders/handler.go has been updated successfully."));
  msgs.push_back(assistantToolUse("Running the orders test package to confirm nothing regressed.", "toolu_bash_01",
                                  "Bash",
                                  corpusObject({{"command", "go test ./internal/orders/ -run TestCreateOrder -v"}})));
  msgs.push_back(toolResult("toolu_bash_01", kTestOutput));
  msgs.push_back(assistantText(kSummary));
  return msgs;
}

json::Raw corpusTools() {
  // The required list is a subset of params. Only Grep makes use of the difference: its path is
  // described but may be left out.
  struct Def {
    const char* name;
    const char* description;
    std::vector<std::string> params;
    std::vector<std::string> required;
  };
  const Def defs[] = {
      {"Read", "Reads a file from the local filesystem. file_path must be absolute.", {"file_path"}, {"file_path"}},
      {"Edit",
       "Performs exact string replacements in files.",
       {"file_path", "old_string", "new_string"},
       {"file_path", "old_string", "new_string"}},
      {"Write", "Writes a file to the local filesystem, overwriting if present.", {"file_path", "content"},
       {"file_path", "content"}},
      {"Bash", "Executes a bash command with an optional timeout.", {"command"}, {"command"}},
      {"Grep", "Search tool built on ripgrep; supports full regex.", {"pattern", "path"}, {"pattern"}},
      {"Glob", "Fast file pattern matching over any codebase size.", {"pattern"}, {"pattern"}},
  };
  json::Writer w;
  w.BeginArray();
  for (const auto& d : defs) {
    // Keys of map-built objects in ascending order.
    w.BeginObject().Field("description", d.description);
    w.Key("input_schema").BeginObject();
    w.Key("properties").BeginObject();
    // Properties are written sorted by name, while required keeps the order of the table. For Edit
    // that gives file_path, new_string, old_string in the first and file_path, old_string,
    // new_string in the second.
    std::vector<std::string> sorted = d.params;
    std::sort(sorted.begin(), sorted.end());
    for (const auto& p : sorted) w.Key(p).BeginObject().Field("type", "string").EndObject();
    w.EndObject();
    w.Key("required").BeginArray();
    for (const auto& r : d.required) w.String(r);
    w.EndArray();
    w.Field("type", "object").EndObject();
    w.Field("name", d.name).EndObject();
  }
  w.EndArray();
  return w.TakeRaw();
}

std::string flattenSystem(const json::RawObject& request) {
  auto it = request.find("system");
  // A request without a system text isn't an error: the empty result makes assemblePrompt leave
  // out the leading part.
  if (it == request.end()) return "";
  return flattenContent(it->second);
}

// How many of the newest messages fit the budget after the system text.
size_t fitSuffix(size_t system_len, const std::vector<std::string>& messages, size_t budget) {
  // Counting starts with the system text, so a system text longer than the budget leaves room for
  // no message that has any length. Example: with a system length of 100, message sizes 50, 30, 20
  // and a budget of 160, the totals run 120, 150, 200, and the result is 2.
  size_t total = system_len;
  size_t count = 0;
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    total += it->size();
    // Stops at the first message that doesn't fit, even if an older one is smaller, so the kept
    // messages are an unbroken run up to the end. A total equal to the budget still fits.
    if (total > budget) break;
    ++count;
  }
  return count;
}

}  // namespace

std::string genServiceFile(std::string_view service, std::string_view kind) {
  // Any kind other than "store" yields the handler file; there is no error for an unknown one.
  std::string text(kind == "store" ? kStoreTemplate : kHandlerTemplate);
  replaceAll(text, "ENT", service);
  replaceAll(text, "TT", title(service));
  return text;
}

json::RawObject embeddedCorpusObj() {
  json::RawObject obj;
  // The value has to be JSON text, so the name is quoted first; the stored text includes the
  // quotation marks.
  obj["model"] = json::Raw::Trusted(json::Quote("qwen3.5:9b"));
  {
    json::Writer w;
    w.BeginArray().BeginObject().Field("type", "text").Field("text", kCorpusSystem).EndObject().EndArray();
    obj["system"] = w.TakeRaw();
  }
  obj["tools"] = corpusTools();
  json::Writer w;
  w.BeginArray();
  for (const auto& m : buildEmbeddedMessages()) writeMessage(w, m);
  w.EndArray();
  obj["messages"] = w.TakeRaw();
  return obj;
}

// Reduces a content value to plain text. Strings are decoded, block lists are joined, and other
// values, such as a number, come back as their JSON text. No input makes it fail; when a part
// can't be decoded, its raw JSON stands in.
std::string flattenContent(const json::Raw& content) {
  if (content.empty()) return "";
  if (content.IsString()) {
    auto s = json::DecodeString(content.text());
    return s ? *s : content.text();
  }
  if (content.IsArray()) {
    auto items = json::ScanArray(content);
    if (!items) return content.text();
    std::string out;
    for (const auto& item : *items) {
      // List items that aren't objects have no keys to look up and add nothing to the text.
      if (!item.IsObject()) continue;
      auto block = json::ScanObject(item);
      if (!block) continue;
      // The keys are tried in this fixed order whatever their order in the block, and each one
      // present is added. A tool call thus adds its input, but neither its name nor its id.
      for (std::string_view key : {"text", "content", "input"}) {
        auto it = block->find(key);
        if (it == block->end()) continue;
        if (it->second.IsString()) {
          auto s = json::DecodeString(it->second.text());
          out.append(s ? *s : it->second.text());
        } else {
          // Objects and lists stay JSON here. The input {"file_path":"/a"} is copied as it is, and
          // so is a tool result whose content is itself a list of blocks.
          out.append(it->second.text());
        }
        // The space keeps neighbouring parts apart and also follows the last one, so a single text
        // block "x" flattens to "x ".
        out.push_back(' ');
      }
    }
    return out;
  }
  return content.text();
}

std::string flattenMessage(const json::Raw& message) {
  // A value that isn't an object is kept as its JSON text, without a role in front.
  auto obj = json::ScanObject(message);
  if (!obj) return message.text();
  std::string role;
  if (auto it = obj->find("role"); it != obj->end()) {
    // A missing or undecodable role leaves the name empty, and the line then starts with ": ".
    if (auto s = json::DecodeString(it->second.text())) role = *s;
  }
  json::Raw content;
  if (auto it = obj->find("content"); it != obj->end()) content = it->second;
  return role + ": " + flattenContent(content);
}

// Each element becomes one string, in list order, so the sizes that fitSuffix adds up belong one
// to one to messages. A missing value and a value that isn't a list are errors.
base::Result<std::vector<std::string>> splitMessages(const json::Raw& messages) {
  if (messages.empty()) return base::Fail("no messages");
  auto items = json::ScanArray(messages);
  if (!items) return base::Fail(items.error());
  std::vector<std::string> out;
  out.reserve(items->size());
  for (const auto& m : *items) out.push_back(flattenMessage(m));
  return out;
}

std::string assemblePrompt(std::string_view system, const std::vector<std::string>& messages) {
  std::string out;
  // Each part ends with a blank line, the last one included. fitSuffix doesn't count these two
  // characters per part, so a prompt can be slightly longer than its budget.
  if (!system.empty()) out.append(system).append("\n\n");
  for (const auto& m : messages) out.append(m).append("\n\n");
  return out;
}

base::Result<std::vector<RealisticSample>> buildSamplesFromObj(json::RawObject& request,
                                                               const std::vector<int64_t>& targets) {
  // max_element returns the end iterator for an empty list, which must not be read, hence the
  // separate case.
  int64_t largest = targets.empty() ? 0 : *std::max_element(targets.begin(), targets.end());
  auto cfg = std::make_shared<optimize::OptimizeConfig>(optimize::DefaultOptimizeConfig());
  // The pipeline runs once, with its window set to the largest target. Smaller targets don't get a
  // run of their own; they are cut from the same result.
  cfg->ContextWindowTokens = largest;
  cfg->OutputBudgetTokens = 256;
  auto pipeline = optimize::NewPipeline(cfg);
  (void)pipeline->Run(request);  // never fails; a failing stage is skipped

  // Read only after the run, so that changes a stage made to the request show up in the samples.
  std::string system = flattenSystem(request);
  json::Raw raw_messages;
  if (auto it = request.find("messages"); it != request.end()) raw_messages = it->second;
  auto messages = splitMessages(raw_messages);
  if (!messages) return base::Fail(messages.error());

  // Sorting a copy leaves the caller's list alone. Samples come out largest first, and a target
  // given twice is handled twice.
  std::vector<int64_t> descending = targets;
  std::sort(descending.begin(), descending.end(), std::greater<>());
  std::vector<RealisticSample> samples;
  for (int64_t target : descending) {
    // Assumes four characters per token and uses 80 percent of the target, which leaves a margin
    // for the rough estimate. For 4096 that is 4 * 4096 * 0.8 = 13107.2, cut to 13107 characters.
    auto budget = static_cast<size_t>(4.0 * static_cast<double>(target) * 0.8);
    size_t count = fitSuffix(system.size(), *messages, budget);
    // A target too small for even the newest message gets no sample. The result can therefore be
    // shorter than the target list, and callers should match on TargetTokens, not on position.
    if (count == 0) continue;
    // The count never exceeds the number of messages, so the start of the range stays inside the
    // vector.
    std::vector<std::string> tail(messages->end() - static_cast<std::ptrdiff_t>(count), messages->end());
    std::string prompt = assemblePrompt(system, tail);
    // Must be computed before the prompt is moved into the sample. It covers the whole prompt,
    // with system text and blank lines, and rounds down.
    auto est = static_cast<int64_t>(prompt.size() / 4);
    samples.push_back({.TargetTokens = target, .Prompt = std::move(prompt), .EstTokens = est});
  }
  return samples;
}

base::Result<std::vector<RealisticSample>> BuildRealisticSamples(const std::vector<int64_t>& targets) {
  json::RawObject request = embeddedCorpusObj();
  return buildSamplesFromObj(request, targets);
}

}  // namespace vornami::setup
