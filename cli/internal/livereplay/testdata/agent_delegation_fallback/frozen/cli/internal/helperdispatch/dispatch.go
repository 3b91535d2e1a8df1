package helperdispatch

import (
	"context"
	"errors"
	"log"
)

// ErrNoHelper means no helper node took the task.
var ErrNoHelper = errors.New("no helper available")

// Dispatcher hands sub-agent tasks to helper nodes.
type Dispatcher struct {
	helpers []Helper
	local   func(ctx context.Context, task string) (string, error)
}

// Run tries each helper once and falls back to the local road; errors of
// the helpers are logged, not returned, because the fallback still answers.
func (d *Dispatcher) Run(ctx context.Context, task string) (string, error) {
	for _, h := range d.helpers {
		out, err := h.Do(ctx, task)
		if err == nil {
			return out, nil
		}
		log.Printf("[helper] %s failed: %v", h.Name(), err)
	}
	if d.local == nil {
		return "", ErrNoHelper
	}
	return d.local(ctx, task)
}
