import fs from 'node:fs';
import path from 'node:path';
import { execFileSync } from 'node:child_process';
import { fileURLToPath } from 'node:url';
import { CHROMIUM } from './support/browser.mjs';

const ROOT = fileURLToPath(new URL('..', import.meta.url));

// The end-to-end run must not pass by skipping: every missing piece stops it with a reason.
export default function setup() {
  const problems: string[] = [];
  const bin = process.env.KORVANE_BIN;
  if (!bin) problems.push('KORVANE_BIN is not set; point it at the korvane executable (e.g. build/korvane)');
  else if (!fs.existsSync(bin)) problems.push(`KORVANE_BIN names no file: ${bin}`);
  const index = path.join(ROOT, 'dist', 'index.html');
  if (!fs.existsSync(index)) problems.push(`the client is not built (${index} missing); run npm run build`);
  if (!fs.existsSync(CHROMIUM)) problems.push(`no Chromium at ${CHROMIUM}; install Debian's chromium package`);
  try {
    execFileSync('socat', ['-V'], { stdio: 'ignore' });
  } catch {
    problems.push('socat is not installed; install Debian\'s socat package');
  }
  if (problems.length) throw new Error('end-to-end tests cannot run:\n  - ' + problems.join('\n  - '));
  fs.mkdirSync(path.join(ROOT, 'test-output'), { recursive: true });
}
