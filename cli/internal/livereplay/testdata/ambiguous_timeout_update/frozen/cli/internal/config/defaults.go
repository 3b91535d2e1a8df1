package config

// Defaults of the configuration file.
var Defaults = map[string]any{
	"request_timeout_seconds": 30,
	"ollama_url":              "http://127.0.0.1:11434",
	"proxy_port":              3456,
}
