package relay

import (
	"net/http"

	"github.com/coder/websocket"
)

// handleNodeWS accepts a node's WebSocket link and runs its state machine:
// hello -> active, three failed streams -> cooldown, close -> gone.
func (s *Server) handleNodeWS(w http.ResponseWriter, r *http.Request) {
	token := r.Header.Get("Authorization")
	node, err := s.auth.NodeFromBearer(token)
	if err != nil {
		http.Error(w, "unauthorized", http.StatusUnauthorized)
		return
	}
	conn, err := websocket.Accept(w, r, nil)
	if err != nil {
		return
	}
	link := s.links.Add(node, conn)
	defer s.links.Remove(node)
	link.run(r.Context())
}
