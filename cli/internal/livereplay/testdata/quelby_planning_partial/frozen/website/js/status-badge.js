// Shows "N nodes online" in the header.
(async function () {
  const el = document.getElementById("status-badge");
  if (!el) return;
  try {
    const res = await fetch("/api/status");
    const body = await res.json();
    el.textContent = body.ok ? `${body.nodes} nodes online` : "network status unknown";
  } catch {
    el.textContent = "network status unknown";
  }
})();
