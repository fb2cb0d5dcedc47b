// Drives a gossip test peer (p2p_testpeer --gossip, or js_peer.mjs in its
// place) through its stdin/stdout lines; shared by the gossip tests and
// the gossip benchmark.
import { Child } from './harness.mjs'

export const LISTEN_LINE = /^LISTEN (\/ip4\/127\.0\.0\.1\/tcp\/\d+\/p2p\/(\w+))$/
export const PUBLISHED_LINE = /^PUBLISHED (\d+) (\d+) (\d+) (\d+) (.*)$/
export const WAIT_LINE = /^(?:RECEIVED (\d+) (\d+) (\d+) (\d+)|TIMEOUT (\d+) (\d+))$/

// A .mjs program (the js stand-in) runs in this node.
export function commandFor (program, args) {
  return /\.m?js$/.test(program) ? [process.execPath, [program, ...args]] : [program, args]
}

export class GossipPeer {
  // `spawn` starts it elsewhere, e.g. in a host of support/netns.mjs.
  constructor (program, args, { spawn = (command, argv, options) => new Child(command, argv, options) } = {}) {
    this.child = spawn(...commandFor(program, args), { stdin: true })
  }

  // Starts the peer and waits for its LISTEN line (`listen`: the loopback
  // one unless told otherwise; groups: address, peer id).
  static async start (program, topic, extraArgs = [], { spawn, listen = LISTEN_LINE } = {}) {
    const peer = new GossipPeer(program, ['--gossip', topic, ...extraArgs], { spawn })
    ;[, peer.addr, peer.id] = await peer.child.waitFor(listen, 30_000)
    return peer
  }

  async dial (addr) {
    const m = await this.child.ask(`dial ${addr}`, /^(CONNECTED \S+|ERROR dial .*)$/, 30_000)
    if (!m[1].startsWith('CONNECTED ')) throw new Error(`${m[1]}\n${this.child.describe()}`)
    return m[1].slice('CONNECTED '.length)
  }

  // -> { ok, refused, first, last, error } (times as BigInt ns)
  async publish (count, size, timeoutMs = 60_000) {
    return published(await this.child.ask(`publish ${count} ${size}`, PUBLISHED_LINE, timeoutMs))
  }

  async publishHex (hex, timeoutMs = 20_000) {
    return published(await this.child.ask(`publish_hex ${hex}`, PUBLISHED_LINE, timeoutMs))
  }

  // -> { reached, messages, bytes, first, last }
  async wait (n, timeoutMs = 60_000) {
    const m = await this.child.ask(`wait ${n} ${timeoutMs}`, WAIT_LINE, timeoutMs + 30_000)
    if (m[1] != null) {
      return { reached: true, messages: Number(m[1]), bytes: Number(m[2]), first: BigInt(m[3]), last: BigInt(m[4]) }
    }
    return { reached: false, messages: Number(m[5]), bytes: Number(m[6]) }
  }

  async peers () {
    const m = await this.child.ask('peers', /^PEERS (\d+) (\S+)$/)
    return m[2] === '-' ? [] : m[2].split(',')
  }

  async mesh () {
    return Number((await this.child.ask('mesh', /^MESH (\d+)$/))[1])
  }

  // MESSAGE lines so far: { from, size, sha256, at }
  messages () {
    return this.child.lines.map(l => l.match(/^MESSAGE (\S+) (\d+) ([0-9a-f]{64}) (\d+)$/)).filter(Boolean)
      .map(m => ({ from: m[1], size: Number(m[2]), sha256: m[3], at: BigInt(m[4]) }))
  }

  subscribed (id, topic) {
    return this.child.lines.includes(`SUBSCRIBED ${id} ${topic}`)
  }

  async quit () {
    if (!this.child.alive) return this.child.exited
    this.child.send('quit')
    try {
      return await this.child.wait(10_000)
    } catch {
      return this.child.exited
    }
  }

  stop () { return this.child.stop() }
}

function published (m) {
  return { ok: Number(m[1]), refused: Number(m[2]), first: BigInt(m[3]), last: BigInt(m[4]), error: m[5] }
}

// Resolves once pred() gives a truthy value (polled), with that value;
// fails after timeoutMs naming `what`, with describe() when given.
export async function eventually (pred, { timeoutMs = 20_000, every = 25, what = 'condition', describe } = {}) {
  const deadline = Date.now() + timeoutMs
  while (true) {
    const v = await pred()
    if (v) return v
    if (Date.now() > deadline) throw new Error(`timed out after ${timeoutMs} ms waiting for ${what}${describe != null ? `\n${describe()}` : ''}`)
    await new Promise(resolve => setTimeout(resolve, every))
  }
}
