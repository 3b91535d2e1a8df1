package orders

import (
	"os"
	"strconv"
	"time"
)

// Config of the orders service, read from the environment.
type Config struct {
	DatabaseURL string
	Pool        PoolConfig
}

// LoadConfig reads DATABASE_URL, POOL_MAX_OPEN and POOL_IDLE_TIMEOUT.
func LoadConfig() Config {
	cfg := Config{DatabaseURL: os.Getenv("DATABASE_URL"), Pool: DefaultPoolConfig()}
	if v, err := strconv.Atoi(os.Getenv("POOL_MAX_OPEN")); err == nil && v > 0 {
		cfg.Pool.MaxOpen = v
	}
	// An unset or invalid POOL_IDLE_TIMEOUT keeps the default; it used to
	// leave zero, which disabled idle reaping.
	if d, err := time.ParseDuration(os.Getenv("POOL_IDLE_TIMEOUT")); err == nil && d > 0 {
		cfg.Pool.IdleTimeout = d
	}
	return cfg
}
