package relay

import (
	"encoding/json"
	"net/http"
)

// handleChat is the old chat route: one request, one blocking answer, no
// session and no blackboard. Kept for the web chat until it moves to
// /v2/messages.
func (s *Server) handleChat(w http.ResponseWriter, r *http.Request) {
	if r.Header.Get("X-Chat-Key") != s.auth.ChatKey() {
		http.Error(w, "unauthorized", http.StatusUnauthorized)
		return
	}
	var req MessagesRequest
	if err := json.NewDecoder(r.Body).Decode(&req); err != nil {
		http.Error(w, "bad request", http.StatusBadRequest)
		return
	}
	if err := s.dispatcher.Dispatch(r.Context(), w, &req); err != nil {
		writeRelayError(w, err)
	}
}
