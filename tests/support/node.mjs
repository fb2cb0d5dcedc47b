// Starts the real tavrin_core binary for end-to-end tests.
//
// The node runs in a fresh temporary folder laid out as a user would have
// it: <tmp>/run is the working directory (with downloads/ unless told not
// to), <tmp>/web the console's files.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';

export const BINARY = process.env.TAVRIN_BINARY ??
  path.resolve(path.dirname(new URL(import.meta.url).pathname), '../../build/test/tavrin_core');
// The same node with the console's time limits cut to a second or two and
// its memory budgets to a few MiB (tests/e2e/tools/tavrin_core_short_limits.cpp).
export const SHORT_LIMITS_BINARY = path.join(process.env.TAVRIN_TOOLS ??
  path.resolve(path.dirname(new URL(import.meta.url).pathname), '../../build/test/tests'), 'tavrin_core_short_limits');

// Makes the folder pair; `web` maps relative paths to file contents.
export function makeWorkspace({ web = {}, downloads = true } = {}) {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), 'tavrin-'));
  const run = path.join(root, 'run');
  fs.mkdirSync(run);
  if (downloads) fs.mkdirSync(path.join(run, 'downloads'));
  if (web !== null) {
    fs.mkdirSync(path.join(root, 'web'));
    for (const [rel, content] of Object.entries(web)) {
      const file = path.join(root, 'web', rel);
      fs.mkdirSync(path.dirname(file), { recursive: true });
      fs.writeFileSync(file, content);
    }
  }
  return { root, run, web: path.join(root, 'web') };
}

// Spawns the binary; resolves once `untilLine` (a predicate) has matched a
// stdout line. Collects stdout and stderr lines for assertions. With
// `output` (a file descriptor), both streams go there instead and nothing
// is read or waited for: the caller reads it, or leaves it unread.
export async function startNode({ cwd, args = [], binary = BINARY, untilLine = (l) => l.startsWith('🚀 Engine optimized'), timeoutMs = 20000, output } = {}) {
  const child = spawn(binary, args, { cwd, stdio: ['ignore', output ?? 'pipe', output ?? 'pipe'] });
  const node = { child, stdout: [], stderr: [], exited: null };
  const waiters = [];
  const notify = () => { for (const w of [...waiters]) w(); };
  if (output === undefined) {
    readline.createInterface({ input: child.stdout }).on('line', (l) => { node.stdout.push(l); notify(); });
    readline.createInterface({ input: child.stderr }).on('line', (l) => { node.stderr.push(l); notify(); });
  }
  child.on('exit', (code, signal) => { node.exited = { code, signal }; notify(); });

  // Waits until pred(node) holds, or fails after timeoutMs.
  node.waitFor = (pred, ms = timeoutMs, what = 'condition') => new Promise((resolve, reject) => {
    const check = () => {
      if (pred(node)) { cleanup(); resolve(); return true; }
      return false;
    };
    const timer = setTimeout(() => { cleanup(); reject(new Error(`timed out waiting for ${what}; stdout=${JSON.stringify(node.stdout)} stderr=${JSON.stringify(node.stderr)}`)); }, ms);
    const cleanup = () => { clearTimeout(timer); const i = waiters.indexOf(check); if (i >= 0) waiters.splice(i, 1); };
    if (!check()) waiters.push(check);
  });
  node.stop = async () => {
    if (node.exited) return;
    child.kill('SIGKILL');
    await node.waitFor((n) => n.exited !== null, 5000, 'exit');
  };
  if (output === undefined) await node.waitFor((n) => n.stdout.some(untilLine) || n.exited !== null, timeoutMs, 'start-up');
  return node;
}

// The node's own peer-to-peer address on loopback, /ip4/127.0.0.1/tcp/<port>/p2p/<id>,
// once it has printed its id and listen lines.
export async function loopbackAddress(node, timeoutMs = 20000) {
  const addrLine = /^📍 Node is sovereign at: \/ip4\/127\.0\.0\.1\/tcp\/(\d+)$/;
  const idLine = /^🆔 Local PeerID: (\S+)$/;
  await node.waitFor((n) => n.stdout.some((l) => addrLine.test(l)), timeoutMs, 'a loopback address line');
  const port = node.stdout.map((l) => l.match(addrLine)).find(Boolean)[1];
  const id = node.stdout.map((l) => l.match(idLine)).find(Boolean)[1];
  return { id, address: `/ip4/127.0.0.1/tcp/${port}/p2p/${id}` };
}
