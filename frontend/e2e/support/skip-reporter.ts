// Writes the browser cases that did not run, one "file > case<TAB>why" a line, to
// test-output/e2e-skipped.tsv (empty when all ran), so the full test run can name them
// in its last lines instead of counting them as passed.

import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import type { Reporter, TestModule } from 'vitest/node';

const ROOT = fileURLToPath(new URL('../..', import.meta.url));
export const SKIPPED_FILE = path.join(ROOT, 'test-output', 'e2e-skipped.tsv');

const oneLine = (s: string) => s.replace(/\s+/g, ' ').trim();

export default class SkipReporter implements Reporter {
  onTestRunEnd(modules: ReadonlyArray<TestModule>) {
    const lines: string[] = [];
    for (const m of modules) {
      for (const test of m.children.allTests('skipped')) {
        const result = test.result();
        const why = (result.state === 'skipped' && result.note) || `skipped (${test.options.mode})`;
        lines.push(`${oneLine(path.relative(ROOT, m.moduleId) + ' > ' + test.fullName)}\t${oneLine(why)}\n`);
      }
    }
    fs.mkdirSync(path.dirname(SKIPPED_FILE), { recursive: true });
    fs.writeFileSync(SKIPPED_FILE, lines.join(''));
  }
}
