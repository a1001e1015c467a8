// An MCP server on the official TypeScript SDK that forwards tools/list and tools/call to the
// session's loopback tool API by fetch, as a Node.js user would write it: the reference that the
// sidecar benchmark runs beside korvel-mcp. Reads KORVEL_HOST_URL and KORVEL_SECRET_FILE.
// Usage: node sdk_forward_server.mjs (from a folder whose node_modules holds @modelcontextprotocol/sdk).
import { readFileSync } from "node:fs";
import { randomUUID } from "node:crypto";
import { Server } from "@modelcontextprotocol/sdk/server/index.js";
import { StdioServerTransport } from "@modelcontextprotocol/sdk/server/stdio.js";
import { CallToolRequestSchema, ListToolsRequestSchema } from "@modelcontextprotocol/sdk/types.js";

const base = process.env.KORVEL_HOST_URL.replace(/\/+$/, "");
const secret = readFileSync(process.env.KORVEL_SECRET_FILE, "utf8").trim();
const headers = { "Content-Type": "application/json", "X-Korvel-Session": secret };

const server = new Server({ name: "reference", version: "1.0.0" }, { capabilities: { tools: {} } });

server.setRequestHandler(ListToolsRequestSchema, async () => {
  const res = await fetch(`${base}/v1/tools`, { headers });
  const body = await res.json();
  const tools = Array.isArray(body) ? body : body.tools;
  return {
    tools: tools.map((t) => ({ name: t.name, description: t.description, inputSchema: t.input_schema })),
  };
});

server.setRequestHandler(CallToolRequestSchema, async (request) => {
  const call = {
    arguments: request.params.arguments ?? {},
    call_id: "c-" + randomUUID().replaceAll("-", ""),
    name: request.params.name,
  };
  const res = await fetch(`${base}/v1/tool-calls`, { method: "POST", headers, body: JSON.stringify(call) });
  const body = await res.json();
  if (res.status !== 200) {
    return { content: [{ type: "text", text: JSON.stringify(body) }], isError: true };
  }
  return { content: [{ type: "text", text: JSON.stringify(body.result) }], isError: body.is_error };
});

await server.connect(new StdioServerTransport());
