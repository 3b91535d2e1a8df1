package relay

import (
	"context"
	"fmt"
	"net/http"
)

// streamFromNode copies the node's SSE events to the client and reports
// the outcome to the reputation store.
func streamFromNode(ctx context.Context, w http.ResponseWriter, link *Link, req *MessagesRequest) error {
	events, err := link.Send(ctx, req)
	if err != nil {
		return fmt.Errorf("send to node: %w", err)
	}
	w.Header().Set("Content-Type", "text/event-stream")
	flusher, _ := w.(http.Flusher)
	for ev := range events {
		if ev.Err != nil {
			link.reputation.Record(link.NodeID, false)
			return fmt.Errorf("stream: %w", ev.Err)
		}
		fmt.Fprintf(w, "event: %s\ndata: %s\n\n", ev.Type, ev.Data)
		if flusher != nil {
			flusher.Flush()
		}
	}
	link.reputation.Record(link.NodeID, true)
	return nil
}
