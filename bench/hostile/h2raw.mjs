// A bare HTTP/2 client over TLS for the hostile rows: it sends exactly the
// frames it is told to (a request without reading its answer, a reset right
// after the request, a body that stops short of its declared length), which
// node:http2 will not do. It follows the server's flow control when it sends
// DATA and acknowledges SETTINGS and PING, unless told not to read at all.
//
// Frame layout (RFC 9113, 4.1): length (24 bits) | type | flags | stream id (31 bits).
// Header blocks use only HPACK literals without indexing and without
// Huffman coding (RFC 7541, 6.2.2), so nothing here keeps HPACK state.
import { EventEmitter } from 'node:events'
import tls from 'node:tls'

const PREFACE = Buffer.from('PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n', 'latin1')
const T = { DATA: 0, HEADERS: 1, RST_STREAM: 3, SETTINGS: 4, PING: 6, GOAWAY: 7, WINDOW_UPDATE: 8, CONTINUATION: 9 }
const END_STREAM = 0x1
const END_HEADERS = 0x4
const ACK = 0x1
const DEFAULT_WINDOW = 65535

function frame (type, flags, stream, payload = Buffer.alloc(0)) {
  const head = Buffer.alloc(9)
  head.writeUIntBE(payload.length, 0, 3)
  head[3] = type
  head[4] = flags
  head.writeUInt32BE(stream & 0x7fffffff, 5)
  return Buffer.concat([head, payload])
}

// HPACK integer with an n-bit prefix (RFC 7541, 5.1).
function hpackInt (value, prefixBits, firstByteFlags = 0) {
  const max = (1 << prefixBits) - 1
  if (value < max) return [firstByteFlags | value]
  const out = [firstByteFlags | max]
  value -= max
  while (value >= 128) { out.push((value % 128) + 128); value = Math.floor(value / 128) }
  out.push(value)
  return out
}

function hpackString (s) {
  const b = Buffer.from(String(s), 'latin1')
  return Buffer.concat([Buffer.from(hpackInt(b.length, 7)), b])
}

export function headerBlock (headers) {
  const parts = []
  for (const [name, value] of headers) parts.push(Buffer.from([0x00]), hpackString(name), hpackString(value))
  return Buffer.concat(parts)
}

// The :status of an answer's header block when the server wrote it in one of
// the forms servers use for it (indexed, or a literal with an indexed name and
// a plain value); '?' otherwise.
const STATIC_STATUS = { 8: '200', 9: '204', 10: '206', 11: '304', 12: '400', 13: '404', 14: '500' }
export function statusOf (block) {
  if (block.length === 0) return '?'
  const b = block[0]
  if (b & 0x80) return STATIC_STATUS[b & 0x7f] ?? '?'
  const idx = (b & 0x40) ? b & 0x3f : b & 0x0f
  if (idx < 8 || idx > 14 || block.length < 2 || (block[1] & 0x80)) return '?'
  const len = block[1] & 0x7f
  return block.subarray(2, 2 + len).toString('latin1')
}

// One connection. Events: 'settings' (first SETTINGS from the server),
// 'headers' (id, status), 'data' (id, n), 'rst' (id, code), 'goaway' (code),
// 'close'. `read: false` pauses the socket right after the first write and
// never reads a byte (and so never acknowledges anything).
export class H2Conn extends EventEmitter {
  constructor ({ host = '127.0.0.1', port, read = true, settings = [], windowUpdates = true }) {
    super()
    this.host = host
    this.port = port
    this.read = read
    this.settings = settings
    this.windowUpdates = windowUpdates
    this.nextId = 1
    this.sendWindow = DEFAULT_WINDOW  // the server's connection window for our DATA
    this.initialStreamWindow = DEFAULT_WINDOW
    this.maxFrame = 16384
    this.streams = new Map()  // id -> { window, closed }
    this.closed = false
    this.closedAt = 0
    this.lastWriteAt = 0
    this.bytesSent = 0
    this.gotSettings = false
    this.buf = Buffer.alloc(0)
    this.waiters = []
  }

  connect (timeoutMs = 10_000) {
    return new Promise((resolve, reject) => {
      const s = tls.connect({ host: this.host, port: this.port, servername: 'localhost', rejectUnauthorized: false, ALPNProtocols: ['h2'] })
      this.socket = s
      const timer = setTimeout(() => { s.destroy(); reject(new Error('connect timeout')) }, timeoutMs)
      s.once('error', e => { clearTimeout(timer); if (!this.openedAt) reject(e) })
      s.on('error', () => {})
      s.once('secureConnect', () => {
        clearTimeout(timer)
        if (s.alpnProtocol !== 'h2') { s.destroy(); reject(new Error(`ALPN gave ${s.alpnProtocol}`)); return }
        this.openedAt = Date.now()
        const payload = Buffer.alloc(6 * this.settings.length)
        this.settings.forEach(([id, v], i) => { payload.writeUInt16BE(id, 6 * i); payload.writeUInt32BE(v, 6 * i + 2) })
        this.write(Buffer.concat([PREFACE, frame(T.SETTINGS, 0, 0, payload)]))
        if (!this.read) s.pause()
        resolve(this)
      })
      s.on('data', d => this.onData(d))
      s.once('close', () => {
        this.closed = true
        this.closedAt = Date.now()
        for (const w of this.waiters.splice(0)) w()
        s.emit('drain')  // nothing more will go out: release the senders
        this.emit('close')
      })
    })
  }

