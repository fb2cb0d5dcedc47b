#!/usr/bin/env node
// The node's memory while one peer floods the chat topic with tiny signed
// messages of its own, each new: every one is validated, remembered as
// seen for a minute (to drop copies), cached for IWANT and counted. The
// reference is the same node idle just before, in the same run.
//
// The flooder is our p2p_testpeer --gossip, publishing COUNT 1-byte
// messages in batches of 5,000 as fast as it can. Prints the rate the node
// took them at, its RSS idle, at the peak and after, and the growth per
// thousand messages.
//
// Usage (as root, port 3000 free, e.g. in a namespace of its own):
//   unshare -n sh -c 'ip link set lo up && node bench/gossip_flood_memory.mjs [--ours build/release/tavrin_core]
//     [--peer <p2p_testpeer>] [--count 100000]'
// --peer defaults to $TAVRIN_TOOLS/p2p_testpeer, else the test build's.
import '../tests/interop/polyfill.mjs'

import fs from 'node:fs'
import path from 'node:path'
import { setTimeout as sleep } from 'node:timers/promises'
import { fileURLToPath } from 'node:url'

import { GossipPeer } from '../tests/interop/gossip_driver.mjs'
import { h1, waitConsole, waitPortFree } from '../tests/support/console.mjs'
import { loopbackAddress, makeWorkspace, startNode } from '../tests/support/node.mjs'
import { parseOptions } from './options.mjs'
import { statusKiB } from './proc_status.mjs'

const root = path.join(path.dirname(fileURLToPath(import.meta.url)), '..')
const TOPIC = 'tavrin-chat'
const BATCH = 5000

function parseArgs (argv) {
  return parseOptions(argv, {
    ours: path.join(root, 'build/release/tavrin_core'),
    peer: path.join(process.env.TAVRIN_TOOLS ?? path.join(root, 'build/test/tests'), 'p2p_testpeer'),
    count: 100_000
  })
}

const rssOf = (pid) => statusKiB(pid, 'VmRSS') / 1024

async function main () {
  const o = parseArgs(process.argv.slice(2))
  const ws = makeWorkspace({})
  await waitPortFree()
  const node = await startNode({ cwd: ws.run, binary: path.resolve(o.ours) })
  let flooder = null
  try {
    await waitConsole()
    const self = await loopbackAddress(node)
    flooder = await GossipPeer.start(o.peer, TOPIC, ['--quiet'])
    await flooder.dial(self.address)
    await sleep(3000) // subscriptions exchanged
    const pid = node.child.pid
    const idle = rssOf(pid)
    let peak = idle
    const sampler = setInterval(() => { peak = Math.max(peak, rssOf(pid)) }, 50)
    const start = performance.now()
    for (let sent = 0; sent < o.count; sent += BATCH) await flooder.publish(Math.min(BATCH, o.count - sent), 1, 600_000)
    const seconds = (performance.now() - start) / 1000
    await sleep(2000)
    clearInterval(sampler)
    const { gossip } = JSON.parse((await h1('/api/status')).body)
    const after = rssOf(pid)
    console.log(`${o.count} messages published in ${seconds.toFixed(1)} s (${(o.count / seconds).toFixed(0)}/s); the node received ${gossip.received_messages}`)
    console.log(`node RSS: idle ${idle.toFixed(1)} MiB (reference), peak ${peak.toFixed(1)} MiB (+${(peak - idle).toFixed(1)}), ` +
      `after ${after.toFixed(1)} MiB; ${((peak - idle) * 1024 / (o.count / 1000)).toFixed(1)} KiB per thousand messages`)
  } finally {
    await flooder?.quit()
    await node.stop()
    fs.rmSync(ws.root, { recursive: true, force: true })
  }
}

main().then(() => process.exit(0), (err) => { console.error(err); process.exit(1) })
