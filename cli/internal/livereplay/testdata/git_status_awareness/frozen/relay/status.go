package relay

import (
	"encoding/json"
	"net/http"
	"time"
)

// StatusResponse is what GET /status answers.
type StatusResponse struct {
	Nodes     int       `json:"nodes"`
	Models    []string  `json:"models"`
	StartedAt time.Time `json:"started_at"`
}

func (s *Server) handleStatus(w http.ResponseWriter, r *http.Request) {
	if r.Method == http.MethodOptions {
		w.Header().Set("Access-Control-Allow-Origin", "https://vornami.net")
		w.Header().Set("Access-Control-Allow-Methods", "GET, OPTIONS")
		w.WriteHeader(http.StatusNoContent)
		return
	}
	w.Header().Set("Access-Control-Allow-Origin", "https://vornami.net")
	w.Header().Set("Content-Type", "application/json")
	json.NewEncoder(w).Encode(StatusResponse{
		Nodes:     s.nodes.Count(),
		Models:    s.nodes.Models(),
		StartedAt: s.startedAt,
	})
}
