package relay

import (
	"net/http"
	"time"
)

// Server wires the relay's routes.
type Server struct {
	mux        *http.ServeMux
	dispatcher *Dispatcher
	blackboard *BlackboardHandler
	sessions   *sessionTable
	nodes      *NodeRegistry
	links      *LinkTable
	auth       *Auth
	ledger     *Ledger
	limiter    *RateLimiter
	startedAt  time.Time
}

func (s *Server) routes() {
	s.mux.Handle("/v1/messages", s.limiter.Middleware(http.HandlerFunc(s.handleMessages)))
	// The blackboard road: the request lives on a shared board through the
	// posted, claimed, streaming, settling and closed stages.
	s.mux.Handle("/v2/messages", s.limiter.Middleware(s.blackboard))
	s.mux.HandleFunc("/v1/chat", s.handleChat)
	s.mux.HandleFunc("/status", s.handleStatus)
	s.mux.HandleFunc("/cancel", s.handleCancel)
	s.mux.HandleFunc("/node/ws", s.handleNodeWS)
}
