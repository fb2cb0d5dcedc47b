#!/usr/bin/env node
// N of our nodes on one machine, each on a host of its own (a network
// namespace on one bridge, its own machine id: tests/support/netns.mjs),
// all started at once and finding each other by mDNS alone. One more host
// on the bridge runs this file as a prober (--probe): it polls every
// node's /ping from before the nodes start, and speaks to node 0's console
// over one kept-alive HTTPS connection (unlock, then the chat packets). A few js gossip observers, each in the host of
// one node and connected to it over loopback, record what arrives.
//
// Per N it prints:
//   - console up: from spawning a node to its first 200 on /ping (median,
//     max over the nodes);
//   - discovery: from the last spawn until every node had printed a
//     discovery line for every other one;
//   - delivery: M chat packets sent one after another through node 0's
//     console; for each, the time from just before the /send request to
//     its arrival at the last observer (median and max over the packets),
//     and whether every observer got every packet exactly once;
//   - the same after one node (neither the sender nor an observer's) is
//     killed outright;
//   - per node: CPU per packet (the CPU time of the node's threads while
//     the packets went, minus that of a quiet window as long right after,
//     over M), resident
//     memory at the end and its peak, bytes out on the LAN per packet, and
//     copies received per packet (LAN bytes in over one copy as node 0 sent
//     it).
// All times come from the machine's monotonic clock, which every process
// shares.
//
// Needs root (network namespaces). Large N also needs room in the kernel's
// neighbour table, which netns.mjs raises when run from the machine's own
// network namespace (every program here runs in a host namespace, so
// nothing reaches the machine's network either way):
//
//   node bench/scale.mjs [--binary <tavrin_core>] [--observers K] [--messages M]
//                        [--size CHARS] [--no-kill] [N ...]
//
// N defaults to 10 30 60 100, K to 4, M to 10, CHARS to 6000; --binary to
// $TAVRIN_BINARY, else build/release then build/test.
import { existsSync, readFileSync, readdirSync, rmSync } from 'node:fs'
import https from 'node:https'
import { dirname, join, resolve } from 'node:path'
import { createInterface } from 'node:readline'
import { fileURLToPath } from 'node:url'
import { setTimeout as sleep } from 'node:timers/promises'
import { statusKiB } from './proc_status.mjs'

const self = fileURLToPath(import.meta.url)
const root = join(dirname(self), '..')
const now = () => process.hrtime.bigint()
const ms = (a, b) => Number(b - a) / 1e6

// ---- the prober, run inside its own host ----------------------------------
//
// Commands on stdin, answers on stdout:
//   watch <ip>          -> UP <ip> <ns>   (first 200 on /ping)
//   unlock <ip>         -> UNLOCK <ip> <status>
//   send <ip> <text>    -> SENT <ip> <status> <ns before the request>

function probeMain () {
  const agents = new Map()
  const agentOf = ip => {
    if (!agents.has(ip)) agents.set(ip, new https.Agent({ keepAlive: true, maxSockets: 1, rejectUnauthorized: false }))
    return agents.get(ip)
  }
  const request = (ip, path, { method = 'GET', body, agent = agentOf(ip), timeoutMs = 30_000 } = {}) =>
    new Promise(resolve => {
      const req = https.request({ host: ip, port: 3000, path, method, agent, rejectUnauthorized: false, timeout: timeoutMs,
        headers: body == null ? {} : { 'content-type': 'application/json', 'content-length': Buffer.byteLength(body) } },
      res => { res.resume(); res.on('end', () => resolve(res.statusCode)); res.on('error', () => resolve(0)) })
      req.on('timeout', () => req.destroy(new Error('timeout')))
      req.on('error', () => resolve(0))
      req.end(body)
    })
  const watch = async ip => {
    for (;;) {
      // A fresh connection each time: the first answer must include the
      // TLS handshake, as a browser's would.
      const status = await request(ip, '/ping', { agent: false, timeoutMs: 10_000 })
      if (status === 200) return console.log(`UP ${ip} ${now()}`)
      await sleep(100)
    }
  }
  console.log('READY')
  createInterface({ input: process.stdin }).on('line', async line => {
    const [command, ip, ...rest] = line.split(' ')
    if (command === 'watch') await watch(ip)
    else if (command === 'unlock') {
      const body = JSON.stringify({ password: 'scale-pw', hardware_id: 'scale-hardware-id' })
      console.log(`UNLOCK ${ip} ${await request(ip, '/api/unlock', { method: 'POST', body })}`)
    } else if (command === 'send') {
      const at = now()
      const status = await request(ip, `/send?msg=${rest.join(' ')}`)
      console.log(`SENT ${ip} ${status} ${at}`)
    }
  })
}

