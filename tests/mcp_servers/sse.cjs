'use strict';
// The test tools over the older HTTP+SSE transport (2024-11-05): GET /sse opens a session's
// event stream, whose first event names /messages?sessionId=… for the client's POSTs.
// Adds `wait`, which records whether notifications/cancelled stopped it.
const { SSEServerTransport } = require('@modelcontextprotocol/sdk/server/sse.js');
const { z } = require('zod');
const { cancellableWait, listen, makeServer, sendError } = require('./common.cjs');

const transports = new Map();

function addWait(server) {
  server.registerTool('wait', {
    description: 'Waits, then answers; records whether the call was cancelled first.',
    inputSchema: { ms: z.number().int().min(0).optional().describe('How long to wait (default 60000).') },
  }, async ({ ms = 60000 }, extra) => {
    const cancelled = await cancellableWait('wait', ms, extra.signal, { id: extra.requestId, session: extra.sessionId });
    return { content: [{ type: 'text', text: cancelled ? 'cancelled' : `waited ${ms} ms` }] };
  });
}

listen(async (req, res, body) => {
  const url = new URL(req.url, 'http://x');
  if (url.pathname === '/sse') {
    if (req.method !== 'GET') {
      sendError(res, 405, 'Method not allowed.', { Allow: 'GET' });
      return;
    }
    const transport = new SSEServerTransport('/messages', res);
    transports.set(transport.sessionId, transport);
    res.on('close', () => transports.delete(transport.sessionId));
    const server = makeServer();
    addWait(server);
    await server.connect(transport);
    return;
  }
  if (req.method !== 'POST') {
    sendError(res, 405, 'Method not allowed.', { Allow: 'POST' });
    return;
  }
  const transport = transports.get(url.searchParams.get('sessionId'));
  if (!transport) {
    sendError(res, 404, 'Session not found');
    return;
  }
  await transport.handlePostMessage(req, res, body);
}, { endpoint: '/sse', serves: (path) => path === '/sse' || path === '/messages' });
