// How one upload's slices reach the node.
//
// The fast way is one WebSocket on /send_slices: every binary message is
// one slice, which the node appends whole in the order it arrives and
// answers with one text message, {"status":200,"size":<file size>} or
// {"status":500,"error":"<its console line>","size":<file size>}. The order
// on the socket is the order in the file, so a few slices may travel
// unanswered (the window) without waiting a round trip for each.
//
// Where the upgrade fails (a node without the route, something between that
// refuses WebSockets) the slices go as one POST each to /send_slice, each
// after the answer to the one before: the node appends concurrent requests
// in the order their writes finish, so only one may be under way.
//
// Both channels: send(slice) resolves once the slice may be counted as
// sent (on the socket, when the window has room again; over POST, once it
// is stored) and rejects with one of the errors below; finish() resolves
// once every slice is stored; cancel() stops, and settled() resolves once
// the node can no longer add anything of this upload to the file.
import * as api from './api.js'

// Slices in flight on the socket. 1, 4 and 8 were measured (64 MiB sealed
// in the page, Chromium, one node on loopback): see bench/page_transfer.sh.
export const WINDOW = 8

// How long the upgrade may take before the page falls back to POSTs.
const OPEN_MS = 10_000
// How long a cancelled socket may take to close.
const CLOSE_MS = 5_000

export class Cancelled extends Error {}

// The connection broke (the node stopped, the network went away).
export class NoAnswer extends Error {}

// The node answered a slice with something other than 200; `said` is its
// console line, when it printed one.
export class SliceRefused extends Error {
  constructor (status, said = '') {
    super(`slice refused with ${status}`)
    this.status = status
    this.said = said
  }
}

// The node holds another size than this upload sent: something else wrote
// to the same file.
export class SizeMismatch extends Error {
  constructor (size, expected) {
    super(`size ${size} instead of ${expected}`)
    this.size = size
    this.expected = expected
  }
}

// Resolves with the channel to use for `name`. onStored(size) is called
// with the node's file size after each answered slice, where it says it.
export async function openSliceChannel (name, { onStored = () => {}, window = WINDOW } = {}) {
  const socket = await upgrade(name)
  return socket ? new SocketChannel(socket, window, onStored) : new PostChannel(name)
}

// The open socket, or null when the upgrade failed or took too long.
function upgrade (name) {
  const url = new URL(`/send_slices?${new URLSearchParams({ name })}`, location.href)
  url.protocol = url.protocol === 'https:' ? 'wss:' : 'ws:'
  return new Promise((resolve) => {
    let socket
    try {
      socket = new WebSocket(url)
    } catch {
      return resolve(null)
    }
    socket.binaryType = 'arraybuffer'
    const timer = setTimeout(() => socket.close(), OPEN_MS)
    socket.onopen = () => {
      clearTimeout(timer)
      socket.onclose = null
      resolve(socket)
    }
    socket.onclose = () => {
      clearTimeout(timer)
      resolve(null)
    }
  })
}

class SocketChannel {
  constructor (socket, window, onStored) {
    this.socket = socket
    this.window = window
    this.onStored = onStored
    this.reportsStored = true
    this.expected = [] // the file size each unanswered slice should leave
    this.sent = 0
    this.failure = null
    this.wake = null
    this.closed = new Promise((resolve) => socket.addEventListener('close', resolve, { once: true }))
    socket.onmessage = ({ data }) => this.answer(data)
    socket.onclose = ({ code, reason }) => this.fail(closeError(code, reason))
  }

  answer (data) {
    let a = null
    try {
      a = typeof data === 'string' ? JSON.parse(data) : null
    } catch {}
    const expected = this.expected.shift()
    if (a === null || typeof a.status !== 'number' || expected === undefined) {
      return this.fail(new Error('The node answered a slice with something this page does not understand.'))
    }
    if (a.status !== 200) return this.fail(new SliceRefused(a.status, a.error ?? ''))
    if (a.size !== expected) return this.fail(new SizeMismatch(a.size, expected))
    this.onStored(a.size)
    this.changed()
  }

  // The first failure counts; the socket is closed at once, so that nothing
  // more is sent into a file that is already wrong (what is on its way may
  // still be stored: settled() waits for that).
  fail (error) {
    if (this.failure) return
    this.failure = error
    if (this.socket.readyState < WebSocket.CLOSING) this.socket.close(1000)
    this.changed()
  }

  changed () {
    const wake = this.wake
    this.wake = null
    wake?.()
  }

  async until (done) {
    while (!this.failure && !done()) await new Promise((resolve) => { this.wake = resolve })
    if (this.failure) throw this.failure
  }

  async send (slice) {
    await this.until(() => this.expected.length < this.window)
    this.sent += slice.length
    this.expected.push(this.sent)
    this.socket.send(slice)
  }

  async finish () {
    await this.until(() => this.expected.length === 0)
    this.socket.close(1000)
  }

  cancel () { this.fail(new Cancelled()) }

  // The node reads the next message only after it appended the one
  // before, and closes after the last: once the socket is closed, the
  // file no longer grows.
  settled () { return Promise.race([this.closed, new Promise((resolve) => setTimeout(resolve, CLOSE_MS))]) }
}

// Why the node (or the network) ended the socket before the last answer.
function closeError (code, reason) {
  if (code === 1006 || code === 1001) return new NoAnswer()
  if (code === 1009) return new Error('The node refused a slice as too large.')
  if (code === 1013) return new Error('The node has no room for more uploads just now: try again in a moment.')
  return new Error(`The node closed the upload's connection (code ${code}${reason ? `: ${reason}` : ''}).`)
}

// Slices are sent as parts of one Blob per sealed piece: the browser
// sends those much faster than array bodies.
class PostChannel {
  constructor (name) {
    this.name = name
    this.reportsStored = false
    this.controller = new AbortController()
    this.piece = null
    this.blob = null
  }

  async send (slice) {
    if (slice.buffer !== this.piece) {
      this.piece = slice.buffer
      this.blob = new Blob([slice.buffer])
    }
    let status
    try {
      status = await api.sendSlice(this.name, this.blob.slice(slice.byteOffset, slice.byteOffset + slice.length), this.controller.signal)
    } catch (e) {
      if (this.controller.signal.aborted) throw new Cancelled()
      throw e instanceof TypeError ? new NoAnswer() : e
    }
    if (status !== 200) throw new SliceRefused(status)
  }

  async finish () {}

  cancel () { this.controller.abort() }

  async settled () {}
}
