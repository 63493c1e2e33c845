'use strict';
// Stateful MCP server on the reference SDK: sessions, replies as event streams. With --growing,
// its tool `grow` adds a tool `grown` to the session, which the SDK announces with
// notifications/tools/list_changed on the session's GET stream.
const { z } = require('zod');
const { listen, statefulHandler } = require('./common.cjs');

const growing = process.argv.includes('--growing');
const setup = (server) => {
  if (!growing) return;
  server.registerTool('grow', {
    description: 'Adds another tool to this session.',
    inputSchema: {},
  }, async () => {
    server.registerTool('grown', { description: 'Added by grow.', inputSchema: { n: z.number().optional() } },
      async () => ({ content: [{ type: 'text', text: 'grown' }] }));
    return { content: [{ type: 'text', text: 'grew' }] };
  });
};

listen(statefulHandler({ setup }));
