'use strict';
// The stateful server behind a bearer token: node protected.cjs TOKEN
const { listen, statefulHandler, sendError } = require('./common.cjs');

const token = process.argv[2];
if (!token) {
  process.stderr.write('usage: node protected.cjs TOKEN\n');
  process.exit(2);
}
const inner = statefulHandler();
listen(async (req, res, body) => {
  if (req.headers.authorization !== `Bearer ${token}`) {
    sendError(res, 401, 'Unauthorized: missing or wrong bearer token',
              { 'WWW-Authenticate': 'Bearer error="invalid_token"' });
    return;
  }
  await inner(req, res, body);
});
