'use strict';
// Shared parts of the MCP test servers built on the reference SDK: the tools, a log of the
// raw requests, and the listener that prints the endpoint URL as one line.
const http = require('node:http');
const { randomUUID } = require('node:crypto');
const { McpServer } = require('@modelcontextprotocol/sdk/server/mcp.js');
const { StreamableHTTPServerTransport } = require('@modelcontextprotocol/sdk/server/streamableHttp.js');
const { isInitializeRequest } = require('@modelcontextprotocol/sdk/types.js');
const { z } = require('zod');

const requests = [];
// Raw text of each tools/call body, by session and JSON-RPC id, for echo_raw to answer.
const callBodies = new Map();
const callKey = (sessionId, id) => `${sessionId ?? ''}|${JSON.stringify(id)}`;

function makeServer() {
  const server = new McpServer(
    { name: 'nimbrel-test-server', version: '1.0.0' },
    { capabilities: { logging: {} } });
  server.registerTool('echo_raw', {
    description: 'Answers the raw text of the HTTP request body that carried this call.',
    inputSchema: {
      price: z.number().optional().describe('Any number; compare the text that arrives.'),
      count: z.number().optional().describe('Any integer, however long.'),
      note: z.string().optional(),
    },
  }, async (_args, extra) => ({
    content: [{ type: 'text', text: callBodies.get(callKey(extra.sessionId, extra.requestId)) ?? '' }],
  }));
  server.registerTool('add', {
    description: 'Adds two numbers.',
    inputSchema: { a: z.number().describe('First addend.'), b: z.number().describe('Second addend.') },
  }, async ({ a, b }) => ({ content: [{ type: 'text', text: String(a + b) }] }));
  server.registerTool('fail', {
    description: 'Always answers a tool error.',
    inputSchema: { reason: z.string().optional() },
  }, async ({ reason }) => ({
    isError: true,
    content: [{ type: 'text', text: `failed on purpose: ${reason ?? 'no reason'}` }],
  }));
  server.registerTool('slow', {
    description: 'Reports progress and log messages before it answers.',
    inputSchema: { steps: z.number().int().optional() },
  }, async ({ steps }, extra) => {
    const total = steps ?? 3;
    const token = extra._meta?.progressToken;
    for (let i = 1; i <= total; i++) {
      if (token !== undefined) {
        await extra.sendNotification({
          method: 'notifications/progress', params: { progressToken: token, progress: i, total } });
      }
      await extra.sendNotification({
        method: 'notifications/message', params: { level: 'info', data: `step ${i}` } });
    }
    return { content: [{ type: 'text', text: `done after ${total} steps` }] };
  });
  return server;
}

function readBody(req) {
  return new Promise((resolve, reject) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => resolve(Buffer.concat(chunks).toString('utf8')));
    req.on('error', reject);
  });
}

function sendError(res, status, message, headers = {}) {
  res.writeHead(status, { 'Content-Type': 'application/json', ...headers });
  res.end(JSON.stringify({ jsonrpc: '2.0', error: { code: -32000, message }, id: null }));
}

// Serves `handler(req, res, parsedBody)` on /mcp and the request log on /_requests.
function listen(handler) {
  const httpServer = http.createServer(async (req, res) => {
    try {
      if (req.method === 'GET' && req.url === '/_requests') {
        res.writeHead(200, { 'Content-Type': 'application/json' });
        res.end(JSON.stringify(requests));
        return;
      }
      const raw = await readBody(req);
      const headers = { ...req.headers };
      delete headers.authorization;  // never kept, so a test can print the log safely
      requests.push({ method: req.method, url: req.url, headers, body: raw,
                      has_authorization: req.headers.authorization !== undefined });
      if (new URL(req.url, 'http://localhost').pathname !== '/mcp') {
        sendError(res, 404, 'Not found');
        return;
      }
      let body;
      if (raw.length > 0) {
        try {
          body = JSON.parse(raw);
        } catch {
          sendError(res, 400, 'Parse error');
          return;
        }
        if (body && body.method === 'tools/call') {
          callBodies.set(callKey(req.headers['mcp-session-id'], body.id), raw);
        }
      }
      await handler(req, res, body);
    } catch (err) {
      if (!res.headersSent) sendError(res, 500, `Internal error: ${err.message}`);
      else res.end();
    }
  });
  httpServer.listen(0, '127.0.0.1', () => {
    process.stdout.write(`http://127.0.0.1:${httpServer.address().port}/mcp\n`);
  });
  const stop = () => httpServer.close(() => process.exit(0)) && httpServer.closeAllConnections();
  process.on('SIGTERM', stop);
  process.on('SIGINT', stop);
}

// One transport per session, as the SDK's own examples keep them.
function statefulHandler() {
  const transports = new Map();
  return async (req, res, body) => {
    const sessionId = req.headers['mcp-session-id'];
    let transport = sessionId ? transports.get(sessionId) : undefined;
    if (!transport) {
      if (sessionId || req.method !== 'POST' || !isInitializeRequest(body)) {
        sendError(res, 400, 'Bad Request: No valid session ID provided');
        return;
      }
      transport = new StreamableHTTPServerTransport({
        sessionIdGenerator: () => randomUUID(),
        onsessioninitialized: (id) => transports.set(id, transport),
      });
      transport.onclose = () => transports.delete(transport.sessionId);
      await makeServer().connect(transport);
    }
    await transport.handleRequest(req, res, body);
  };
}

// A fresh server and transport for every request, answering JSON.
async function statelessHandler(req, res, body) {
  if (req.method !== 'POST') {
    sendError(res, 405, 'Method not allowed.', { Allow: 'POST' });
    return;
  }
  const server = makeServer();
  const transport = new StreamableHTTPServerTransport({
    sessionIdGenerator: undefined, enableJsonResponse: true });
  res.on('close', () => {
    transport.close();
    server.close();
  });
  await server.connect(transport);
  await transport.handleRequest(req, res, body);
}

// Keeps the raw text of a tools/call for echo_raw (stdio has no session id).
function recordCall(sessionId, id, raw) {
  callBodies.set(callKey(sessionId, id), raw);
}

module.exports = { listen, statefulHandler, statelessHandler, sendError, makeServer, recordCall };
