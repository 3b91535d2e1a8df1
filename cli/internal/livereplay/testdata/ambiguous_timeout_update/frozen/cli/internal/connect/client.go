package connect

import (
	"net/http"
	"time"
)

// relayClient talks to the relay; the timeout covers a whole non-streaming request.
var relayClient = &http.Client{Timeout: 30 * time.Second}