// ---- the harness ----------------------------------------------------------

const median = xs => { const s = [...xs].sort((a, b) => a - b); return s[Math.floor((s.length - 1) / 2)] }
const max = xs => Math.max(...xs)
const s1 = x => (x / 1000).toFixed(2)

function parseArgs (argv) {
  const opts = { binary: process.env.TAVRIN_BINARY, sizes: [], observers: 4, messages: 10, size: 6000, kill: true }
  for (let i = 0; i < argv.length; i++) {
    const a = argv[i]
    if (a === '--binary') opts.binary = resolve(argv[++i])
    else if (a === '--observers') opts.observers = Number(argv[++i])
    else if (a === '--messages') opts.messages = Number(argv[++i])
    else if (a === '--size') opts.size = Number(argv[++i])
    else if (a === '--no-kill') opts.kill = false
    else opts.sizes.push(Number(a))
  }
  opts.binary ??= ['build/release/tavrin_core', 'build/test/tavrin_core'].map(p => join(root, p)).find(existsSync)
  if (opts.sizes.length === 0) opts.sizes = [10, 30, 60, 100]
  return opts
}

// CPU time of every thread of a process so far, in ns.
function cpuNs (pid) {
  let total = 0
  for (const t of readdirSync(`/proc/${pid}/task`)) {
    try { total += Number(readFileSync(`/proc/${pid}/task/${t}/schedstat`, 'utf8').split(' ')[0]) } catch {}
  }
  return total
}

// Busy and total CPU time of the whole machine so far, in ns (/proc/stat:
// every field but idle and iowait counts as busy).
function machineNs () {
  const [, ...fields] = readFileSync('/proc/stat', 'utf8').split('\n')[0].trim().split(/\s+/)
  const jiffies = fields.map(Number)
  const total = jiffies.slice(0, 8).reduce((a, b) => a + b, 0)
  const busy = total - jiffies[3] - jiffies[4]
  const ns = 1e9 / 100  // USER_HZ
  return { busy: busy * ns, total: total * ns }
}

function memoryKiB (pid) {
  return { rss: statusKiB(pid, 'VmRSS'), peak: statusKiB(pid, 'VmHWM') }
}

async function lanCounters (host) {
  const r = await host.run('ip', ['-s', '-j', 'link', 'show', 'eth0'])
  const [link] = JSON.parse(r.lines.join(''))
  return { tx: link.stats64.tx.bytes, rx: link.stats64.rx.bytes }
}

