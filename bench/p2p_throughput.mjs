#!/usr/bin/env node
// Bulk throughput of one Noise + Yamux stream on loopback: two of our
// p2p_testpeer processes against two js-libp2p nodes (tests/interop/js_peer.mjs),
// in alternating runs of the same run, so the machine's noise hits both.
// Each pair pushes SIZE bytes over /tavrin-test/sink/1.0.0 and pulls SIZE
// bytes over /tavrin-test/source/1.0.0 on one connection; the rates are what
// the dialer measures from opening the stream to the listener's final answer.
//
//   node bench/p2p_throughput.mjs [--ours <p2p_testpeer>] [--size MiB] [--runs N]
//
// --ours defaults to $TAVRIN_TOOLS/p2p_testpeer, else the Release build in
// build/interop-release. Prints per-run MB/s (10^6 bytes per second), the
// medians and the ratio ours/js.
import { existsSync } from 'node:fs'
import { dirname, join } from 'node:path'
import { fileURLToPath } from 'node:url'

import { Child, run } from '../tests/interop/harness.mjs'

const root = join(dirname(fileURLToPath(import.meta.url)), '..')
const jsPeer = join(root, 'tests', 'interop', 'js_peer.mjs')

function parseArgs (argv) {
  const opts = { sizeMiB: 256, runs: 5, ours: null }
  for (let i = 0; i < argv.length; i += 2) {
    const [flag, value] = [argv[i], argv[i + 1]]
    if (value == null) throw new Error(`missing value after ${flag}`)
    if (flag === '--ours') opts.ours = value
    else if (flag === '--size') opts.sizeMiB = Number(value)
    else if (flag === '--runs') opts.runs = Number(value)
    else throw new Error(`unknown option ${flag}`)
  }
  if (opts.ours == null) {
    const tools = process.env.TAVRIN_TOOLS
    opts.ours = tools ? join(tools, 'p2p_testpeer') : join(root, 'build', 'interop-release', 'tests', 'p2p_testpeer')
  }
  if (!existsSync(opts.ours)) throw new Error(`${opts.ours} not found; build the p2p_testpeer target (Release)`)
  if (!(opts.sizeMiB > 0) || !(Number.isInteger(opts.runs) && opts.runs > 0)) throw new Error('bad --size or --runs')
  return opts
}

// One listener, one dialer; returns { push, pull } in MB/s.
async function measure (command, prefixArgs, bytes) {
  const listener = new Child(command, [...prefixArgs, '--listen', '/ip4/127.0.0.1/tcp/0'])
  try {
    const [, addr] = await listener.waitFor(/^LISTEN (\/ip4\/127\.0\.0\.1\/\S+)$/, 30_000)
    const r = await run(command, [...prefixArgs, '--dial', addr, '--push', String(bytes), '--pull', String(bytes)], 600_000)
    const rate = (kind) => {
      const m = r.lines.map(l => l.match(new RegExp(`^${kind} OK (\\d+) ([0-9.]+)$`))).find(Boolean)
      if (r.code !== 0 || m == null || Number(m[1]) !== bytes) throw new Error(`${command} dialer failed\n${r.describe()}`)
      return Number(m[2])
    }
    return { push: rate('PUSH'), pull: rate('PULL') }
  } finally {
    await listener.stop()
  }
}

function median (xs) {
  const s = [...xs].sort((a, b) => a - b)
  const mid = s.length >> 1
  return s.length % 2 ? s[mid] : (s[mid - 1] + s[mid]) / 2
}

const opts = parseArgs(process.argv.slice(2))
const bytes = Math.round(opts.sizeMiB * 1024 * 1024)
const pairs = {
  ours: () => measure(opts.ours, [], bytes),
  js: () => measure(process.execPath, [jsPeer], bytes)
}
const results = { ours: [], js: [] }
console.log(`p2p throughput: ${opts.runs} runs, ${opts.sizeMiB} MiB each way per run, loopback, one stream`)
console.log(`ours: ${opts.ours}`)
for (let i = 0; i < opts.runs; i++) {
  // Alternate which pair goes first so slow phases of the machine are shared.
  const order = i % 2 === 0 ? ['ours', 'js'] : ['js', 'ours']
  for (const name of order) {
    const r = await pairs[name]()
    results[name].push(r)
    console.log(`run ${i + 1} ${name.padEnd(4)} push ${r.push.toFixed(1).padStart(8)} MB/s   pull ${r.pull.toFixed(1).padStart(8)} MB/s`)
  }
}
const med = (name, kind) => median(results[name].map(r => r[kind]))
for (const kind of ['push', 'pull']) {
  const o = med('ours', kind)
  const j = med('js', kind)
  console.log(`median ${kind}: ours ${o.toFixed(1)} MB/s, js ${j.toFixed(1)} MB/s, ratio ours/js ${(o / j).toFixed(2)}`)
}
