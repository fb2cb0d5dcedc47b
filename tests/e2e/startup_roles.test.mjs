// The real binary in both roles: its first start-up lines, and peer ids that
// are stable per machine and role and differ between the roles.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { makeWorkspace, startNode } from '../support/node.mjs';

const BANNER = '--- TAVRIN SOVEREIGN ENGINE v3.4 ---';
const PEER_LINE = /^🆔 Local PeerID: (12D3KooW[1-9A-HJ-NP-Za-km-z]+)$/;

async function firstLines(args) {
  const ws = makeWorkspace({ web: {} });
  const node = await startNode({ cwd: ws.run, args });
  try {
    assert.equal(node.exited, null, `node exited early: ${node.stderr.join('\n')}`);
    return { lines: [...node.stdout], ws };
  } finally {
    await node.stop();
  }
}

test('both roles print directory, banner and a peer id, and the ids are stable per role', async () => {
  const second = await firstLines(['anything']);
  const secondAgain = await firstLines(['']);  // an empty argument still counts
  const first = await firstLines([]);

  for (const { lines, ws } of [first, second]) {
    assert.equal(lines[0], `Current directory: "${ws.run}"`);
    assert.equal(lines[1], BANNER);
    assert.match(lines[2], PEER_LINE);
  }
  const id = ({ lines }) => lines[2].match(PEER_LINE)[1];
  assert.equal(id(second), id(secondAgain), 'same machine and role, same peer id');
  assert.notEqual(id(first), id(second), 'the two roles must not share a peer id');

  // The second instance never mentions the console.
  assert.ok(!second.lines.some((l) => l.includes('https://localhost:3000')));
  assert.ok(second.lines.includes('🚀 Engine optimized. P2P loop starting...'));
});

test('a working directory with quotes and backslashes is printed escaped', async () => {
  const ws = makeWorkspace({ web: {} });
  const fs = await import('node:fs');
  const path = await import('node:path');
  const odd = path.join(ws.root, 'we"ird\\dir');
  fs.mkdirSync(odd);
  const node = await startNode({ cwd: odd, args: ['x'] });
  try {
    assert.equal(node.stdout[0], `Current directory: "${odd.replaceAll('\\', '\\\\').replaceAll('"', '\\"')}"`);
  } finally {
    await node.stop();
  }
});
