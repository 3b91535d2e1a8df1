// Serverless function: forwards the home page chat to the relay.
const SYSTEM_PROMPT = "You are a helpful assistant.";

export async function onRequestPost({ request, env }) {
  const { messages } = await request.json();
  const res = await fetch(`${env.RELAY_URL}/v1/chat`, {
    method: "POST",
    headers: { "Content-Type": "application/json", "X-Chat-Key": env.CHAT_KEY },
    body: JSON.stringify({ model: "qwen3:8b", max_tokens: 512, system: SYSTEM_PROMPT, messages }),
  });
  return new Response(await res.text(), { status: res.status, headers: { "Content-Type": "application/json" } });
}