async function runOnce (opts, n) {
  const { GossipPeer, eventually } = await import('../tests/interop/gossip_driver.mjs')
  const { createNetwork } = await import('../tests/support/netns.mjs')
  const { makeWorkspace } = await import('../tests/support/node.mjs')
  const jsPeer = join(root, 'tests', 'interop', 'js_peer.mjs')
  const TOPIC = 'tavrin-chat'
  const SEALED = opts.size + 28  // nonce and tag around the text
  const ID_LINE = /^🆔 Local PeerID: (\S+)$/
  const DISCOVERY = /^🌐 Discovered peer: (\S+) at /
  const addrLine = host => new RegExp(`^📍 Node is sovereign at: /ip4/${host.address.replaceAll('.', '\\.')}/tcp/(\\d+)$`)

  const observersAt = Array.from({ length: Math.min(opts.observers, n - 1) }, (_, i) => 1 + i)
  const victim = opts.kill && n - 1 > observersAt.length ? n - 1 : null
  const net = await createNetwork(n + 1)
  const workspaces = []
  try {
    const probeHost = net.hosts[n]
    const probe = probeHost.spawn(process.execPath, [self, '--probe'], { stdin: true })
    const up = new Map()  // ip -> ns
    const upLine = /^UP (\S+) (\d+)$/
    const collectUp = () => { for (const l of probe.lines) { const m = l.match(upLine); if (m) up.set(m[1], BigInt(m[2])) } }

    // The prober polls every address from before the start: the harness
    // itself gets little of the processors while the nodes start, so it
    // must not be the one to notice a console line.
    await probe.waitFor(/^READY$/, 30_000)
    for (const host of net.hosts.slice(0, n)) probe.send(`watch ${host.address}`)
    const workspaceOf = net.hosts.slice(0, n).map(() => makeWorkspace({ web: {} }))
    // What else used the processors while the nodes started: a busy machine
    // (another build or benchmark) shows here rather than as a slow start.
    const startMachine = machineNs()
    const startBench = cpuNs(process.pid) + cpuNs(probe.proc.pid)
    workspaces.push(...workspaceOf.map(ws => ws.root))
    const nodes = net.hosts.slice(0, n).map((host, i) => {
      const startedAt = now()
      const child = host.spawn(opts.binary, [], { cwd: workspaceOf[i].run })
      return { host, child, startedAt }
    })
    const lastStart = nodes.at(-1).startedAt
    for (const nd of nodes) {
      nd.port = (await nd.child.waitFor(addrLine(nd.host), 300_000))[1]
      nd.id = (await nd.child.waitFor(ID_LINE, 1))[1]
    }
    await eventually(() => { collectUp(); return up.size === n }, {
      timeoutMs: 300_000, every: 50, what: 'every console answering /ping',
      describe: () => `${up.size} of ${n} up\n${probe.describe()}`
    })
    const consoleUp = nodes.map(nd => ms(nd.startedAt, up.get(nd.host.address)))
    const endMachine = machineNs()
    const cores = (endMachine.total - startMachine.total) / Math.max(1, ms(nodes[0].startedAt, now()) * 1e6)
    const seconds = ns => ns / 1e9
    const startWindow = {
      s: ms(nodes[0].startedAt, now()) / 1000,
      cores,
      busy: seconds(endMachine.busy - startMachine.busy),
      nodes: seconds(nodes.reduce((sum, nd) => sum + cpuNs(nd.child.proc.pid), 0)),
      bench: seconds(cpuNs(process.pid) + cpuNs(probe.proc.pid) - startBench)
    }

    const found = nd => new Set(nd.child.lines.map(l => l.match(DISCOVERY)).filter(Boolean).map(m => m[1]))
    const discoveredAll = () => nodes.every(nd => found(nd).size >= n - 1)
    let discovery = null
    await eventually(discoveredAll, {
      timeoutMs: 120_000, every: 50, what: 'every node discovering every other',
      describe: () => nodes.map((nd, i) => `node ${i}: ${found(nd).size}`).join(', ')
    }).then(() => { discovery = ms(lastStart, now()) }, err => console.error(err.message))

    const observers = await Promise.all(observersAt.map(async i => {
      const nd = nodes[i]
      const spawn = (command, argv, options) => nd.host.spawn(command, argv, options)
      const obs = await GossipPeer.start(jsPeer, TOPIC, [], { spawn })
      await obs.dial(`/ip4/127.0.0.1/tcp/${nd.port}/p2p/${nd.id}`)
      return obs
    }))
    const unsubscribed = () => observers.map((o, k) => ({ o, i: observersAt[k] })).filter(({ o, i }) => !o.subscribed(nodes[i].id, TOPIC))
    await eventually(() => unsubscribed().length === 0, {
      timeoutMs: 60_000,
      what: 'every observed node subscribed at its observer',
      describe: () => unsubscribed().map(({ o, i }) =>
        `observer of node ${i} (${nodes[i].id}, ${nodes[i].child.alive ? 'running' : 'exited'}):\n${o.child.describe()}`).join('\n')
    })

    const sender = nodes[0].host.address
    const unlock = await probe.ask(`unlock ${sender}`, /^UNLOCK \S+ (\d+)$/, 60_000)
    if (unlock[1] !== '200') throw new Error(`unlock answered ${unlock[1]}`)

    await sleep(3000)  // the meshes settle

    const arrivals = o => o.messages().filter(m => m.from === nodes[0].id && m.size === SEALED)
    let sent = 0
    // Sends M packets one after another; per packet, the time to its
    // arrival at the last observer (null if one never got it).
    const sendAll = async () => {
      const times = []
      for (let j = 0; j < opts.messages; j++) {
        const text = `${sent}-`.padEnd(opts.size, 'x')
        const m = await probe.ask(`send ${sender} ${text}`, /^SENT \S+ (\d+) (\d+)$/, 30_000)
        if (m[1] !== '200') throw new Error(`/send answered ${m[1]}`)
        sent++
        const at = BigInt(m[2])
        const arrived = await eventually(() => observers.every(o => arrivals(o).length >= sent), { timeoutMs: 10_000, every: 5 })
          .then(() => true, () => false)
        times.push(arrived ? max(observers.map(o => ms(at, arrivals(o)[sent - 1].at))) : null)
        await sleep(200)
      }
      return times
    }
    // Every observer holds each packet sent so far exactly once.
    const exactlyOnce = () => observers.every(o => {
      const shas = arrivals(o).map(m => m.sha256)
      return shas.length === sent && new Set(shas).size === sent
    })
    const delivered = () => observers.reduce((sum, o) => sum + new Set(arrivals(o).map(m => m.sha256)).size, 0)

    const before = await Promise.all(nodes.map(nd => lanCounters(nd.host)))
    const cpuBefore = new Map(nodes.map(nd => [nd, cpuNs(nd.child.proc.pid)]))
    const phaseFrom = now()
    const times = await sendAll()
    const phase = ms(phaseFrom, now())
    const cpuPhase = new Map(nodes.map(nd => [nd, cpuNs(nd.child.proc.pid) - cpuBefore.get(nd)]))
    await sleep(1000)  // stragglers and duplicates still on their way
    const after = await Promise.all(nodes.map(nd => lanCounters(nd.host)))
    // The background (heartbeats, pings): a quiet window as long as the
    // packets took, right after them.
    const quietFrom = new Map(nodes.map(nd => [nd, cpuNs(nd.child.proc.pid)]))
    await sleep(phase)
    const cpuPerMessage = nodes.map(nd =>
      (cpuPhase.get(nd) - (cpuNs(nd.child.proc.pid) - quietFrom.get(nd))) / 1e6 / opts.messages)
    const memory = nodes.map(nd => memoryKiB(nd.child.proc.pid))
    const firstDelivered = delivered()
    const firstOnce = exactlyOnce()

    const tx = nodes.map((_, i) => (after[i].tx - before[i].tx) / opts.messages)
    const rx = nodes.map((_, i) => (after[i].rx - before[i].rx) / opts.messages)
    const copy = tx[0] / (n - 1)  // node 0 sent one copy to each other node
    const copies = rx.slice(1).map(b => b / copy)

    let killed = null
    if (victim != null) {
      nodes[victim].child.proc.kill('SIGKILL')
      await nodes[victim].child.exited
      await sleep(1000)
      const sentBefore = sent
      const t = await sendAll()
      killed = { times: t, delivered: delivered() - firstDelivered, expected: (sent - sentBefore) * observers.length, once: exactlyOnce() }
    }

    const done = xs => xs.filter(x => x != null)
    return {
      n,
      consoleUp,
      startWindow,
      discovery,
      delivered: firstDelivered,
      expected: opts.messages * observers.length,
      once: firstOnce,
      times,
      killed,
      cpuPerMessage,
      memory,
      tx,
      copies,
      summary: {
        console_up_s: [s1(median(consoleUp)), s1(max(consoleUp))],
        discovery_s: discovery == null ? 'incomplete' : s1(discovery),
        full_delivery_s: done(times).length ? [s1(median(done(times))), s1(max(done(times)))] : '-',
        after_kill_s: killed && done(killed.times).length ? [s1(median(done(killed.times))), s1(max(done(killed.times)))] : '-'
      }
    }
  } finally {
    await net.destroy()
    for (const w of workspaces) rmSync(w, { recursive: true, force: true })
  }
}

