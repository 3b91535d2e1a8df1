package relay

// metricsPrefix names the relay's metrics.
const metricsPrefix = "vornami_relay_"
