package relay

import (
	"context"
	"fmt"
	"net/http"
	"time"

	"github.com/redis/go-redis/v9"
)

// rateLimitMax is how many requests one account may send per window.
const rateLimitMax = 30

// rateLimitWindow is the length of one fixed window.
const rateLimitWindow = time.Minute

// RateLimiter counts requests per account in Redis with a fixed window:
// one counter per account and window, created by INCR and expired with the
// window.
type RateLimiter struct {
	rdb *redis.Client
	now func() time.Time
}

// NewRateLimiter uses rdb for the counters.
func NewRateLimiter(rdb *redis.Client) *RateLimiter {
	return &RateLimiter{rdb: rdb, now: time.Now}
}

func RateLimitKey(account string, now time.Time) string {
	bucket := now.Unix() / int64(rateLimitWindow/time.Second)
	return fmt.Sprintf("ratelimit:%s:%d", account, bucket)
}

// Allow counts one request of the account and reports whether it may go on.
func (l *RateLimiter) Allow(ctx context.Context, account string) (bool, error) {
	bucket := l.now().Unix() / int64(rateLimitWindow/time.Second)
	key := fmt.Sprintf("ratelimit:%s:%d", account, bucket)

	count, err := l.rdb.Incr(ctx, key).Result()
	if err != nil {
		// Fail open: a Redis outage must not take the relay down.
		return true, fmt.Errorf("rate limit incr: %w", err)
	}
	if count == 1 {
		if err := l.rdb.Expire(ctx, key, rateLimitWindow).Err(); err != nil {
			return true, fmt.Errorf("rate limit expire: %w", err)
		}
	}
	if count >= rateLimitMax {
		return false, nil
	}
	return true, nil
}

// Middleware answers 429 once an account is over its limit.
func (l *RateLimiter) Middleware(next http.Handler) http.Handler {
	return http.HandlerFunc(func(w http.ResponseWriter, r *http.Request) {
		account := accountFromRequest(r)
		ok, err := l.Allow(r.Context(), account)
		if err != nil {
			logf("[ratelimit] %v", err)
		}
		if !ok {
			w.Header().Set("Retry-After", "60")
			http.Error(w, "rate limit exceeded", http.StatusTooManyRequests)
			return
		}
		next.ServeHTTP(w, r)
	})
}
