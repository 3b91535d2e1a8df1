package relay

import (
	"context"
	"sync"
	"time"
)

// Session is the relay's state of one client request while it is routed,
// streamed and settled.
type Session struct {
	ID        string
	Account   string
	Model     string
	NodeID    string
	StartedAt time.Time
	cancel    context.CancelFunc
	mu        sync.Mutex
	tokensOut int
}

// newSession starts the state of one request.
func newSession(id, account, model string, cancel context.CancelFunc) *Session {
	return &Session{ID: id, Account: account, Model: model, StartedAt: time.Now(), cancel: cancel}
}

// AddTokens counts streamed output tokens for settlement.
func (s *Session) AddTokens(n int) {
	s.mu.Lock()
	s.tokensOut += n
	s.mu.Unlock()
}
