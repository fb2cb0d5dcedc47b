// A WebSocket client for the tests, over node:tls, written small on purpose:
// it must send what a browser never would (text where binary is expected,
// frames past the size limit, a message broken off halfway, any Origin),
// and show exactly what the console answers (the upgrade's status, each
// text message, the close code).
import crypto from 'node:crypto'
import tls from 'node:tls'

import { PORT } from './console.mjs'

const OP = { continuation: 0x0, text: 0x1, binary: 0x2, close: 0x8, ping: 0x9, pong: 0xa }

// One client frame (always masked, as RFC 6455 requires of clients).
export function frame (opcode, payload = Buffer.alloc(0), { fin = true } = {}) {
  const len = payload.length
  const head = len < 126 ? Buffer.alloc(2) : len < 65536 ? Buffer.alloc(4) : Buffer.alloc(10)
  head[0] = (fin ? 0x80 : 0) | opcode
  if (len < 126) head[1] = 0x80 | len
  else if (len < 65536) { head[1] = 0x80 | 126; head.writeUInt16BE(len, 2) } else { head[1] = 0x80 | 127; head.writeBigUInt64BE(BigInt(len), 2) }
  const mask = crypto.randomBytes(4)
  const body = Buffer.from(payload)
  for (let i = 0; i < body.length; i++) body[i] ^= mask[i & 3]
  return Buffer.concat([head, mask, body])
}

// Opens `path` as a WebSocket. Resolves { status, headers } when the
// console refuses the upgrade, or a channel otherwise:
//   send(bytes) / sendText(text)   one message
//   raw(buffer)                    bytes as they are (frames made with frame())
//   next()                         the next text message from the console
//   closed                         a promise of { code } once the console closes
//   destroy()                      drops the connection without a close
export function openChannel (path, { origin = `https://localhost:${PORT}`, host = `localhost:${PORT}` } = {}) {
  return new Promise((resolve, reject) => {
    const socket = tls.connect({ host: 'localhost', port: PORT, rejectUnauthorized: false, ALPNProtocols: ['http/1.1'] })
    const key = crypto.randomBytes(16).toString('base64')
    const headers = [`GET ${path} HTTP/1.1`, `Host: ${host}`, 'Upgrade: websocket', 'Connection: Upgrade',
      `Sec-WebSocket-Key: ${key}`, 'Sec-WebSocket-Version: 13']
    if (origin !== null) headers.push(`Origin: ${origin}`)
    socket.once('secureConnect', () => socket.write(headers.join('\r\n') + '\r\n\r\n'))
    socket.once('error', reject)

    let buffered = Buffer.alloc(0)
    let upgraded = false
    const messages = []
    const waiting = []
    let closeResolve
    const closed = new Promise(r => { closeResolve = r })
    let closeCode = null
    const deliver = (m) => { const w = waiting.shift(); if (w) w.resolve(m); else messages.push(m) }
    socket.on('close', () => {
      closeResolve({ code: closeCode })
      for (const w of waiting.splice(0)) w.reject(new Error(`the console closed the channel (code ${closeCode})`))
    })

    const channel = {
      send: (bytes) => socket.write(frame(OP.binary, Buffer.from(bytes))),
      sendText: (text) => socket.write(frame(OP.text, Buffer.from(text))),
      raw: (bytes) => socket.write(bytes),
      next: () => messages.length ? Promise.resolve(messages.shift()) : new Promise((resolve, reject) => waiting.push({ resolve, reject })),
      close: () => socket.write(frame(OP.close, Buffer.from([0x03, 0xe8]))),
      destroy: () => socket.destroy(),
      closed,
      socket
    }

    socket.on('data', (chunk) => {
      buffered = Buffer.concat([buffered, chunk])
      if (!upgraded) {
        const end = buffered.indexOf('\r\n\r\n')
        if (end < 0) return
        const head = buffered.subarray(0, end).toString('latin1').split('\r\n')
        buffered = buffered.subarray(end + 4)
        const status = Number(head[0].split(' ')[1])
        const fields = Object.fromEntries(head.slice(1).map(l => [l.slice(0, l.indexOf(':')).toLowerCase(), l.slice(l.indexOf(':') + 1).trim()]))
        if (status !== 101) { socket.destroy(); resolve({ status, headers: fields }); return }
        const accept = crypto.createHash('sha1').update(key + '258EAFA5-E914-47DA-95CA-C5AB0DC85B11').digest('base64')
        if (fields['sec-websocket-accept'] !== accept) { socket.destroy(); reject(new Error('wrong Sec-WebSocket-Accept')); return }
        upgraded = true
        resolve(channel)
      }
      // Server frames are unmasked.
      for (;;) {
        if (buffered.length < 2) return
        const op = buffered[0] & 0x0f
        let len = buffered[1] & 0x7f
        let at = 2
        if (len === 126) { if (buffered.length < 4) return; len = buffered.readUInt16BE(2); at = 4 } else if (len === 127) { if (buffered.length < 10) return; len = Number(buffered.readBigUInt64BE(2)); at = 10 }
        if (buffered.length < at + len) return
        const payload = buffered.subarray(at, at + len)
        buffered = buffered.subarray(at + len)
        if (op === OP.text) deliver(JSON.parse(payload.toString('utf8')))
        else if (op === OP.close) {
          closeCode = payload.length >= 2 ? payload.readUInt16BE(0) : 1005
          socket.write(frame(OP.close, payload.subarray(0, 2)))
          socket.end()
        } else if (op === OP.ping) socket.write(frame(OP.pong, payload))
      }
    })
  })
}

export { OP }
