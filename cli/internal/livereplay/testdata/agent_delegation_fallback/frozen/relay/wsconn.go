package relay

import (
	"context"
	"fmt"
	"time"
)

// wsconn retries a dropped node link: three attempts with a growing pause,
// then the node is marked gone.
func (l *Link) reconnect(ctx context.Context) error {
	var lastErr error
	for attempt := 1; attempt <= 3; attempt++ {
		if err := l.dial(ctx); err == nil {
			return nil
		} else {
			lastErr = err
		}
		time.Sleep(time.Duration(attempt) * time.Second)
	}
	return fmt.Errorf("reconnect %s: %w", l.NodeID, lastErr)
}

// readTimeout falls back to 60 seconds when the node sent none.
func (l *Link) readTimeout() time.Duration {
	if l.timeout <= 0 {
		return 60 * time.Second
	}
	return l.timeout
}
