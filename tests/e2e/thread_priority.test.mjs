// Which of the node's threads yield when the processors are short: once the
// console is up, the engine thread (the main one) and the peer connections'
// threads run at nice 10, and every thread that serves the console stays at
// the normal priority. A thread started from the engine after it was
// lowered (and so inheriting its nice value) would show up here as one
// nice-10 thread too many.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import { makeWorkspace, startNode, loopbackAddress } from '../support/node.mjs';
import { h1, waitConsole, waitPortFree } from '../support/console.mjs';

const PEER_NICE = 10;

// tid -> nice value, for every thread of the process.
function niceValues(pid) {
  const out = new Map();
  for (const tid of fs.readdirSync(`/proc/${pid}/task`)) {
    const stat = fs.readFileSync(`/proc/${pid}/task/${tid}/stat`, 'utf8');
    // Fields after the command name, which may hold spaces: state is field 3, nice field 19.
    const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
    out.set(Number(tid), Number(fields[16]));
  }
  return out;
}

test('the engine and peer threads run lower than the console threads once the console is up', async () => {
  const ws = makeWorkspace({ web: { 'index.html': 'x' } });
  await waitPortFree();
  const node = await startNode({ cwd: ws.run });
  try {
    await waitConsole();
    await loopbackAddress(node);  // the peer side listens
    const pid = node.child.pid;
    const nice = niceValues(pid);
    assert.equal(nice.get(pid), PEER_NICE, `the engine (main) thread: ${JSON.stringify([...nice])}`);

    // One connection worker per processor, as the console has.
    const cpus = os.cpus().length;  // as std::thread::hardware_concurrency counts them
    const lowered = [...nice.values()].filter((n) => n === PEER_NICE).length;
    const normal = [...nice.values()].filter((n) => n === 0).length;
    assert.equal(lowered, 1 + cpus, `the engine thread and ${cpus} peer workers: ${JSON.stringify([...nice])}`);
    assert.ok(normal >= cpus, `the console's workers stay at nice 0: ${JSON.stringify([...nice])}`);
    assert.equal(lowered + normal, nice.size, `no thread at another priority: ${JSON.stringify([...nice])}`);

    assert.equal((await h1('/ping')).status, 200);
  } finally {
    await node.stop();
    fs.rmSync(ws.root, { recursive: true, force: true });
  }
});