async function main () {
  const opts = parseArgs(process.argv.slice(2))
  if (opts.binary == null) throw new Error('no tavrin_core binary: build one or pass --binary')
  console.log(`binary ${opts.binary}; ${opts.observers} observers, ${opts.messages} packets of ${opts.size} characters`)
  console.log('N | console up s (median / max) | discovery s | delivered | exactly once | full delivery s (median / max) | ' +
    'after a kill: delivered, s (median / max) | CPU ms/packet/node (median / max) | RSS MiB (median / max) | ' +
    'peak RSS MiB (median / max) | LAN KiB out/packet/node (median / max) | copies in/packet/node (median / max)')
  for (const n of opts.sizes) {
    const r = await runOnce(opts, n)
    const pair = (xs, f) => `${f(median(xs))} / ${f(max(xs))}`
    const mib = x => (x / 1024).toFixed(1)
    const killed = r.killed
      ? `${r.killed.delivered}/${r.killed.expected}${r.killed.once ? '' : ' (not exactly once)'}, ${r.summary.after_kill_s === '-' ? '-' : r.summary.after_kill_s.join(' / ')}`
      : '-'
    console.log(`${n} | ${r.summary.console_up_s.join(' / ')} | ${r.summary.discovery_s} | ${r.delivered}/${r.expected} | ` +
      `${r.once ? 'yes' : 'no'} | ${r.summary.full_delivery_s === '-' ? '-' : r.summary.full_delivery_s.join(' / ')} | ${killed} | ` +
      `${pair(r.cpuPerMessage, x => x.toFixed(1))} | ${pair(r.memory.map(m => m.rss), mib)} | ${pair(r.memory.map(m => m.peak), mib)} | ` +
      `${pair(r.tx, x => (x / 1024).toFixed(0))} | ${pair(r.copies, x => x.toFixed(1))}`)
    console.log(`  per packet (s): ${r.times.map(t => t == null ? 'lost' : s1(t)).join(' ')}` +
      (r.killed ? `; after the kill: ${r.killed.times.map(t => t == null ? 'lost' : s1(t)).join(' ')}` : ''))
    console.log(`  console up per node (s): ${r.consoleUp.map(s1).join(' ')}`)
    const w = r.startWindow
    console.log(`  start (first spawn to every console up): ${w.s.toFixed(2)} s on ${w.cores.toFixed(0)} cores; CPU s busy ${w.busy.toFixed(2)}: ` +
      `nodes ${w.nodes.toFixed(2)}, prober and harness ${w.bench.toFixed(2)}, the rest (kernel work for the LAN, other programs) ${(w.busy - w.nodes - w.bench).toFixed(2)}`)
  }
}

if (process.argv[2] === '--probe') probeMain()
else await main()
