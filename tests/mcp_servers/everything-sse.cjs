'use strict';
// The reference "everything" server on the older HTTP+SSE transport (GET /sse, POSTs to
// /message?sessionId=…). Run as shipped it listens on every interface at $PORT (default 3001)
// and never says which port it got for PORT=0, so here its listener is moved to 127.0.0.1 on
// an ephemeral port and the stream's URL printed as the first line, like the other servers.
const http = require('node:http');
const { pathToFileURL } = require('node:url');

const listen = http.Server.prototype.listen;
http.Server.prototype.listen = function (...args) {
  this.once('listening', () => process.stdout.write(`http://127.0.0.1:${this.address().port}/sse\n`));
  return listen.call(this, 0, '127.0.0.1', args.find((a) => typeof a === 'function'));
};
// Resolved as CommonJS so that NODE_PATH applies; import() alone would ignore it.
import(pathToFileURL(require.resolve('@modelcontextprotocol/server-everything/dist/transports/sse.js')).href);
