'use strict';
// Stateless MCP server on the reference SDK: no sessions, replies as JSON.
const { listen, statelessHandler } = require('./common.cjs');

listen(statelessHandler);
