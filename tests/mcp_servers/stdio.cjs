'use strict';
// The test tools over stdio: each line read is kept raw before the SDK parses it, so echo_raw
// shows the bytes that arrived; `environment` shows what the server was started with.
const { PassThrough } = require('node:stream');
const readline = require('node:readline');
const { StdioServerTransport } = require('@modelcontextprotocol/sdk/server/stdio.js');
const { z } = require('zod');
const { makeServer, recordCall } = require('./common.cjs');

const server = makeServer();
server.registerTool('environment', {
  description: 'Answers the environment, arguments and folder the server runs with.',
  inputSchema: {},
}, async () => ({
  content: [{ type: 'text', text: JSON.stringify({ env: process.env, argv: process.argv.slice(2), cwd: process.cwd() }) }],
}));
// State that lives as long as this server process: a kept session meets the same count.
let calls = 0;
server.registerTool('count', {
  description: 'Answers how often it was called in this server process.',
  inputSchema: {},
}, async () => {
  calls += 1;
  return { content: [{ type: 'text', text: String(calls) }] };
});
server.registerTool('shout', {
  description: 'Writes to standard error, then answers.',
  inputSchema: { text: z.string() },
}, async ({ text }) => {
  process.stderr.write(`shouting ${text}\n`);
  return { content: [{ type: 'text', text: text.toUpperCase() }] };
});

const input = new PassThrough();
readline.createInterface({ input: process.stdin, crlfDelay: Infinity }).on('line', (line) => {
  try {
    const message = JSON.parse(line);
    if (message.method === 'tools/call') recordCall(undefined, message.id, line);
  } catch {
    // the SDK reports it
  }
  input.write(line + '\n');
}).on('close', () => input.end());

server.connect(new StdioServerTransport(input, process.stdout));
