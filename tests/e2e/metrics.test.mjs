// GET /metrics against the real binary: Prometheus text that promtool
// accepts before and after traffic, counters that move as the traffic did
// (console requests by route and class, a refused body, bytes, gossip
// packets, the unlock, the vault), the same figures as /api/status where
// both report one, and nothing secret in it.
import { after, before, test } from 'node:test'
import assert from 'node:assert/strict'
import { spawnSync } from 'node:child_process'
import fs from 'node:fs'

import { multiaddr } from '@multiformats/multiaddr'

import { eventually } from '../interop/gossip_driver.mjs'
import { createGossipPeer } from '../interop/js_peer.mjs'
import { loopbackAddress, makeWorkspace, startNode } from '../support/node.mjs'
import { h1, h2, h2connect, waitConsole, waitPortFree } from '../support/console.mjs'
import { masterKey, unlock } from '../support/vault.mjs'

const TOPIC = 'tavrin-chat'
const PASSWORD = 'metrics-password'
const HARDWARE_ID = 'metrics-hardware-id-0001'

let node, ws, js, client

before(async () => {
  ws = makeWorkspace({ web: { 'index.html': 'i', 'pages/app.html': 'a' } })
  fs.writeFileSync(`${ws.run}/downloads/kept.bin`, Buffer.alloc(1000, 7))
  await waitPortFree()
  node = await startNode({ cwd: ws.run })
  await waitConsole()
  client = await h2connect()
})

after(async () => {
  client?.close()
  await js?.node.stop().catch(() => {})
  await node?.stop()
  if (ws) fs.rmSync(ws.root, { recursive: true, force: true })
})

// The samples of one scrape: "name{labels}" -> value.
function samples (text) {
  const out = new Map()
  for (const line of text.split('\n')) {
    if (!line || line.startsWith('#')) continue
    const at = line.lastIndexOf(' ')
    out.set(line.slice(0, at), Number(line.slice(at + 1)))
  }
  return out
}

async function scrape () {
  const r = await h1('/metrics')
  assert.equal(r.status, 200, r.body.toString())
  assert.equal(r.headers['content-type'], 'text/plain; version=0.0.4; charset=utf-8')
  return r.body.toString()
}

function promtool (text) {
  const run = spawnSync('promtool', ['check', 'metrics'], { input: text, encoding: 'utf8' })
  assert.equal(run.status, 0, `promtool: ${run.stdout}${run.stderr}`)
}

const requests = (m, route, cls) => m.get(`tavrin_console_requests_total{route="${route}",class="${cls}"}`)

test('/metrics is valid before and after traffic, moves with it, agrees with /api/status, holds no secret', { timeout: 180_000 }, async () => {
  const first = await scrape()
  promtool(first)
  const m0 = samples(first)
  assert.equal(m0.get('tavrin_unlocked'), 0)
  assert.equal(m0.get('tavrin_vault_files'), 1)
  assert.equal(m0.get('tavrin_vault_bytes'), 1000)
  assert.equal(m0.get('tavrin_peers{state="connected"}'), 0)
  assert.ok(m0.get('process_resident_memory_bytes') > 1e6)
  assert.ok(m0.get('process_open_fds') > 3)
  assert.ok(Math.abs(m0.get('process_start_time_seconds') - Date.now() / 1000) < 300)

  // Traffic: a gossip peer, an unlock, three chat packets, pings, an
  // unknown path, a body over the limit.
  const self = await loopbackAddress(node)
  js = await createGossipPeer(TOPIC)
  await js.node.dial(multiaddr(self.address), { signal: AbortSignal.timeout(20_000) })
  await eventually(() => js.rec.subscribed.get(self.id)?.has(TOPIC), { what: 'the node announcing its topic' })
  assert.equal(await unlock(PASSWORD, HARDWARE_ID), 200)
  for (const msg of ['one', 'two', 'three']) assert.equal((await h2(client, `/send?msg=${msg}`)).status, 200)
  for (let i = 0; i < 5; i++) assert.equal((await h1('/ping')).status, 200)
  assert.equal((await h1('/no-such-route')).status, 404)
  const big = await h1('/send_slice?name=big.bin', { method: 'POST', headers: { 'content-length': String(3 << 20) }, body: '' })
  assert.equal(big.status, 413)
  await eventually(() => js.rec.delivered.length >= 3, { what: 'three chat packets at the js peer' })

  const moved = await eventually(async () => {
    const m = samples(await scrape())
    return m.get('tavrin_gossip_published_messages_total') >= 3 && m.get('tavrin_peers{state="connected"}') === 1 &&
      requests(m, '/ping', '2xx') >= requests(m0, '/ping', '2xx') + 5 && m
  }, { what: 'the counters following the traffic' })
  assert.equal(moved.get('tavrin_unlocked'), 1)
  assert.ok(requests(moved, 'none', '4xx') >= 1)
  assert.ok(requests(moved, '/api/unlock', '2xx') >= 1)
  assert.ok(requests(moved, '/send', '2xx') >= 3)
  assert.ok(moved.get('tavrin_console_refused_requests_total{code="413"}') >= 1)
  assert.ok(moved.get('tavrin_console_connections_accepted_total') > m0.get('tavrin_console_connections_accepted_total'))
  assert.ok(moved.get('tavrin_console_received_bytes_total') > m0.get('tavrin_console_received_bytes_total'))
  assert.ok(moved.get('tavrin_console_sent_bytes_total') > m0.get('tavrin_console_sent_bytes_total'))
  assert.ok(moved.get('tavrin_peer_received_bytes_total') > 0 && moved.get('tavrin_peer_sent_bytes_total') > 0)
  assert.ok(moved.get('process_cpu_seconds_total') >= m0.get('process_cpu_seconds_total'))
  // Every counter only grew.
  for (const [name, value] of m0) if (name.includes('_total')) assert.ok(moved.get(name) >= value, name)

  // The same figures as /api/status, from one snapshot (two requests in a row share one).
  await eventually(async () => {
    const m = samples(await scrape())
    const s = JSON.parse((await h2(client, '/api/status')).body)
    return m.get('tavrin_peers{state="connected"}') === s.connected.length &&
      m.get('tavrin_peers{state="discovered"}') === s.discovered.length &&
      m.get('tavrin_gossip_published_messages_total') === s.gossip.published_messages &&
      m.get('tavrin_gossip_received_messages_total') === s.gossip.received_messages &&
      m.get('tavrin_peer_received_bytes_total') === s.traffic.bytes_in &&
      m.get('tavrin_peer_sent_bytes_total') === s.traffic.bytes_out &&
      m.get('process_resident_memory_bytes') === s.process.rss_bytes &&
      m.get('tavrin_node_info{peer_id="' + s.peer_id + '"}') === 1
  }, { what: '/metrics and /api/status agreeing' })

  const last = await scrape()
  promtool(last)
  const key = masterKey(PASSWORD, HARDWARE_ID)
  for (const secret of [PASSWORD, HARDWARE_ID, key.toString('hex'), key.toString('base64')]) {
    assert.ok(!last.includes(secret), 'the metrics hold a secret')
  }
})
