// Serverless function: the network's live status for the home page badge.
export async function onRequestGet({ env }) {
  const res = await fetch(`${env.RELAY_URL}/status`);
  if (!res.ok) return new Response(JSON.stringify({ nodes: 0, ok: false }), { status: 200 });
  const body = await res.json();
  return new Response(JSON.stringify({ nodes: body.nodes, models: body.models, ok: true }), {
    headers: { "Content-Type": "application/json", "Cache-Control": "max-age=30" },
  });
}
