// The Network card: the node's peers and traffic, from /api/status every
// 2 s while the page is visible. The node gives running byte counts; the
// rates are the differences between two answers, over the node's own
// clock. Everything kept is bounded: the graph holds the last 5 minutes.
import { makeButton } from './button.js'
import { formatSize } from './format.js'
import { drawTraffic } from './network_graph.js'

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
    this.last = null // the previous answer, for rates
    this.rates = new Map() // peer id → { in, out } bytes per second
    this.history = [] // { in, out } bytes per second of the whole node
    this.listeners = []
    this.drawn = null
    this.latest = null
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
    if (this.latest == null) return null
    return this.latest.published.at(-1)?.number ?? 0
  }

  say (text, tone = 'error') {
    this.message.textContent = text
    this.message.dataset.tone = tone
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
    const rates = new Map()
    for (const peer of status.connected) {
      const before = prev?.connected.find((p) => p.id === peer.id)
      rates.set(peer.id, { in: rate(peer.bytes_in, before?.bytes_in), out: rate(peer.bytes_out, before?.bytes_out) })
    }
    this.rates = rates
    if (prev) {
      this.history.push({ in: rate(status.traffic.bytes_in, prev.traffic.bytes_in) ?? 0, out: rate(status.traffic.bytes_out, prev.traffic.bytes_out) ?? 0 })
      if (this.history.length > HISTORY) this.history.splice(0, this.history.length - HISTORY)
    }
    this.last = status
    this.latest = status
    this.render(status)
    this.drawGraph()
    for (const fn of this.listeners) fn(status)
  }

  render (status) {
    const c = status.connected.length
    const d = status.discovered.length
    this.summary.textContent = `${c} connected · ${d} not connected · up ${formatDuration(status.process.uptime_ms)}`
    this.renderDetails(status)

    const rows = [
      ...status.connected.map((p) => this.connectedRow(p)),
      ...status.discovered.map((p) => this.discoveredRow(p))
    ]
    // Redrawn only when a row changed, and the focused button keeps the
    // focus, so that a keyboard user is not thrown out of the table.
    const drawn = JSON.stringify(rows.map((r) => r.key))
    if (drawn === this.drawn) return
    this.drawn = drawn
    const focused = this.body.contains(document.activeElement) ? document.activeElement.getAttribute('aria-label') : null
    this.body.replaceChildren(...rows.map((r) => r.tr))
    this.table.hidden = rows.length === 0
    this.empty.hidden = rows.length > 0
    if (focused) [...this.body.querySelectorAll('button')].find((b) => b.getAttribute('aria-label') === focused)?.focus()
  }

  row ({ id, cells, state }) {
    const tr = document.createElement('tr')
    tr.dataset.peer = id
    tr.dataset.state = state
    const head = document.createElement('th')
    head.scope = 'row'
    const name = document.createElement('code')
    name.className = 'peer-id'
    name.textContent = shortId(id)
    name.title = id
    head.append(name, ' ', this.copyButton(id, `Copy the peer id ${shortId(id)}`))
    tr.append(head)
    for (const [label, text, className] of cells) {
      const td = document.createElement('td')
      td.dataset.label = label
      if (className) td.className = className
      td.textContent = text
      tr.append(td)
    }
    return { tr, key: [id, state, cells.map((c) => c[1])] }
  }

  connectedRow (p) {
    const r = this.rates.get(p.id)
    const state = `Connected (${p.direction}, ${formatDuration(p.connected_ms)}), ${GOSSIP_ROLES[p.gossip] ?? p.gossip}` +
      (p.protocols.length ? `; speaks ${p.protocols.join(', ')}` : '')
    return this.row({
      id: p.id,
      state: 'connected',
      cells: [
        ['Address', p.addresses[0] ?? '–', 'peer-address'],
        ['State', state],
        ['Round trip', p.rtt_ms == null ? '–' : `${p.rtt_ms.toFixed(1)} ms`],
        ['Rates', `in ${formatRateOf(r?.in)}, out ${formatRateOf(r?.out)}`]
      ]
    })
  }

  discoveredRow (p) {
    const state = `Not connected${p.why ? `: ${p.why}` : ''} (seen ${formatDuration(p.last_seen_ms)} ago)`
    return this.row({
      id: p.id,
      state: 'disconnected',
      cells: [
        ['Address', p.addresses.at(-1) ?? '–', 'peer-address'],
        ['State', state],
        ['Round trip', '–'],
        ['Rates', '–']
      ]
    })
  }

  copyButton (text, accessibleName) {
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
        setTimeout(() => { button.textContent = 'Copy' }, 1500)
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
    const key = JSON.stringify(items)
    if (key === this.detailsKey) return
    this.detailsKey = key
    const rows = items.map(([term, value]) => {
      const dt = document.createElement('dt')
      dt.textContent = term
      const dd = document.createElement('dd')
      dd.textContent = value
      return [dt, dd]
    })
    this.details.replaceChildren(...rows.flat())
  }

  drawGraph () {
    const now = this.history.at(-1)
    const peak = Math.max(0, ...this.history.map((h) => Math.max(h.in, h.out)))
    const minutes = Math.max(1, Math.round(this.history.length * POLL_MS / 60000))
    const text = now
      ? `Now ${formatRateOf(now.in)} in and ${formatRateOf(now.out)} out; peak ${formatRateOf(peak)} over the last ${minutes} min.`
      : 'The traffic graph starts with the second answer from the node.'
    this.caption.textContent = text
    this.graph.setAttribute('aria-label', `Bytes in and out per second. ${text}`)
    drawTraffic(this.graph, this.history, HISTORY)
  }
}
