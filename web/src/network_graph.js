// The traffic graph: bytes per second in and out, newest on the right, on
// a canvas sized to its box (sharp on high-density screens). Colours come
// from the page's own theme, so it follows light and dark.
import { formatSize } from './format.js'

// The last `capacity` samples of in and out, in two fixed arrays written
// round: a page left open for days holds no more than one of a minute.
export class TrafficRing {
  constructor (capacity) {
    this.capacity = capacity
    this.in = new Float64Array(capacity)
    this.out = new Float64Array(capacity)
    this.next = 0 // where the next sample goes
    this.length = 0
  }

  push (bytesIn, bytesOut) {
    this.in[this.next] = bytesIn
    this.out[this.next] = bytesOut
    this.next = (this.next + 1) % this.capacity
    if (this.length < this.capacity) this.length++
  }

  // The i-th sample, oldest first, of 'in' or 'out'.
  at (key, i) {
    return this[key][(this.next - this.length + i + this.capacity) % this.capacity]
  }

  newest (key) { return this.length ? this.at(key, this.length - 1) : null }

  peak () {
    let peak = 0
    for (let i = 0; i < this.length; i++) peak = Math.max(peak, this.in[i], this.out[i])
    return peak
  }
}

// Read from the stylesheet once, and again only when the colour scheme
// changes: reading computed style at every redraw makes garbage for nothing.
let colours = null
function themeColours () {
  if (colours) return colours
  const style = getComputedStyle(document.documentElement)
  const read = (name, fallback) => style.getPropertyValue(name).trim() || fallback
  colours = { line: read('--line', '#ccc'), muted: read('--muted', '#666'), in: read('--accent', '#2457c5'), out: read('--ok', '#1b7a3a') }
  return colours
}
globalThis.matchMedia?.('(prefers-color-scheme: dark)').addEventListener?.('change', () => { colours = null })

const SERIES = ['in', 'out']

export function drawTraffic (canvas, ring) {
  const ratio = window.devicePixelRatio || 1
  const width = Math.max(1, Math.round(canvas.clientWidth * ratio))
  const height = Math.max(1, Math.round(canvas.clientHeight * ratio))
  if (canvas.width !== width) canvas.width = width
  if (canvas.height !== height) canvas.height = height
  const g = canvas.getContext('2d')
  g.clearRect(0, 0, width, height)
  const theme = themeColours()

  const peak = Math.max(1, ring.peak())
  const top = 16 * ratio
  const plot = height - top - 2 * ratio
  const step = width / Math.max(1, ring.capacity - 1)

  g.strokeStyle = theme.line
  g.lineWidth = ratio
  g.beginPath()
  g.moveTo(0, top + plot + 0.5)
  g.lineTo(width, top + plot + 0.5)
  g.stroke()

  g.fillStyle = theme.muted
  g.font = `${11 * ratio}px system-ui, sans-serif`
  g.textBaseline = 'top'
  g.fillText(`${formatSize(peak)}/s`, 2 * ratio, 1 * ratio)

  if (ring.length < 2) return
  g.lineWidth = 2 * ratio
  g.lineJoin = 'round'
  for (const key of SERIES) {
    g.strokeStyle = theme[key]
    g.beginPath()
    for (let i = 0; i < ring.length; i++) {
      const x = width - (ring.length - 1 - i) * step
      const y = top + plot - (ring.at(key, i) / peak) * plot
      if (i === 0) g.moveTo(x, y)
      else g.lineTo(x, y)
    }
    g.stroke()
  }
}
