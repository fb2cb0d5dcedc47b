// Malformed-input probes against a listener: raw TCP bytes before any
// handshake, and raw bytes inside a genuine Noise session where Yamux frames
// belong. Each resolves with how and when the listener ended the connection.
import net from 'node:net'

import { createPeer } from './js_peer.mjs'

// Writes `bytes` on a plain TCP connection and waits for the listener to
// close it. Resolves { closedAfterMs }, or { open: true } after timeoutMs.
export function rawTcpProbe (host, port, bytes, timeoutMs) {
  return new Promise((resolve, reject) => {
    const t0 = Date.now()
    const socket = net.connect({ host, port })
    const timer = setTimeout(() => { socket.destroy(); resolve({ open: true }) }, timeoutMs)
    socket.on('connect', () => socket.write(bytes))
    socket.on('data', () => {})
    // A reset is as good a refusal as a close.
    socket.on('error', err => { if (err.code !== 'ECONNRESET' && err.code !== 'EPIPE') { clearTimeout(timer); reject(err) } })
    socket.on('close', () => { clearTimeout(timer); resolve({ closedAfterMs: Date.now() - t0 }) })
  })
}

// A stream-muxer stand-in registered as "/yamux/1.0.0": once Noise is up and
// the muxer is negotiated, it writes `frames` raw into the secure channel,
// keeps its side open, and records what the peer sends until it closes.
function rawMuxer (frames, probe) {
  let stop
  const stopped = new Promise(resolve => { stop = resolve })
  return {
    protocol: '/yamux/1.0.0',
    createStreamMuxer () {
      return {
        protocol: '/yamux/1.0.0',
        streams: [],
        async newStream () { throw new Error('the raw prober opens no streams') },
        async close () { stop() },
        abort () { stop() },
        source: (async function * () {
          probe.sentAt = Date.now()
          yield * frames
          await stopped
        })(),
        async sink (source) {
          try {
            for await (const item of source) {
              probe.received.push(...(item instanceof Uint8Array ? [item] : item))
            }
            probe.end({ how: 'eof' })
          } catch (err) {
            probe.end({ how: 'error', err })
          }
          stop()
        }
      }
    }
  }
}

// Dials `target` with Noise and the raw muxer, sends `frames` and waits for
// the peer to drop the connection. Resolves { closedAfterMs, received } or
// { open: true, received } after timeoutMs.
export async function secureChannelProbe (target, frames, timeoutMs) {
  const probe = { received: [] }
  const ended = new Promise(resolve => { probe.end = resolve })
  const node = await createPeer({
    listen: [],
    protocols: false,
    connectionMonitor: false,
    streamMuxers: [() => rawMuxer(frames, probe)]
  })
  try {
    await node.dial(target, { signal: AbortSignal.timeout(20_000) })
    let timer
    const timeout = new Promise(resolve => { timer = setTimeout(() => resolve(null), timeoutMs) })
    const end = await Promise.race([ended, timeout])
    clearTimeout(timer)
    const received = Buffer.concat(probe.received.map(c => c.subarray()))
    if (end == null) return { open: true, received }
    return { closedAfterMs: Date.now() - probe.sentAt, received }
  } finally {
    await node.stop()
  }
}

// Yamux header: version, type, flags (u16), stream id (u32), length (u32).
export function yamuxHeader ({ version = 0, type, flags = 0, stream = 0, length = 0 }) {
  const h = Buffer.alloc(12)
  h.writeUInt8(version, 0)
  h.writeUInt8(type, 1)
  h.writeUInt16BE(flags, 2)
  h.writeUInt32BE(stream, 4)
  h.writeUInt32BE(length, 8)
  return h
}

// The Go Away frames among bytes the peer sent, if they parse as Yamux.
export function goAwayCodes (bytes) {
  const codes = []
  let pos = 0
  while (pos + 12 <= bytes.length) {
    const type = bytes[pos + 1]
    const length = bytes.readUInt32BE(pos + 8)
    if (bytes[pos] !== 0) break
    if (type === 3) codes.push(length)
    pos += 12 + (type === 0 ? length : 0)
  }
  return codes
}
