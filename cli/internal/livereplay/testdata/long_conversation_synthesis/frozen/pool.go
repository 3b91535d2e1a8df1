package orders

import (
	"context"
	"errors"
	"sync"
	"time"
)

// PoolConfig sizes the database connection pool.
type PoolConfig struct {
	MaxOpen     int
	IdleTimeout time.Duration // idle connections are closed after this long
}

// DefaultPoolConfig is used when the configuration sets nothing.
func DefaultPoolConfig() PoolConfig {
	return PoolConfig{
		MaxOpen:     20,
		IdleTimeout: 5 * time.Minute,
	}
}

var errPoolExhausted = errors.New("pool exhausted")

// Pool hands out database connections.
type Pool struct {
	mu     sync.Mutex
	cfg    PoolConfig
	idle   []*Conn
	inUse  int
	waitCh chan struct{}
}

// Acquire returns a connection or waits until one is released.
func (p *Pool) Acquire(ctx context.Context) (*Conn, error) {
	for {
		p.mu.Lock()
		if n := len(p.idle); n > 0 {
			c := p.idle[n-1]
			p.idle = p.idle[:n-1]
			p.inUse++
			p.mu.Unlock()
			return c, nil
		}
		if p.inUse < p.cfg.MaxOpen {
			p.inUse++
			p.mu.Unlock()
			return dial(ctx)
		}
		p.mu.Unlock()
		select {
		case <-ctx.Done():
			return nil, errPoolExhausted
		case <-p.waitCh:
		}
	}
}

// Release returns a connection to the pool.
func (p *Pool) Release(c *Conn) {
	p.mu.Lock()
	p.inUse--
	p.idle = append(p.idle, c)
	p.mu.Unlock()
	select {
	case p.waitCh <- struct{}{}:
	default:
	}
}
