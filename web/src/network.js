// The Network card: the node's peers and traffic, from /api/status every
// 2 s while the page is visible. The node gives running byte counts; the
// rates are the differences between two answers, over the node's own
// clock. Everything kept is bounded: the graph holds the last 5 minutes in
// a fixed ring, and the table keeps one row per listed peer, made when the
// peer first appears and then only written where a cell's text changed, so
// a page left open for hours does not churn its DOM every 2 s.
import { makeButton } from './button.js'
import { formatSize } from './format.js'
import { TrafficRing, drawTraffic } from './network_graph.js'

const POLL_MS = 2000
const HISTORY = 150 // samples of the graph: 5 minutes at 2 s

// What /api/status answers mean, for people.
async function fetchStatus () {
  const res = await fetch('/api/status')
  if (res.ok) return { status: await res.json() }
  return { error: res.status === 503 ? `${await res.text()}; trying again.` : `The node answered HTTP ${res.status}.` }
}

export function shortId (id) {
  return id.length > 16 ? `${id.slice(0, 8)}…${id.slice(-6)}` : id
}

export function formatDuration (ms) {
  const s = Math.floor(ms / 1000)
  if (s < 60) return `${s} s`
  const min = Math.floor(s / 60)
  if (min < 60) return `${min} min`
  const h = Math.floor(min / 60)
  return min % 60 ? `${h} h ${min % 60} min` : `${h} h`
}

const formatRateOf = (bytesPerSecond) => bytesPerSecond == null ? '–' : `${formatSize(bytesPerSecond)}/s`

const GOSSIP_ROLES = { explicit: 'explicit gossip peer', mesh: 'in the topic mesh', connected: 'connected only' }

export class Network {
  constructor ({ body, table, empty, message, summary, details, graph, caption }) {
    Object.assign(this, { body, table, empty, message, summary, details, graph, caption })
    this.timer = null
    this.last = null // { time_ms, bytes_in, bytes_out } of the previous answer, for rates
    this.peerBytes = new Map() // peer id → { in, out } running counts at the previous answer
    this.rates = new Map() // peer id → { in, out } bytes per second
    this.history = new TrafficRing(HISTORY)
    this.rows = new Map() // peer id → its row and cells
    this.detailCells = new Map() // term → its <dd>
    this.listeners = []
    this.published = null // the newest published packet's number at the last answer
    document.addEventListener('visibilitychange', () => {
      if (document.visibilityState === 'visible') this.refresh()
      else clearTimeout(this.timer)
    })
    window.addEventListener('resize', () => this.drawGraph())
  }

  // fn(status) after each answer.
  onStatus (fn) { this.listeners.push(fn) }

  // The number of the newest packet the node had published at the last
  // answer (0 when none); null before the first answer.
  lastPublished () {
    return this.published
  }

  say (text, tone = 'error') {
    setText(this.message, text)
    if (this.message.dataset.tone !== tone) this.message.dataset.tone = tone
  }

  schedule () {
    clearTimeout(this.timer)
    if (document.visibilityState === 'hidden') return
    this.timer = setTimeout(() => this.refresh(), POLL_MS)
  }

  async refresh () {
    clearTimeout(this.timer)
    try {
      const { status, error } = await fetchStatus()
      if (error) this.say(error)
      else this.take(status)
    } catch {
      this.say('The node did not answer; the list may be out of date.')
    }
    this.schedule()
  }

  take (status) {
    this.say('', 'ok')
    const prev = this.last
    const seconds = prev ? (status.time_ms - prev.time_ms) / 1000 : 0
    const rate = (now, before) => (seconds > 0 && now != null && before != null && now >= before) ? (now - before) / seconds : null
    const bytes = new Map()
    this.rates.clear()
    for (const peer of status.connected) {
      const before = this.peerBytes.get(peer.id)
      this.rates.set(peer.id, { in: rate(peer.bytes_in, before?.in), out: rate(peer.bytes_out, before?.out) })
      bytes.set(peer.id, { in: peer.bytes_in, out: peer.bytes_out })
    }
    this.peerBytes = bytes
    if (prev) this.history.push(rate(status.traffic.bytes_in, prev.bytes_in) ?? 0, rate(status.traffic.bytes_out, prev.bytes_out) ?? 0)
    this.last = { time_ms: status.time_ms, bytes_in: status.traffic.bytes_in, bytes_out: status.traffic.bytes_out }
    this.published = status.published.at(-1)?.number ?? 0
    this.render(status)
    this.drawGraph()
    for (const fn of this.listeners) fn(status)
  }

  render (status) {
    const c = status.connected.length
    const d = status.discovered.length
    setText(this.summary, `${c} connected · ${d} not connected · up ${formatDuration(status.process.uptime_ms)}`)
    this.renderDetails(status)

    // Rows are kept by peer id: only a peer that comes or goes makes or
    // removes one, and a row that moves (connected peers first) keeps its
    // button, so the focus is given back to the same element.
    const focused = this.body.contains(document.activeElement) ? document.activeElement : null
    const listed = new Set()
    let place = this.body.firstElementChild
    const show = (id, state, texts) => {
      listed.add(id)
      const row = this.rowOf(id)
      if (row.tr.dataset.state !== state) row.tr.dataset.state = state
      for (let i = 0; i < texts.length; i++) setText(row.cells[i], texts[i])
      if (row.tr === place) place = place.nextElementSibling
      else this.body.insertBefore(row.tr, place)
    }
    for (const p of status.connected) show(p.id, 'connected', this.connectedCells(p))
    for (const p of status.discovered) show(p.id, 'disconnected', discoveredCells(p))
    for (const [id, row] of this.rows) {
      if (listed.has(id)) continue
      row.tr.remove()
      this.rows.delete(id)
    }
    if (focused && focused.isConnected && document.activeElement !== focused) focused.focus()
    const rows = this.rows.size
    if (this.table.hidden !== (rows === 0)) this.table.hidden = rows === 0
    if (this.empty.hidden !== (rows > 0)) this.empty.hidden = rows > 0
  }

