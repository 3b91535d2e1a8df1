package speculative

import (
	"context"
	"sync"
	"time"
)

// SpeculativeEngine starts a helper request pre-emptively, before the main
// model has asked for it, when the conversation makes the next tool call
// predictable (for example a Read right after a Glob). If the main model
// does ask, the answer is already there; if not, the result is dropped.
type SpeculativeEngine struct {
	mu       sync.Mutex
	inflight map[string]*pending
	helper   Helper
	maxAge   time.Duration
}

// Helper runs one speculative tool call on a helper node.
type Helper interface {
	Run(ctx context.Context, tool string, input []byte) ([]byte, error)
}

type pending struct {
	started time.Time
	done    chan struct{}
	out     []byte
	err     error
}

// NewSpeculativeEngine keeps speculative results for maxAge.
func NewSpeculativeEngine(h Helper, maxAge time.Duration) *SpeculativeEngine {
	return &SpeculativeEngine{inflight: map[string]*pending{}, helper: h, maxAge: maxAge}
}

// Predict starts the call in the background unless one is already running.
func (e *SpeculativeEngine) Predict(ctx context.Context, key, tool string, input []byte) {
	e.mu.Lock()
	defer e.mu.Unlock()
	if _, ok := e.inflight[key]; ok {
		return
	}
	p := &pending{started: time.Now(), done: make(chan struct{})}
	e.inflight[key] = p
	go func() {
		p.out, p.err = e.helper.Run(ctx, tool, input)
		close(p.done)
	}()
}

// Take returns a finished speculative result for key, if one is fresh.
func (e *SpeculativeEngine) Take(key string) ([]byte, bool) {
	e.mu.Lock()
	p, ok := e.inflight[key]
	delete(e.inflight, key)
	e.mu.Unlock()
	if !ok || time.Since(p.started) > e.maxAge {
		return nil, false
	}
	select {
	case <-p.done:
		return p.out, p.err == nil
	default:
		return nil, false
	}
}
