package connect

import (
	"context"
	"fmt"
	"net"
	"net/http"
	"time"
)

// Proxy is the loopback server the coding agent talks to.
type Proxy struct {
	Port        int
	Passthrough *Passthrough
	server      *http.Server
}

// Start listens on 127.0.0.1 only; the agent and the proxy share a machine.
func (p *Proxy) Start(ctx context.Context) error {
	ln, err := net.Listen("tcp", fmt.Sprintf("127.0.0.1:%d", p.Port))
	if err != nil {
		return fmt.Errorf("listen: %w", err)
	}
	mux := http.NewServeMux()
	mux.HandleFunc("/v1/messages", p.handleMessages)
	p.server = &http.Server{Handler: mux, ReadHeaderTimeout: 10 * time.Second}
	go p.server.Serve(ln)
	return nil
}

func (p *Proxy) handleMessages(w http.ResponseWriter, r *http.Request) {
	req, err := decodeRequest(r)
	if err != nil {
		http.Error(w, err.Error(), http.StatusBadRequest)
		return
	}
	resp, err := p.Passthrough.forward(r.Context(), req)
	if err != nil {
		writeError(w, err)
		return
	}
	streamResponse(w, resp)
}

// Stop gives in-flight streams two seconds to finish.
func (p *Proxy) Stop() error {
	ctx, cancel := context.WithTimeout(context.Background(), 2*time.Second)
	defer cancel()
	return p.server.Shutdown(ctx)
}
