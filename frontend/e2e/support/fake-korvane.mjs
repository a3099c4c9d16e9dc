#!/usr/bin/env node
// Stands in for korvane where the tests check the harness itself: answers /api/healthz on
// --port and ends as FAKE_KORVANE_ENDING says, so each way korvane can go wrong is seen.
//   clean: status 0 on SIGTERM         status: status 1 on SIGTERM
//   signal: dies of the SIGTERM itself  deaf: ignores SIGTERM
//   GET /exit: ends at once with status 3, before anyone stops it
// FAKE_KORVANE_STDERR, when set, is printed on standard error once listening.
import http from 'node:http';

const port = Number(process.argv[process.argv.indexOf('--port') + 1]);
const ending = process.env.FAKE_KORVANE_ENDING ?? 'clean';
const server = http.createServer((req, res) => {
  res.end('{"ok":true}');
  if (req.url === '/exit') setImmediate(() => process.exit(3));
});
server.listen(port, '127.0.0.1', () => {
  if (process.env.FAKE_KORVANE_STDERR) process.stderr.write(process.env.FAKE_KORVANE_STDERR);
});
process.on('SIGTERM', () => {
  if (ending === 'deaf') return;
  if (ending === 'signal') {
    process.removeAllListeners('SIGTERM');
    process.kill(process.pid, 'SIGTERM');
  }
  else process.exit(ending === 'status' ? 1 : 0);
});