  write (b) {
    if (this.closed) return true
    this.lastWriteAt = Date.now()
    this.bytesSent += b.length
    return this.socket.write(b)
  }

  // Resolves once the server's first SETTINGS came (or after ms).
  waitSettings (ms = 3000) {
    if (this.gotSettings) return Promise.resolve()
    return new Promise(resolve => {
      const t = setTimeout(resolve, ms)
      this.once('settings', () => { clearTimeout(t); resolve() })
    })
  }

  request (headers, { endStream = true } = {}) {
    const id = this.nextId
    this.nextId += 2
    this.streams.set(id, { window: this.initialStreamWindow, closed: false })
    this.write(frame(T.HEADERS, END_HEADERS | (endStream ? END_STREAM : 0), id, headerBlock(headers)))
    return id
  }

  rst (id, code = 8 /* CANCEL */) {
    const st = this.streams.get(id)
    if (st) st.closed = true
    const p = Buffer.alloc(4)
    p.writeUInt32BE(code)
    this.write(frame(T.RST_STREAM, 0, id, p))
  }

  // Sends n bytes of body on stream id as the windows allow; resolves when
  // they are all out, or when the stream or connection is gone.
  async send (id, n, { endStream = false, chunk = Buffer.alloc(16384, 0x61) } = {}) {
    const st = this.streams.get(id)
    let left = n
    while (left > 0) {
      if (this.closed || st.closed) return false
      const room = Math.min(left, this.maxFrame, chunk.length, this.sendWindow, st.window)
      if (room <= 0) { await this.waitWindow(); continue }
      this.sendWindow -= room
      st.window -= room
      left -= room
      const ok = this.write(frame(T.DATA, left === 0 && endStream ? END_STREAM : 0, id, chunk.subarray(0, room)))
      if (!ok) await this.waitDrain()
    }
    return true
  }

  // One promise for every stream that waits on the socket's buffer.
  waitDrain () {
    this.drained ??= new Promise(resolve => this.socket.once('drain', () => { this.drained = null; resolve() }))
    return this.drained
  }

  waitWindow () {
    return new Promise(resolve => this.waiters.push(resolve))
  }

  wake () {
    for (const w of this.waiters.splice(0)) w()
  }

  close () {
    if (!this.closed) this.socket.destroy()
  }

  onData (d) {
    this.buf = this.buf.length ? Buffer.concat([this.buf, d]) : d
    while (this.buf.length >= 9) {
      const len = this.buf.readUIntBE(0, 3)
      if (this.buf.length < 9 + len) break
      const type = this.buf[3]
      const flags = this.buf[4]
      const id = this.buf.readUInt32BE(5) & 0x7fffffff
      const p = this.buf.subarray(9, 9 + len)
      this.buf = this.buf.subarray(9 + len)
      this.onFrame(type, flags, id, p)
    }
  }

  onFrame (type, flags, id, p) {
    switch (type) {
      case T.SETTINGS:
        if (flags & ACK) return
        for (let i = 0; i + 6 <= p.length; i += 6) {
          const key = p.readUInt16BE(i)
          const v = p.readUInt32BE(i + 2)
          if (key === 4) {
            const delta = v - this.initialStreamWindow
            this.initialStreamWindow = v
            for (const st of this.streams.values()) st.window += delta
          } else if (key === 5) this.maxFrame = v
          else if (key === 3) this.maxStreams = v
        }
        this.write(frame(T.SETTINGS, ACK, 0))
        if (!this.gotSettings) { this.gotSettings = true; this.emit('settings') }
        this.wake()
        return
      case T.PING:
        if (!(flags & ACK)) this.write(frame(T.PING, ACK, 0, p))
        return
      case T.WINDOW_UPDATE: {
        const inc = p.readUInt32BE(0) & 0x7fffffff
        if (id === 0) this.sendWindow += inc
        else if (this.streams.has(id)) this.streams.get(id).window += inc
        this.wake()
        return
      }
      case T.HEADERS: {
        let block = p
        if (flags & 0x8) block = block.subarray(1, block.length - block[0])  // padded
        if (flags & 0x20) block = block.subarray(5)  // priority
        this.emit('headers', id, statusOf(block))
        if (flags & END_STREAM) this.endStream(id)
        return
      }
      case T.DATA:
        this.emit('data', id, p.length)
        if (this.windowUpdates && p.length > 0) {
          const inc = Buffer.alloc(4)
          inc.writeUInt32BE(p.length)
          this.write(Buffer.concat([frame(T.WINDOW_UPDATE, 0, 0, inc), frame(T.WINDOW_UPDATE, 0, id, inc)]))
        }
        if (flags & END_STREAM) this.endStream(id)
        return
      case T.RST_STREAM: {
        const st = this.streams.get(id)
        if (st) st.closed = true
        this.emit('rst', id, p.readUInt32BE(0))
        this.wake()
        return
      }
      case T.GOAWAY:
        this.goaway = p.readUInt32BE(4)
        this.emit('goaway', this.goaway)
        this.wake()
    }
  }

  endStream (id) {
    const st = this.streams.get(id)
    if (st) st.closed = true
    this.emit('end', id)
  }
}

export function getHeaders (path, port) {
  return [[':method', 'GET'], [':scheme', 'https'], [':authority', `localhost:${port}`], [':path', path]]
}

export function postHeaders (path, port, length, method = 'POST') {
  const h = [[':method', method], [':scheme', 'https'], [':authority', `localhost:${port}`], [':path', path]]
  if (length != null) h.push(['content-length', String(length)])
  return h
}