  // The row of a peer, made the first time it is listed.
  rowOf (id) {
    let row = this.rows.get(id)
    if (row) return row
    const tr = document.createElement('tr')
    tr.dataset.peer = id
    const head = document.createElement('th')
    head.scope = 'row'
    const name = document.createElement('code')
    name.className = 'peer-id'
    name.textContent = shortId(id)
    name.title = id
    head.append(name, ' ', this.copyButton(id, `Copy the peer id ${shortId(id)}`))
    tr.append(head)
    const cells = CELLS.map(([label, className]) => {
      const td = document.createElement('td')
      td.dataset.label = label
      if (className) td.className = className
      tr.append(td)
      return td
    })
    row = { tr, cells }
    this.rows.set(id, row)
    return row
  }

  connectedCells (p) {
    const r = this.rates.get(p.id)
    const state = `Connected (${p.direction}, ${formatDuration(p.connected_ms)}), ${GOSSIP_ROLES[p.gossip] ?? p.gossip}` +
      (p.protocols.length ? `; speaks ${p.protocols.join(', ')}` : '')
    return [
      p.addresses[0] ?? '–',
      state,
      p.rtt_ms == null ? '–' : `${p.rtt_ms.toFixed(1)} ms`,
      `in ${formatRateOf(r?.in)}, out ${formatRateOf(r?.out)}`
    ]
  }

  copyButton (text, accessibleName) {
    let reset = null
    const button = makeButton({
      label: 'Copy',
      accessibleName,
      tone: 'small',
      onClick: async () => {
        try {
          await navigator.clipboard.writeText(text)
          button.textContent = 'Copied'
        } catch {
          button.textContent = 'Copy failed'
        }
        clearTimeout(reset)
        reset = setTimeout(() => { button.textContent = 'Copy' }, 1500)
      }
    })
    return button
  }

  renderDetails (s) {
    const gossip = s.gossip
    const items = [
      ['Peer id', s.peer_id],
      ['Listening at', s.listen_addresses.join(', ') || '–'],
      ['Gossip', gossip
        ? `${gossip.published_messages} published (${formatSize(gossip.published_bytes)}), ${gossip.received_messages} received (${formatSize(gossip.received_bytes)}), ` +
          `${gossip.relayed_messages} relayed (${formatSize(gossip.relayed_bytes)}), ${gossip.refused} refused, ${gossip.duplicates_dropped} duplicates dropped`
        : '–'],
      ['Kademlia', `${s.kad.routing_table} peers in the routing table, ${s.kad.records} records stored`],
      ['Reachability (AutoNAT)', s.autonat],
      ['UPnP', s.upnp ? `port ${s.upnp.port} mapped on the gateway${s.upnp.external_address ? ` (${s.upnp.external_address})` : ''}` : 'no mapping'],
      ['Traffic', `${formatSize(s.traffic.bytes_in)} in, ${formatSize(s.traffic.bytes_out)} out`],
      ['Process', `${s.process.rss_bytes == null ? '–' : formatSize(s.process.rss_bytes)} resident, ${s.process.open_files ?? '–'} open files`]
    ]
    // The terms never change: the list is made once and its values written
    // where they changed.
    for (const [term, value] of items) {
      let dd = this.detailCells.get(term)
      if (!dd) {
        const dt = document.createElement('dt')
        dt.textContent = term
        dd = document.createElement('dd')
        this.details.append(dt, dd)
        this.detailCells.set(term, dd)
      }
      setText(dd, value)
    }
  }

  drawGraph () {
    const h = this.history
    const minutes = Math.max(1, Math.round(h.length * POLL_MS / 60000))
    const text = h.length
      ? `Now ${formatRateOf(h.newest('in'))} in and ${formatRateOf(h.newest('out'))} out; peak ${formatRateOf(h.peak())} over the last ${minutes} min.`
      : 'The traffic graph starts with the second answer from the node.'
    setText(this.caption, text)
    const label = `Bytes in and out per second. ${text}`
    if (this.graph.getAttribute('aria-label') !== label) this.graph.setAttribute('aria-label', label)
    drawTraffic(this.graph, h)
  }
}

// The table's cells after the peer's name: their labels (shown in place of
// the header on a narrow screen) and classes.
const CELLS = [['Address', 'peer-address'], ['State'], ['Round trip'], ['Rates']]

function discoveredCells (p) {
  return [
    p.addresses.at(-1) ?? '–',
    `Not connected${p.why ? `: ${p.why}` : ''} (seen ${formatDuration(p.last_seen_ms)} ago)`,
    '–',
    '–'
  ]
}

// Writes an element's text only where it changed, and into the text node
// it already has: assigning textContent makes a new node every time, and
// the table rewrites some hundred cells every 2 s.
function setText (element, text) {
  const node = element.firstChild
  if (node !== null && node === element.lastChild && node.nodeType === Node.TEXT_NODE) {
    if (node.data !== text) node.data = text
  } else if (element.textContent !== text) {
    element.textContent = text
  }
}
