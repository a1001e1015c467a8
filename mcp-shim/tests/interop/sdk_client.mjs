// Drives korvel-mcp with the official MCP TypeScript SDK's client over its stdio transport:
// initialize, list the tools, call one, and print what the SDK saw as one JSON line.
// Usage: node sdk_client.mjs <korvel-mcp path>; KORVEL_HOST_URL and KORVEL_SECRET_FILE are passed on.
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport, getDefaultEnvironment } from "@modelcontextprotocol/sdk/client/stdio.js";

const transport = new StdioClientTransport({
  command: process.argv[2],
  args: [],
  env: {
    ...getDefaultEnvironment(),
    KORVEL_HOST_URL: process.env.KORVEL_HOST_URL,
    KORVEL_SECRET_FILE: process.env.KORVEL_SECRET_FILE,
  },
  stderr: "inherit",
});
const client = new Client({ name: "korvel-interop", version: "1.0.0" });
await client.connect(transport);
const server = client.getServerVersion();
const listed = await client.listTools();
const call = await client.callTool({ name: "echo", arguments: { text: "hi", n: 1e3 } });
const failed = await client.callTool({ name: "missing", arguments: {} });
await client.ping();
await client.close();
console.log(JSON.stringify({ server, tools: listed.tools, call, failed }));
