export async function onRequestGet() {
  return new Response("ok");
}
