'use strict';
// Stateful MCP server on the reference SDK: sessions, replies as event streams.
const { listen, statefulHandler } = require('./common.cjs');

listen(statefulHandler());
