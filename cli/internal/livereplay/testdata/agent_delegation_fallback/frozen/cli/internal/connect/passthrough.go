package connect

import (
	"context"
	"errors"
	"fmt"
	"net/http"
	"time"
)

// How often a failed local request is tried again before we give up.
const maxLocalRetries = 3

// Backoff between local attempts: doubles from the base, capped.
const (
	retryBaseDelay = 500 * time.Millisecond
	retryMaxDelay  = 4 * time.Second
)

// errRetryable marks failures worth another attempt: connection resets,
// 502/503 from Ollama while it loads a model, and empty streams.
var errRetryable = errors.New("retryable")

// Passthrough forwards agent requests to the local model, retrying
// transient failures before falling back to the relay.
type Passthrough struct {
	client   *http.Client
	ollama   string
	fallback func(ctx context.Context, req *Request) (*Response, error)
}

func (p *Passthrough) forward(ctx context.Context, req *Request) (*Response, error) {
	var lastErr error
	delay := retryBaseDelay
	for attempt := 0; attempt <= maxLocalRetries; attempt++ {
		if attempt > 0 {
			select {
			case <-ctx.Done():
				return nil, ctx.Err()
			case <-time.After(delay):
			}
			delay *= 2
			if delay > retryMaxDelay {
				delay = retryMaxDelay
			}
		}
		resp, err := p.send(ctx, req)
		if err == nil {
			return resp, nil
		}
		if !errors.Is(err, errRetryable) {
			return nil, fmt.Errorf("local request: %w", err)
		}
		lastErr = err
	}
	// Retries exhausted: hand the request to the relay road if one is set.
	if p.fallback != nil {
		return p.fallback(ctx, req)
	}
	return nil, fmt.Errorf("local request failed after %d retries: %w", maxLocalRetries, lastErr)
}

func (p *Passthrough) send(ctx context.Context, req *Request) (*Response, error) {
	httpReq, err := req.toHTTP(ctx, p.ollama)
	if err != nil {
		return nil, fmt.Errorf("build request: %w", err)
	}
	res, err := p.client.Do(httpReq)
	if err != nil {
		return nil, fmt.Errorf("%w: %v", errRetryable, err)
	}
	if res.StatusCode == http.StatusBadGateway || res.StatusCode == http.StatusServiceUnavailable {
		res.Body.Close()
		return nil, fmt.Errorf("%w: status %d", errRetryable, res.StatusCode)
	}
	return readResponse(res)
}
