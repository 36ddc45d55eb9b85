// claude's stream-json output, one line at a time, as something a person can read. Shared by the QA log and
// the interview's conversation.

function firstText(value) {
  if (typeof value === "string") return value;
  if (Array.isArray(value)) return value.map(firstText).filter(Boolean).join("\n");
  if (value && typeof value === "object") return firstText(value.text ?? value.content ?? "");
  return "";
}

function firstLine(text, max = 200) {
  const line = text.split("\n").find((l) => l.trim()) ?? "";
  return line.length > max ? `${line.slice(0, max)}…` : line;
}

// What a tool was asked to do, in a few words: its name and its first short text argument.
function toolUse(part) {
  const input = part.input && typeof part.input === "object" ? part.input : {};
  const arg = Object.values(input).find((v) => typeof v === "string" && v.length > 0);
  return arg ? `${part.name}: ${firstLine(arg, 160)}` : `${part.name ?? "tool"}`;
}

// {who: "claude" | "tool" | "note", text}, or null for lines that say nothing to a person (the session's own
// set-up records).
export function readLine(payload) {
  if (payload.stream === "stderr") return { who: "note", text: payload.text };
  // Only a record can say more than its text; a failed parse throws, and a flood of such lines made the page
  // spend its time on exceptions.
  if (!/^\s*\{/.test(payload.text)) return { who: "note", text: payload.text };
  let event;
  try {
    event = JSON.parse(payload.text);
  } catch {
    return { who: "note", text: payload.text };
  }
  if (!event || typeof event !== "object") return { who: "note", text: payload.text };
  if (event.type === "assistant") {
    const content = event.message?.content;
    if (Array.isArray(content)) {
      const text = content.filter((c) => c?.type === "text").map((c) => c.text).join("\n");
      if (text) return { who: "claude", text };
      const tools = content.filter((c) => c?.type === "tool_use").map(toolUse);
      if (tools.length) return { who: "tool", text: tools.join("\n") };
    }
    if (typeof event.text === "string") return { who: "claude", text: event.text };
    return { who: "claude", text: JSON.stringify(event.quote ?? event.message ?? event) };
  }
  if (event.type === "user") {
    const results = Array.isArray(event.message?.content) ? event.message.content.filter((c) => c?.type === "tool_result") : [];
    if (results.length) return { who: "tool", text: results.map((r) => `→ ${firstLine(firstText(r.content)) || "(no output)"}`).join("\n") };
    return null;
  }
  if (event.type === "result") {
    const how = event.subtype ? ` (${event.subtype})` : "";
    return { who: "note", text: `Turn ended${how}.` };
  }
  if (event.type === "system") return null;
  return { who: "note", text: payload.text };
}
