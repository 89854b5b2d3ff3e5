// The served API description read by three OpenAPI tools others wrote, each with its own
// recommended rules: usage: node lint_document.js <openapi.yaml>
//  1. Redocly CLI's linter ("recommended" rules);
//  2. Spectral ("spectral:oas" rules, linter_rules.yaml);
//  3. openapi-typescript, which generates the types of every schema and operation.
// Warnings are left to people; an error of any of them is printed, and the exit code is 1.
'use strict';
const { spawnSync } = require('child_process');
const fs = require('fs');
const os = require('os');
const path = require('path');

const bin = (name) => path.join(__dirname, 'node_modules', '.bin', name);
// Neither telemetry nor an update check leaves the machine.
const env = { ...process.env, REDOCLY_TELEMETRY: 'off', REDOCLY_SUPPRESS_UPDATE_NOTICE: 'true', NO_COLOR: '1' };

function run(name, args) {
  const r = spawnSync(bin(name), args, { env, encoding: 'utf8', maxBuffer: 64 << 20 });
  return { rc: r.error ? -1 : r.status, out: (r.stdout || '') + (r.stderr || '') + (r.error ? String(r.error) : '') };
}

function main() {
  const file = path.resolve(process.argv[2]);
  const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'lint-document-'));
  let failed = 0;
  try {
    const checks = [
      ['redocly', ['lint', file, '--extends=recommended', '--format=stylish', '--max-problems=10000']],
      ['spectral', ['lint', file, '--ruleset', path.join(__dirname, 'linter_rules.yaml'), '--fail-severity=error',
        '--display-only-failures', '--format=text']],
      ['openapi-typescript', [file, '--output', path.join(tmp, 'types.ts')]],
    ];
    for (const [name, args] of checks) {
      const r = run(name, args);
      if (r.rc !== 0) {
        console.error(`${name} (exit ${r.rc}):\n${r.out}`);
        ++failed;
      }
    }
  } finally {
    fs.rmSync(tmp, { recursive: true, force: true });
  }
  return failed ? 1 : 0;
}

process.exit(main());
