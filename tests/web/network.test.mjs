// The Network card in headless Chromium against the real node: a real
// js-libp2p peer appears in the table when it connects and turns to "not
// connected" when it stops; the traffic graph gets its samples; a chat
// line says how many peers it reached; the copy button works from the
// keyboard; and the card fits a 360 px window. Between answers the table
// keeps its rows and text nodes and writes only the cells that changed,
// the graph's samples are a fixed ring, and the chat history keeps a
// bounded number of lines.
import { after, before, describe, test } from 'node:test'
import assert from 'node:assert/strict'
import fs from 'node:fs'

import { loopbackAddress, startNode } from '../support/node.mjs'
import { waitConsole, waitPortFree } from '../support/console.mjs'
import { eventually } from '../interop/gossip_driver.mjs'
import { joinGossip } from '../interop/js_peer.mjs'
import { ORIGIN, consoleWorkspace, launchBrowser, recordRequests, screenshot } from './browser.mjs'
import { TrafficRing } from '../../web/src/network_graph.js'
import { HISTORY_LINES } from '../../web/src/chat.js'

const TOPIC = 'tavrin-chat'

let ws, node, self, browser, page, requests
const peers = []

const joinPeer = () => joinGossip(self, TOPIC, peers)

const row = (id) => page.locator(`#peer-body tr[data-peer="${id}"]`)

before(async () => {
  ws = consoleWorkspace()
  await waitPortFree()
  node = await startNode({ cwd: ws.run })
  await waitConsole()
  self = await loopbackAddress(node)
  browser = await launchBrowser()
  await browser.context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: ORIGIN })
  requests = recordRequests(browser.context)
  page = await browser.context.newPage()
  page.on('pageerror', (e) => { throw e })
})

after(async () => {
  for (const p of peers) await p.stop().catch(() => {})
  await browser?.close()
  await node?.stop()
  if (ws) fs.rmSync(ws.root, { recursive: true, force: true })
})

