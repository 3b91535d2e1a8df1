// Serverless function behind the web chat at chat.vornami.net. It forwards
// the visitor's messages to the relay and returns the whole answer.

interface Env {
  RELAY_URL: string;
  CHAT_KEY: string;
}

interface ChatMessage {
  role: "user" | "assistant";
  content: string;
}

export async function onRequestPost(context: { request: Request; env: Env }): Promise<Response> {
  const { messages } = (await context.request.json()) as { messages: ChatMessage[] };
  if (!Array.isArray(messages) || messages.length === 0) {
    return new Response("messages required", { status: 400 });
  }
  // Still the legacy route: a single blocking call with the shared chat key.
  const res = await fetch(`${context.env.RELAY_URL}/v1/chat`, {
    method: "POST",
    headers: { "Content-Type": "application/json", "X-Chat-Key": context.env.CHAT_KEY },
    body: JSON.stringify({ model: "qwen3:8b", max_tokens: 1024, messages }),
  });
  if (!res.ok) {
    return new Response("relay error", { status: 502 });
  }
  const body = await res.text();
  return new Response(body, { headers: { "Content-Type": "application/json" } });
}
