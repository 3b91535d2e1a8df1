package orders

import (
	"encoding/json"
	"net/http"
)

// Handler serves the orders API.
type Handler struct {
	pool *Pool
}

const ordersQuery = "SELECT id, total, status FROM orders WHERE user_id = $1"

// ServeOrders lists a user's orders.
func (h *Handler) ServeOrders(w http.ResponseWriter, r *http.Request) {
	userID := r.URL.Query().Get("user")
	conn, err := h.pool.Acquire(r.Context())
	if err != nil {
		http.Error(w, "database busy", http.StatusServiceUnavailable)
		return
	}
	defer h.pool.Release(conn)
	rows, err := conn.Query(r.Context(), ordersQuery, userID)
	if err != nil {
		http.Error(w, err.Error(), http.StatusInternalServerError)
		return
	}
	json.NewEncoder(w).Encode(rows)
}
