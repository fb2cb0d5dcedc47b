// A node whose output nobody reads (a pipe never drained, as a terminal
// paused with Ctrl-S or a stalled log collector would be): its printing
// must stop nothing. Every chat request is answered and reaches a real
// js-libp2p peer, which stays connected, and /ping answers, all while more
// lines are printed than the pipe and the node's queue hold; once the
// output is read again it says how many lines were dropped, after the
// start-up lines in their order and the chat lines it kept, in order.
import { after, test } from 'node:test'
import assert from 'node:assert/strict'
import { execFileSync, spawn } from 'node:child_process'
import fs from 'node:fs'
import path from 'node:path'

import { multiaddr } from '@multiformats/multiaddr'

import { eventually } from '../interop/gossip_driver.mjs'
import { createGossipPeer } from '../interop/js_peer.mjs'
import { makeWorkspace, startNode } from '../support/node.mjs'
import { h1, h2, h2connect, waitConsole, waitPortFree } from '../support/console.mjs'
import { unlock } from '../support/vault.mjs'

const TOPIC = 'tavrin-chat'
const CHATS = 400
const CHAT_BYTES = 4000  // 400 lines of 4 kB: more than a pipe (64 KiB) and the node's queue (1 MiB) hold
const DROPPED = /^⚠️ Output was blocked: (\d+) lines? dropped$/
const CHAT_LINE = /^💬 UI Chat Input: (\d{4})-x+$/

let node, ws, js, client, reader, fifoFd

after(async () => {
  client?.close()
  reader?.kill()
  await js?.node.stop().catch(() => {})
  await node?.stop()
  if (fifoFd !== undefined) fs.closeSync(fifoFd)
  if (ws) fs.rmSync(ws.root, { recursive: true, force: true })
})

// Reads the pipe from now on, gathering its lines.
function readPipe (fifo) {
  const lines = []
  const child = spawn('cat', [fifo], { stdio: ['ignore', 'pipe', 'ignore'] })
  let rest = ''
  child.stdout.setEncoding('utf8').on('data', (d) => {
    const parts = (rest + d).split('\n')
    rest = parts.pop()
    lines.push(...parts)
  })
  return { child, lines, kill: () => child.kill() }
}

test('output nobody reads stops no answer, no peer and no packet, and the loss is told once it moves', { timeout: 300_000 }, async () => {
  ws = makeWorkspace({ web: { 'index.html': 'i', 'pages/app.html': 'a' } })
  const fifo = path.join(ws.root, 'output')
  execFileSync('mkfifo', [fifo])
  // Both ends in one descriptor, opened without O_NONBLOCK as a terminal's
  // is: the node's writes block once the pipe is full, and nobody reads.
  fifoFd = fs.openSync(fifo, 'r+')
  await waitPortFree()
  node = await startNode({ cwd: ws.run, output: fifoFd })
  await waitConsole(undefined, 20_000)
  client = await h2connect()

  const status = JSON.parse((await h2(client, '/api/status')).body)
  const address = status.listen_addresses.find((a) => a.startsWith('/ip4/127.0.0.1/'))
  assert.ok(address, status.listen_addresses.join())
  js = await createGossipPeer(TOPIC)
  await js.node.dial(multiaddr(`${address}/p2p/${status.peer_id}`), { signal: AbortSignal.timeout(20_000) })
  await eventually(() => js.rec.subscribed.get(status.peer_id)?.has(TOPIC), { what: 'the node announcing its topic' })
  assert.equal(await unlock('stuck-output', 'stuck-output-hardware-id'), 200)

  // Each chat prints one line; far more than the output takes.
  const text = (i) => `${String(i).padStart(4, '0')}-${'x'.repeat(CHAT_BYTES)}`
  for (let i = 0; i < CHATS; i++) {
    const r = await h2(client, `/send?msg=${text(i)}`)
    assert.equal(r.status, 200, `chat ${i}`)
  }
  assert.equal((await h1('/ping')).status, 200)
  // Every packet reached the peer, which is still connected.
  await eventually(() => js.rec.delivered.length >= CHATS, { what: `${CHATS} chat packets at the js peer`, timeoutMs: 60_000 })
  const after = JSON.parse((await h2(client, '/api/status')).body)
  assert.ok(after.connected.some((p) => p.id === js.id), 'the js peer is still connected')
  assert.equal(node.exited, null)

  // The output moves again: the count of what it lost, then new lines.
  reader = readPipe(fifo)
  await eventually(() => reader.lines.some((l) => DROPPED.test(l)), { what: 'the dropped-lines report' })
  assert.equal((await h2(client, '/send?msg=after')).status, 200)
  await eventually(() => reader.lines.includes('💬 UI Chat Input: after'), { what: 'a line printed after the report' })

  const lines = reader.lines
  const report = lines.findIndex((l) => DROPPED.test(l))
  const dropped = Number(lines[report].match(DROPPED)[1])
  assert.equal(lines.filter((l) => DROPPED.test(l)).length, 1, 'said once')
  assert.ok(report < lines.indexOf('💬 UI Chat Input: after'))
  // Start-up lines first, in their order.
  const startup = ['Current directory: ', '--- TAVRIN SOVEREIGN ENGINE v3.4 ---', '🆔 Local PeerID: ', '🚀 Swarm started',
    '📂 Current Execution Directory: ', '🔍 Looking for file at: ', '❓ Does file exist? ', '🛡️ Sovereign Tunnel Active',
    '🚀 Engine optimized']
  const at = startup.map((prefix) => lines.findIndex((l) => l.startsWith(prefix)))
  assert.deepEqual([...at].sort((a, b) => a - b), at, `start-up lines out of order: ${at}`)
  assert.ok(at[0] === 0 && !at.includes(-1), `start-up lines missing: ${at}`)
  // The chat lines kept are whole and in order; with the dropped ones they are all.
  const kept = lines.map((l) => l.match(CHAT_LINE)).filter(Boolean).map((m) => Number(m[1]))
  assert.ok(kept.length < CHATS && dropped > 0, `kept ${kept.length}, dropped ${dropped}`)
  for (let i = 1; i < kept.length; i++) assert.ok(kept[i] > kept[i - 1], `chat ${kept[i]} after ${kept[i - 1]}`)
  assert.ok(kept.length + dropped >= CHATS, `kept ${kept.length} + dropped ${dropped} < ${CHATS}`)
})
