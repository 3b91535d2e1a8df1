package relay

import (
	"context"
	"fmt"
	"net/http"
)

// Dispatcher sends a routed request to its node and counts what is in
// flight per node; the router reads those counts as load.
type Dispatcher struct {
	router *Router
	links  *LinkTable
}

// handleMessages serves POST /v1/messages: rate limit, route, dispatch.
func (s *Server) handleMessages(w http.ResponseWriter, r *http.Request) {
	req, err := decodeMessages(r)
	if err != nil {
		http.Error(w, err.Error(), http.StatusBadRequest)
		return
	}
	if err := s.dispatcher.Dispatch(r.Context(), w, req); err != nil {
		writeRelayError(w, err)
	}
}

// Dispatch routes the request through the tiers and streams the answer.
func (d *Dispatcher) Dispatch(ctx context.Context, w http.ResponseWriter, req *MessagesRequest) error {
	node, err := d.router.Route(req.Model, req.Account)
	if err != nil {
		return fmt.Errorf("route %s: %w", req.Model, err)
	}
	link, ok := d.links.Get(node.ID)
	if !ok {
		return fmt.Errorf("node %s has no link", node.ID)
	}
	d.links.Inflight(node.ID, +1)
	defer d.links.Inflight(node.ID, -1)
	return streamFromNode(ctx, w, link, req)
}
