'use strict';
// MCP server on the reference SDK's older HTTP+SSE transport: GET /mcp opens the event stream,
// whose endpoint event names /mcp?sessionId=..., where each message is posted.
const { SSEServerTransport } = require('@modelcontextprotocol/sdk/server/sse.js');
const { listen, makeServer, sendError } = require('./common.cjs');

const transports = new Map();

listen(async (req, res, body) => {
  if (req.method === 'GET') {
    const transport = new SSEServerTransport('/mcp', res);
    transports.set(transport.sessionId, transport);
    res.on('close', () => transports.delete(transport.sessionId));
    await makeServer().connect(transport);
    return;
  }
  const sessionId = new URL(req.url, 'http://localhost').searchParams.get('sessionId');
  const transport = transports.get(sessionId);
  if (req.method !== 'POST' || !transport) {
    sendError(res, 400, 'Bad Request: no such session');
    return;
  }
  await transport.handlePostMessage(req, res, body);
});