describe('the Network card', { timeout: 120_000 }, () => {
  test('alone, the card shows this node and no peer', async () => {
    await page.goto(`${ORIGIN}/app`)
    await page.locator('#network-summary', { hasText: '0 connected' }).waitFor()
    assert.equal(await page.locator('#peer-empty').isVisible(), true)
    assert.equal(await page.locator('#peer-table').isVisible(), false)
    await page.locator('#network .node-details summary').click()
    await page.locator('#node-details dd', { hasText: self.id }).waitFor()
  })

  test('a peer appears when it connects and turns to not connected when it stops', async () => {
    const js = await joinPeer()
    const id = js.peerId.toString()
    await row(id).and(page.locator('[data-state=connected]')).waitFor({ timeout: 15_000 })
    const cells = await row(id).locator('td').allTextContents()
    assert.match(cells[0], /^\/ip4\/127\.0\.0\.1\/tcp\/\d+$/)
    assert.match(cells[1], /^Connected \(inbound, /)
    // The round trip comes with our first ping, the rates from the second answer on.
    await row(id).locator('td', { hasText: / ms$/ }).waitFor({ timeout: 15_000 })
    await row(id).locator('td', { hasText: /^in .*\/s, out .*\/s$/ }).waitFor({ timeout: 15_000 })
    await page.locator('#traffic-caption', { hasText: /^Now / }).waitFor({ timeout: 15_000 })
    assert.match(await page.getAttribute('#traffic-graph', 'aria-label'), /in and .* out/)
    await screenshot(page, 'network-connected')

    await js.stop()
    await row(id).and(page.locator('[data-state=disconnected]')).waitFor({ timeout: 15_000 })
    const [address, state] = await row(id).locator('td').allTextContents()
    assert.equal(address, cells[0], 'where it was last seen')
    assert.match(state, /^Not connected: disconnected: .+ \(seen \d+ s ago\)$/)
    await page.locator('#network-summary', { hasText: '0 connected · 1 not connected' }).waitFor()
  })

  test('a chat line says how many peers it reached', async () => {
    const js = await joinPeer()
    await row(js.peerId.toString()).and(page.locator('[data-state=connected]')).waitFor({ timeout: 15_000 })
    await page.fill('#hardware-id', 'BOARD-7d1e-4c2a-b9f0')
    await page.fill('#password', 'correct horse battery')
    await page.press('#password', 'Enter')
    await page.locator('#engine-state', { hasText: 'Unlocked' }).waitFor({ timeout: 30_000 })
    await page.fill('#chat-input', 'hello peers')
    await page.press('#chat-input', 'Enter')
    const item = page.locator('.chat-item').last()
    await item.locator('.chat-reach', { hasText: 'reached 1 peer' }).waitFor({ timeout: 15_000 })
    assert.equal(await item.locator('.chat-state').textContent(), 'Sent to the engine · reached 1 peer')
  })

  test('answers that bring no new peer remake no row', async () => {
    // Counts the status requests and every row added to or removed from
    // the table from here on; the connection's age and rates still change.
    await page.evaluate(() => {
      const body = document.getElementById('peer-body')
      const cells = [...body.querySelectorAll('td')]
      const watch = { rows: [...body.children], cells, texts: cells.map((td) => td.firstChild), before: cells.map((td) => td.textContent), added: 0, removed: 0, asked: 0 }
      window.rowWatch = watch
      new MutationObserver((records) => {
        for (const r of records) {
          watch.added += r.addedNodes.length
          watch.removed += r.removedNodes.length
        }
      }).observe(body, { childList: true })
      const fetchBefore = window.fetch
      window.fetch = (url, ...rest) => {
        if (String(url).includes('/api/status')) watch.asked++
        return fetchBefore(url, ...rest)
      }
    })
    // The third request is made after two answers were taken.
    await eventually(() => page.evaluate(() => window.rowWatch.asked >= 3), { timeoutMs: 15_000, every: 100, what: 'three status requests' })
    const seen = await page.evaluate(() => {
      const w = window.rowWatch
      const rows = [...document.getElementById('peer-body').children]
      return {
        added: w.added,
        removed: w.removed,
        same: rows.length === w.rows.length && rows.every((tr, i) => tr === w.rows[i]),
        // A cell whose text changed keeps its text node.
        textNodesKept: w.cells.every((td, i) => td.firstChild === w.texts[i]),
        changed: w.cells.filter((td, i) => td.textContent !== w.before[i]).length
      }
    })
    assert.ok(seen.changed > 0, 'no cell changed between the answers')
    assert.deepEqual({ ...seen, changed: undefined }, { added: 0, removed: 0, same: true, textNodesKept: true, changed: undefined })
    await row(peers.at(-1).peerId.toString()).and(page.locator('[data-state=connected]')).waitFor()
  })

  test('the chat history keeps its newest lines, and lets the older go even while the node does not answer', async () => {
    // Without answers the reach of a line is never settled: what follows
    // it must still let go of the lines the history drops.
    await page.route('**/api/status', (r) => r.abort())
    const cdp = await browser.context.newCDPSession(page)
    try {
      await cdp.send('Performance.enable')
      const send = async (from, count) => {
        await page.evaluate(({ from, count }) => {
          const input = document.getElementById('chat-input')
          const form = document.getElementById('chat-form')
          for (let i = from; i < from + count; i++) {
            input.value = `line ${i}`
            form.requestSubmit()
          }
        }, { from, count })
        await eventually(() => page.evaluate(() => !document.querySelector('.chat-item[data-state=pending]')), { timeoutMs: 30_000, every: 100, what: 'every line answered' })
        await cdp.send('HeapProfiler.collectGarbage')
        const { metrics } = await cdp.send('Performance.getMetrics')
        return metrics.find((m) => m.name === 'Nodes').value
      }
      const full = await send(0, HISTORY_LINES)
      const later = await send(HISTORY_LINES, 60)
      const lines = await page.locator('.chat-item .chat-text').allTextContents()
      assert.equal(lines.length, HISTORY_LINES)
      assert.equal(lines[0], 'line 60')
      assert.equal(lines.at(-1), `line ${HISTORY_LINES + 59}`)
      // Each line is 7 nodes; 60 lines kept alive would be 420 more.
      assert.ok(later - full < 100, `${later - full} more DOM nodes alive after 60 more lines`)
    } finally {
      await cdp.detach().catch(() => {})
      await page.unroute('**/api/status')
    }
  })

  test('the copy button works from the keyboard', async () => {
    const id = peers.at(-1).peerId.toString()
    const button = row(id).getByRole('button', { name: /^Copy the peer id / })
    await button.focus()
    await page.keyboard.press('Enter')
    await row(id).getByRole('button', { name: /^Copy the peer id / }).and(page.locator('text=Copied')).waitFor()
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), id)
  })

  test('the card fits a 360 px window, and the page asked nothing but the node', async () => {
    await page.setViewportSize({ width: 360, height: 800 })
    await page.locator('#network').scrollIntoViewIfNeeded()
    const overflow = await page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth)
    assert.ok(overflow <= 0, `the page is ${overflow} px wider than the window`)
    const box = await page.locator('#traffic-graph').boundingBox()
    assert.ok(box.width > 200 && box.width <= 360, JSON.stringify(box))
    await screenshot(page, 'network-360', { fullPage: true })
    assert.ok(requests.every((u) => u.startsWith(ORIGIN) || u.startsWith('data:')), requests.filter((u) => !u.startsWith(ORIGIN)).join('\n'))
  })
})

describe('the traffic graph keeps a fixed ring of samples', () => {
  // Sample i is (i, 2i), but the first is a spike: it counts for the peak
  // until it is overwritten.
  const SPIKE = 1e12
  const cases = [
    { pushed: 1, length: 1, oldest: SPIKE, newest: SPIKE, peak: SPIKE },
    { pushed: 150, length: 150, oldest: SPIKE, newest: 149, peak: SPIKE },
    { pushed: 151, length: 150, oldest: 1, newest: 150, peak: 300 },
    { pushed: 400, length: 150, oldest: 250, newest: 399, peak: 798 }
  ]
  for (const c of cases) {
    test(`after ${c.pushed} samples`, () => {
      const ring = new TrafficRing(150)
      for (let i = 0; i < c.pushed; i++) ring.push(i === 0 ? SPIKE : i, i === 0 ? SPIKE : 2 * i)
      assert.equal(ring.length, c.length)
      assert.equal(ring.at('in', 0), c.oldest)
      assert.equal(ring.newest('in'), c.newest)
      assert.equal(ring.at('out', c.length - 1), c.newest === SPIKE ? SPIKE : 2 * c.newest)
      assert.equal(ring.peak(), c.peak)
      assert.equal(ring.in.length, 150, 'the buffers do not grow')
    })
  }
  test('empty', () => assert.equal(new TrafficRing(150).newest('in'), null))
})
