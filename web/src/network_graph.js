// The traffic graph: bytes per second in and out, newest on the right, on
// a canvas sized to its box (sharp on high-density screens). Colours come
// from the page's own theme, so it follows light and dark.
import { formatSize } from './format.js'

function themeColour (name, fallback) {
  return getComputedStyle(document.documentElement).getPropertyValue(name).trim() || fallback
}

export function drawTraffic (canvas, history, capacity) {
  const ratio = window.devicePixelRatio || 1
  const width = Math.max(1, Math.round(canvas.clientWidth * ratio))
  const height = Math.max(1, Math.round(canvas.clientHeight * ratio))
  if (canvas.width !== width) canvas.width = width
  if (canvas.height !== height) canvas.height = height
  const g = canvas.getContext('2d')
  g.clearRect(0, 0, width, height)

  const peak = Math.max(1, ...history.map((h) => Math.max(h.in, h.out)))
  const top = 16 * ratio
  const plot = height - top - 2 * ratio
  const step = width / Math.max(1, capacity - 1)
  const x = (i) => width - (history.length - 1 - i) * step
  const y = (v) => top + plot - (v / peak) * plot

  g.strokeStyle = themeColour('--line', '#ccc')
  g.lineWidth = ratio
  g.beginPath()
  g.moveTo(0, top + plot + 0.5)
  g.lineTo(width, top + plot + 0.5)
  g.stroke()

  g.fillStyle = themeColour('--muted', '#666')
  g.font = `${11 * ratio}px system-ui, sans-serif`
  g.textBaseline = 'top'
  g.fillText(`${formatSize(peak)}/s`, 2 * ratio, 1 * ratio)

  const series = [['in', themeColour('--accent', '#2457c5')], ['out', themeColour('--ok', '#1b7a3a')]]
  g.lineWidth = 2 * ratio
  g.lineJoin = 'round'
  for (const [key, colour] of series) {
    if (history.length < 2) break
    g.strokeStyle = colour
    g.beginPath()
    history.forEach((h, i) => (i === 0 ? g.moveTo(x(i), y(h[key])) : g.lineTo(x(i), y(h[key]))))
    g.stroke()
  }
}
