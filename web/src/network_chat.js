// How many peers each chat line reached, added to its "Sent to the
// engine" once the node's status lists the packet. The /send answer does
// not say (the engine publishes after it): the node lists each packet it
// published with a running number, its size and the peers that took it.
// A line's packet is the first one, numbered after the newest the page had
// seen when the line was sent, whose size is the sealed size of its text
// (the text plus a 12-byte nonce and a 16-byte tag). Without a status
// from before the line, or with no match within a few answers (a packet
// of another page came first, say), the line stays as it was.
import { utf8Length } from './layout.js'

const SEAL_OVERHEAD = 28
const MAX_TRIES = 5

function describeReach (peers) {
  if (peers === 0) return 'no peer took it'
  return `reached ${peers} peer${peers === 1 ? '' : 's'}`
}

export function followChatReach ({ history, network }) {
  const waiting = new Map() // chat line → { after, bytes, tries }
  const claimed = new Set() // packet numbers already given to a line

  new MutationObserver((records) => {
    for (const r of records) {
      // A line the history let go is not followed any more (without
      // answers from the node nothing else would let it go).
      for (const item of r.removedNodes) waiting.delete(item)
      for (const item of r.addedNodes) {
        if (!(item instanceof HTMLElement) || !item.classList.contains('chat-item')) continue
        const text = item.querySelector('.chat-text')?.textContent ?? ''
        waiting.set(item, { after: network.lastPublished(), bytes: utf8Length(text) + SEAL_OVERHEAD, tries: 0 })
      }
    }
  }).observe(history, { childList: true })

  network.onStatus((status) => {
    for (const [item, line] of waiting) {
      const state = item.dataset.state
      if (state === 'pending') continue
      if (state !== 'sent' || line.after == null || !item.isConnected) {
        waiting.delete(item)
        continue
      }
      const packet = status.published.find((p) => p.number > line.after && p.bytes === line.bytes && !claimed.has(p.number))
      if (packet) {
        claimed.add(packet.number)
        waiting.delete(item)
        if (packet.peers == null) continue
        const reach = document.createElement('span')
        reach.className = 'chat-reach'
        reach.dataset.peers = String(packet.peers)
        reach.textContent = ` · ${describeReach(packet.peers)}`
        item.querySelector('.chat-state')?.append(reach)
      } else if (++line.tries >= MAX_TRIES) {
        waiting.delete(item)
      }
    }
    // Numbers older than anything the node still lists cannot match again.
    const oldest = status.published[0]?.number ?? Infinity
    for (const n of claimed) if (n < oldest) claimed.delete(n)
  })
}
