'use strict';
// MCP server on the v2 SDK, which speaks the 2026-07-28 revision (a `_meta` envelope on every
// request, no initialize) and, unless told `--legacy reject`, the 2025 revisions too.
//   node modern.cjs [--stdio] [--legacy serve|reject]
// Over HTTP it prints its URL and keeps /_requests and /_events like the other servers; over
// stdio the events go to the file named by $MCP_EVENT_LOG.
const { McpServer, createMcpHandler, inputRequired, inputResponse } = require('@modelcontextprotocol/server');
const { z } = require('zod');
const { cancellableWait, listen } = require('./common.cjs');

const argv = process.argv.slice(2);
const stdio = argv.includes('--stdio');
const legacy = argv.includes('--legacy') ? argv[argv.indexOf('--legacy') + 1] : 'serve';
if (!['serve', 'reject'].includes(legacy)) {
  process.stderr.write('usage: node modern.cjs [--stdio] [--legacy serve|reject]\n');
  process.exit(2);
}

const answerSchema = {
  type: 'object',
  properties: { answer: { type: 'string', description: 'Your answer.', default: 'yes' } },
};

function describe(response) {
  return response.content === undefined ? response.action
                                        : `${response.action} ${JSON.stringify(response.content)}`;
}

// One instance per request (HTTP) or per connection (stdio), of the era it will serve.
function makeServer({ era }) {
  const server = new McpServer({ name: 'nimbrel-test-modern', version: '2.0.0' });
  server.registerTool('greet', {
    description: 'Greets someone.',
    inputSchema: z.object({ name: z.string().describe('Who to greet.') }),
  }, async ({ name }) => ({ content: [{ type: 'text', text: `Hello, ${name}!` }] }));

  // stdio has no request log, so this shows what the client put in the envelope.
  server.registerTool('envelope', {
    description: 'Answers the envelope keys of this request\'s _meta (none in the 2025 era).',
    inputSchema: z.object({}),
  }, async (_args, ctx) => ({ content: [{ type: 'text', text: JSON.stringify(ctx.mcpReq.envelope ?? {}) }] }));

  server.registerTool('slow', {
    description: 'Waits, then answers; records whether the call was cancelled first.',
    inputSchema: z.object({ ms: z.number().int().min(0).optional().describe('How long to wait (default 60000).') }),
  }, async ({ ms }, ctx) => {
    const wait = ms ?? 60000;
    const cancelled = await cancellableWait('slow', wait, ctx.mcpReq.signal, { era, id: ctx.mcpReq.id });
    return { content: [{ type: 'text', text: cancelled ? 'cancelled' : `waited ${wait} ms` }] };
  });

  // Asks `times` rounds, then tells what came back last. The 2026-07-28 era asks with an
  // input_required result (the round travels in requestState); the 2025 era with an
  // elicitation/create request, which only a client that declared elicitation may get.
  server.registerTool('confirm', {
    description: 'Asks the user to confirm, `times` rounds in a row, and reports the last answer.',
    inputSchema: z.object({ times: z.number().int().min(1).optional().describe('Rounds to ask (default 1).') }),
  }, async ({ times = 1 }, ctx) => {
    const ask = (round) => ({ mode: 'form', message: `Proceed? (round ${round} of ${times})`, requestedSchema: answerSchema });
    if (era === 'modern') {
      const done = Number(ctx.mcpReq.requestState() ?? 0);
      const response = inputResponse(ctx.mcpReq.inputResponses, 'confirm');
      const answered = response.kind === 'elicit' ? done + 1 : done;
      if (answered < times) {
        return inputRequired({
          inputRequests: { confirm: inputRequired.elicit(ask(answered + 1)) },
          requestState: String(answered),
        });
      }
      return { content: [{ type: 'text', text: `${describe(response)} in round ${answered}` }] };
    }
    if (!server.server.getClientCapabilities()?.elicitation) {
      // Also where 2025 traffic is served statelessly (HTTP): no instance saw an initialize.
      return { isError: true, content: [{ type: 'text', text: 'cannot ask: no elicitation capability declared on this connection' }] };
    }
    let response;
    for (let round = 1; round <= times; round++) response = await ctx.mcpReq.elicitInput(ask(round));
    return { content: [{ type: 'text', text: `${describe(response)} in round ${times}` }] };
  });
  return server;
}

if (stdio) {
  const { serveStdio } = require('@modelcontextprotocol/server/stdio');
  serveStdio(makeServer, { legacy });
} else {
  const { toNodeHandler } = require('@modelcontextprotocol/node');
  const handler = toNodeHandler(createMcpHandler(makeServer, { legacy: legacy === 'serve' ? 'stateless' : 'reject' }));
  listen((req, res, body) => handler(req, res, body));
}
