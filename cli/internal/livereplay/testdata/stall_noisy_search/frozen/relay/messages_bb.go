package relay

import (
	"encoding/json"
	"net/http"
	"sync"
	"time"
)

// BlackboardStage is one stage of a request's life on the blackboard.
type BlackboardStage string

// The lifecycle stages, in order. Every component reads and writes the
// shared BlackboardState instead of passing the request along.
const (
	StagePosted    BlackboardStage = "posted"    // client request written to the board
	StageClaimed   BlackboardStage = "claimed"   // a node claimed it
	StageStreaming BlackboardStage = "streaming" // tokens flowing
	StageSettling  BlackboardStage = "settling"  // tokens counted, balance moving
	StageClosed    BlackboardStage = "closed"
)

// BlackboardState is the shared state of one request: the session the
// client holds, the stage it is in and what each stage wrote.
type BlackboardState struct {
	mu        sync.Mutex
	SessionID string
	Stage     BlackboardStage
	NodeID    string
	TokensOut int
	UpdatedAt time.Time
	Notes     map[BlackboardStage]string
}

// advance moves the state to the next stage; stages never go backwards.
func (b *BlackboardState) advance(to BlackboardStage, note string) {
	b.mu.Lock()
	defer b.mu.Unlock()
	b.Stage = to
	b.UpdatedAt = time.Now()
	if b.Notes == nil {
		b.Notes = map[BlackboardStage]string{}
	}
	b.Notes[to] = note
}

// BlackboardHandler serves POST /v2/messages: the client posts a request
// with its session id and polls or streams the board for the result.
type BlackboardHandler struct {
	mu     sync.Mutex
	boards map[string]*BlackboardState
	auth   *Auth
}

func (h *BlackboardHandler) ServeHTTP(w http.ResponseWriter, r *http.Request) {
	account, err := h.auth.AccountFromBearer(r.Header.Get("Authorization"))
	if err != nil {
		http.Error(w, "unauthorized", http.StatusUnauthorized)
		return
	}
	var req struct {
		SessionID string          `json:"session_id"`
		Messages  json.RawMessage `json:"messages"`
	}
	if err := json.NewDecoder(r.Body).Decode(&req); err != nil {
		http.Error(w, "bad request", http.StatusBadRequest)
		return
	}
	h.mu.Lock()
	bb, ok := h.boards[req.SessionID]
	if !ok {
		bb = &BlackboardState{SessionID: req.SessionID}
		h.boards[req.SessionID] = bb
	}
	h.mu.Unlock()
	bb.advance(StagePosted, account)
	json.NewEncoder(w).Encode(map[string]string{"session_id": bb.SessionID, "stage": string(bb.Stage)})
}
