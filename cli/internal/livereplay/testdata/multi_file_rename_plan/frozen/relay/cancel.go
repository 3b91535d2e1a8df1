package relay

import "net/http"

// handleCancel stops a request in flight: the node is told to stop and the
// session is settled for the tokens streamed so far.
func (s *Server) handleCancel(w http.ResponseWriter, r *http.Request) {
	id := r.URL.Query().Get("id")
	sess, ok := s.sessions.get(id)
	if !ok {
		http.Error(w, "unknown request", http.StatusNotFound)
		return
	}
	cancelSession(sess)
	w.WriteHeader(http.StatusNoContent)
}

func cancelSession(sess *Session) {
	if sess.cancel != nil {
		sess.cancel()
	}
}
