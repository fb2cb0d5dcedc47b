// How fast the page uploads a 64 MiB file to the real node over the slice
// socket, sealing in the browser included: printed for the record, not
// asserted. Playwright turns on DevTools' network events, which copy every
// WebSocket message, so the figure here is far below what a person gets:
// bench/page_transfer.sh measures without them, against references.
import { after, before, test } from 'node:test'
import assert from 'node:assert/strict'
import crypto from 'node:crypto'
import fs from 'node:fs'
import path from 'node:path'

import { startNode } from '../support/node.mjs'
import { waitConsole, waitPortFree } from '../support/console.mjs'
import { CLEAR_CHUNK_LEN } from '../support/vault.mjs'
import { ORIGIN, consoleWorkspace, launchBrowser } from './browser.mjs'

const SIZE = 64 * 1024 * 1024

let ws, node, browser, page

before(async () => {
  ws = consoleWorkspace()
  await waitPortFree()
  node = await startNode({ cwd: ws.run })
  await waitConsole()
  browser = await launchBrowser()
  page = await browser.context.newPage()
  await page.goto(`${ORIGIN}/app`)
  await page.fill('#hardware-id', 'SPEED-TEST-0123456')
  await page.fill('#password', 'speed')
  await page.press('#password', 'Enter')
  await page.locator('#engine-state[data-state=unlocked]').waitFor({ timeout: 30_000 })
})

after(async () => {
  await browser?.close()
  await node?.stop()
  if (ws) fs.rmSync(ws.root, { recursive: true, force: true })
})

test('64 MiB uploaded from the page, sealed in the browser', async (t) => {
  const file = path.join(ws.root, 'big.bin')
  fs.writeFileSync(file, crypto.randomBytes(SIZE))
  const started = performance.now()
  await page.setInputFiles('#file-input', file)
  const row = page.locator('#upload-list > li[data-state=done]')
  await row.waitFor({ timeout: 300_000 })
  const seconds = (performance.now() - started) / 1000
  const pageSeconds = Number(await row.getAttribute('data-seconds'))
  assert.equal(await row.getAttribute('data-channel'), 'socket')

  const sealed = SIZE + (SIZE / CLEAR_CHUNK_LEN) * 28
  assert.equal(fs.statSync(path.join(ws.run, 'downloads', 'big.bin')).size, sealed)
  const line = `64 MiB upload from the page, sealing included: ${(SIZE / 1e6 / seconds).toFixed(1)} MB/s ` +
    `(${seconds.toFixed(2)} s from choosing the file; the page's own count ${pageSeconds.toFixed(2)} s, ${(SIZE / 1e6 / pageSeconds).toFixed(1)} MB/s)`
  t.diagnostic(line)
  console.log(line)

  // The same slices from the same page, nothing sealed: what the browser and
  // the node's slice route carry on their own in this run.
  const reference = await page.evaluate(async () => {
    const slice = 61_440
    const stream = new Blob([new Uint8Array(68 * slice)])
    const count = 256
    const started = performance.now()
    for (let i = 0; i < count; i++) {
      const at = (i % 68) * slice
      const res = await fetch('/send_slice?name=reference.bin', { method: 'POST', body: stream.slice(at, at + slice) })
      if (res.status !== 200) throw new Error(`slice answered ${res.status}`)
    }
    return (count * slice) / 1e6 / ((performance.now() - started) / 1000)
  })
  const ratio = (SIZE / 1e6 / pageSeconds) / reference
  const refLine = `reference, the same 61,440-byte slices unsealed from the page: ${reference.toFixed(1)} MB/s; the upload reaches ${(ratio * 100).toFixed(0)} % of it`
  t.diagnostic(refLine)
  console.log(refLine)
})
