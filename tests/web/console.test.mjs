// The console pages in headless Chromium against the real node: unlock,
// chat, uploads sealed in the browser (progress, cancel, replace, failure)
// over the slice socket and, when its upgrade fails, over POSTs, the vault
// list, downloads in the clear, deletion, and what a download sealed under
// another password shows. The stored files are checked with the vault
// support's own Argon2id and ChaCha20-Poly1305, not the page's.
import { after, before, describe, test } from 'node:test'
import assert from 'node:assert/strict'
import crypto from 'node:crypto'
import fs from 'node:fs'
import path from 'node:path'

import { startNode } from '../support/node.mjs'
import { waitConsole, waitPortFree } from '../support/console.mjs'
import { CLEAR_CHUNK_LEN, SEALED_CHUNK_LEN, masterKey, openChunk } from '../support/vault.mjs'
import { ORIGIN, consoleWorkspace, launchBrowser, recordRequests, screenshot } from './browser.mjs'

const PASSWORD = 'correct horse battery'
const HARDWARE_ID = 'BOARD-7d1e-4c2a-b9f0'
const MAX_SLICE = 61_440

let ws, node, browser, page, requests, key, files

before(async () => {
  key = masterKey(PASSWORD, HARDWARE_ID)
  ws = consoleWorkspace()
  files = fs.mkdtempSync(path.join(ws.root, 'files-'))
  await waitPortFree()
  node = await startNode({ cwd: ws.run })
  await waitConsole()
  browser = await launchBrowser()
  requests = recordRequests(browser.context)
  page = await browser.context.newPage()
  page.on('pageerror', (e) => { throw e })
  await page.addInitScript(installSliceHooks)
})

after(async () => {
  await browser?.close()
  await node?.stop()
  if (ws) fs.rmSync(ws.root, { recursive: true, force: true })
})

const stored = (name) => path.join(ws.run, 'downloads', name)
const badge = () => page.locator('#engine-state')
const uploadRow = (name) => page.locator('#upload-list > li', { has: page.locator('.upload-name', { hasText: name }) }).first()
const vaultRow = (name) => page.locator(`#vault-body tr[data-name="${name}"]`)
const sealedLength = (n) => n + Math.max(1, Math.ceil(n / CLEAR_CHUNK_LEN)) * 28

function writeFile (name, size) {
  const bytes = crypto.randomBytes(size)
  const file = path.join(files, name)
  fs.writeFileSync(file, bytes)
  return { file, bytes }
}

// Opens a stored file the way the node cuts it, with the support's key.
function openStored (bytes, k = key) {
  const out = []
  const nonces = new Set()
  for (let at = 0; at < bytes.length; at += SEALED_CHUNK_LEN) {
    const unit = bytes.subarray(at, at + SEALED_CHUNK_LEN)
    nonces.add(unit.subarray(0, 12).toString('hex'))
    const clear = openChunk(k, unit)
    if (!clear) return null
    out.push(clear)
  }
  return { clear: Buffer.concat(out), units: Math.ceil(bytes.length / SEALED_CHUNK_LEN), nonces: nonces.size }
}

// Runs in the page before its scripts: records the size of every slice the
// page sends (a WebSocket message or a /send_slice body) in hooks.sizes,
// and, as hooks.mode says, lets the socket send as usual ('plain'), holds
// each message back 30 ms ('slow'), holds every message until
// hooks.release() ('gated'), or makes the upgrade fail ('refuse', sent to
// a path the node does not serve). The page's socket still talks to the
// real node in every mode.
function installSliceHooks () {
  const Plain = window.WebSocket
  const plainFetch = window.fetch
  const hooks = window.hooks = { mode: 'plain', sizes: [], sockets: 0 }
  hooks.gate = new Promise((resolve) => { hooks.release = resolve })
  window.fetch = (url, init) => {
    if (String(url).startsWith('/send_slice?')) hooks.sizes.push(init.body.size ?? init.body.byteLength)
    return plainFetch(url, init)
  }
  window.WebSocket = class extends Plain {
    constructor (url, protocols) {
      super(hooks.mode === 'refuse' ? String(url).replace('/send_slices', '/no_such_route') : url, protocols)
      hooks.sockets++
      this.held = hooks.mode === 'gated' ? hooks.gate : Promise.resolve()
    }

    send (data) {
      hooks.sizes.push(data.byteLength ?? data.size)
      if (hooks.mode !== 'slow' && hooks.mode !== 'gated') return super.send(data)
      hooks.arrived?.()
      const pause = hooks.mode === 'slow' ? 30 : 0
      this.held = this.held.then(() => new Promise((resolve) => setTimeout(resolve, pause))).then(() => {
        if (this.readyState === Plain.OPEN) super.send(data)
      })
    }
  }
}

const sliceMode = (mode) => page.evaluate((m) => { window.hooks.mode = m; window.hooks.sizes = [] }, mode)

async function uploadAndWait (paths, state = 'done') {
  await page.setInputFiles('#file-input', paths)
  for (const p of [paths].flat()) await page.waitForSelector(`#upload-list > li[data-state=${state}] >> text=${path.basename(p)}`, { timeout: 60_000 })
}

// Starts uploading a new file of `size` bytes with each slice held back a
// little ('slow'), and waits until `slices` of them are through: the upload
// is still running when the caller steps in.
async function startSlowUpload (name, size, slices) {
  const { file } = writeFile(name, size)
  await sliceMode('slow')
  await page.setInputFiles('#file-input', file)
  await page.waitForFunction((n) => document.querySelector('#upload-list > li progress').value >= n, slices)
  return uploadRow(name)
}

async function download (name) {
  const [dl] = await Promise.all([page.waitForEvent('download'), vaultRow(name).getByRole('button', { name: 'Download' }).click()])
  assert.equal(dl.suggestedFilename(), name)
  return fs.readFileSync(await dl.path())
}

describe('the console in a browser', () => {
  test('the start page leads to the console, which shows the engine locked', async () => {
    await page.goto(ORIGIN)
    await page.getByRole('link', { name: 'Open the console' }).click()
    await page.waitForURL(`${ORIGIN}/app`)
    await page.waitForSelector('html.scripted')
    assert.equal(await badge().textContent(), 'Locked')
    assert.equal(await page.locator('.no-script').isVisible(), false)
    await page.waitForSelector('#vault-empty:not([hidden])')
  })

  test('chat while locked is refused, and the history says so', async () => {
    await page.fill('#chat-input', 'before the unlock')
    await page.press('#chat-input', 'Enter')
    const item = page.locator('.chat-item').last()
    await item.locator('.chat-state', { hasText: 'Refused: the engine is locked' }).waitFor()
    assert.equal(await item.getAttribute('data-state'), 'refused')
    await node.waitFor(n => n.stdout.includes('💬 UI Chat Input: before the unlock'), 5000, 'the chat input line')
    await screenshot(page, 'locked')
  })

  test('identifiers under 8 bytes are refused by the page without asking the node', async () => {
    // Bytes, not characters: three two-byte letters are 6 bytes.
    for (const id of ['', 'short', 'abcdefg', 'ééé']) {
      await page.fill('#hardware-id', id)
      await page.fill('#password', PASSWORD)
      await page.press('#password', 'Enter')
      await page.locator('#unlock-message', { hasText: 'at least 8 bytes' }).waitFor()
      assert.equal(await page.getAttribute('#hardware-id', 'aria-invalid'), 'true', id)
      assert.equal(await badge().textContent(), 'Locked')
    }
    assert.ok(!requests.some(u => u.endsWith('/api/unlock')), 'no unlock request was sent')
    assert.deepEqual(node.stderr.filter(l => l.startsWith('❌ Unlock failed')), [])
  })

  test('unlock with the keyboard alone; the identifier is remembered, the password is not', async () => {
    await page.fill('#hardware-id', '')
    await page.focus('#hardware-id')
    await page.keyboard.type(HARDWARE_ID)
    await page.keyboard.press('Tab')
    await page.keyboard.type(PASSWORD)
    await page.keyboard.press('Enter')
    await page.locator('#engine-state[data-state=unlocked]').waitFor({ timeout: 30_000 })
    assert.equal(await badge().textContent(), 'Unlocked')
    await page.locator('#unlock-message', { hasText: 'Unlocked.' }).waitFor()
    assert.equal(await page.inputValue('#password'), '', 'the password field is cleared')
    await node.waitFor(n => n.stdout.includes('✅ Engine Unlocked! Master Key is now active in RAM.'), 5000, 'the unlock line')

    const storage = await page.evaluate(() => JSON.stringify({ ...localStorage, ...sessionStorage }))
    assert.ok(storage.includes(HARDWARE_ID))
    assert.ok(!storage.includes(PASSWORD), 'the password is not in the browser storage')
    await screenshot(page, 'unlocked')
  })

  test('chat while unlocked is sent to the engine', async () => {
    await page.fill('#chat-input', 'hello peers + café')
    await page.getByRole('button', { name: 'Send' }).click()
    await page.locator('.chat-item').last().locator('.chat-state', { hasText: 'Sent to the engine' }).waitFor()
    await node.waitFor(n => n.stdout.includes('💬 UI Chat Input: hello peers + café'), 5000, 'the chat input line')
  })

  test('a file of several MiB: sealed in the browser, progress to 100 %, listed, downloaded byte-identical', async () => {
    const name = 'report 2026.bin'
    const size = 2 * CLEAR_CHUNK_LEN + 777_777 // two full pieces and a short one
    const { file, bytes } = writeFile(name, size)
    // The slices' sizes as the page sends them, and the bar's values as the
    // upload goes, recorded in the page.
    await sliceMode('plain')
    await page.evaluate(() => {
      window.barValues = new Set()
      window.barSampler = setInterval(() => { const bar = document.querySelector('#upload-list progress'); if (bar) window.barValues.add(bar.value) }, 10)
    })
    await uploadAndWait(file)
    const [values, slices] = await page.evaluate(() => {
      clearInterval(window.barSampler)
      return [[...window.barValues], window.hooks.sizes]
    })
    assert.ok(values.some(v => v > 0 && v < 100), `the bar moved on its way: ${values}`)

    const row = uploadRow(name)
    assert.equal(await row.locator('progress').evaluate(p => p.value), 100)
    assert.equal(await row.getAttribute('data-channel'), 'socket', 'sent over the slice socket')
    const total = sealedLength(size)
    assert.equal(slices.reduce((a, b) => a + b, 0), total, 'the slices add up to the sealed stream')
    assert.ok(slices.every(n => n > 0 && n <= MAX_SLICE), `slices of at most ${MAX_SLICE} bytes`)

    const onDisk = fs.readFileSync(stored(name))
    assert.equal(onDisk.length, total)
    const opened = openStored(onDisk)
    assert.ok(opened, 'the stored file opens under the Master Key from the password and identifier')
    assert.ok(opened.clear.equals(bytes))
    assert.equal(opened.nonces, 3, 'a fresh nonce for every piece')

    await vaultRow(name).waitFor()
    assert.match(await vaultRow(name).textContent(), /Ready/)
    assert.ok((await download(name)).equals(bytes), 'downloaded in the clear, byte for byte')
    await page.locator('#vault-message', { hasText: 'downloaded in the clear' }).waitFor()
    await screenshot(page, 'uploaded')
  })

  test('when the upgrade to the slice socket fails, the upload goes as one POST per slice', async () => {
    const name = 'by post.bin'
    const size = CLEAR_CHUNK_LEN + 100_000
    const { file, bytes } = writeFile(name, size)
    await sliceMode('refuse')
    const tried = await page.evaluate(() => window.hooks.sockets)
    await uploadAndWait(file)
    const [slices, sockets] = await page.evaluate(() => [window.hooks.sizes, window.hooks.sockets])
    await sliceMode('plain')
    assert.equal(sockets, tried + 1, 'the socket was tried first')
    assert.equal(await uploadRow(name).getAttribute('data-channel'), 'post')
    assert.equal(slices.reduce((a, b) => a + b, 0), sealedLength(size), 'every slice went as a POST')
    assert.ok(slices.every(n => n > 0 && n <= MAX_SLICE), `slices of at most ${MAX_SLICE} bytes`)
    assert.ok(openStored(fs.readFileSync(stored(name))).clear.equals(bytes), 'stored in order, opens to the file')
  })

  test('several files dropped at once; an empty file too', async () => {
    const a = writeFile('notes.txt', 12_345)
    const b = writeFile('empty.dat', 0)
    const handle = await page.evaluateHandle(async (list) => {
      const dt = new DataTransfer()
      for (const [name, b64] of list) dt.items.add(new File([Uint8Array.from(atob(b64), c => c.charCodeAt(0))], name))
      return dt
    }, [['notes.txt', a.bytes.toString('base64')], ['empty.dat', '']])
    await page.dispatchEvent('#drop-zone', 'dragenter', { dataTransfer: handle })
    assert.ok(await page.locator('#drop-zone.dragging').count(), 'the drop zone shows where to drop')
    await page.dispatchEvent('#drop-zone', 'drop', { dataTransfer: handle })
    for (const name of ['notes.txt', 'empty.dat']) await uploadRow(name).and(page.locator('[data-state=done]')).waitFor({ timeout: 30_000 })
    assert.ok(openStored(fs.readFileSync(stored('notes.txt'))).clear.equals(a.bytes))
    assert.equal(fs.readFileSync(stored('empty.dat')).length, 28)
    await vaultRow('empty.dat').waitFor()
    assert.equal((await download('empty.dat')).length, 0)
  })

  test('the README picture: the console at work', async () => {
    await page.evaluate(() => window.scrollTo(0, 0))
    await vaultRow('notes.txt').waitFor()
    await screenshot(page, 'console', { fullPage: true })
  })

  test('a name already in the vault: keep it, or delete it first and upload again', async () => {
    const first = fs.readFileSync(stored('notes.txt'))
    const again = writeFile('notes.txt', 54_321)

    await page.setInputFiles('#file-input', again.file)
    const dialog = page.locator('dialog#confirm')
    await dialog.locator('text=is already in the vault').waitFor()
    await screenshot(page, 'replace-question')
    await page.keyboard.press('Escape')
    await uploadRow('notes.txt').and(page.locator('[data-state=skipped]')).waitFor()
    assert.ok(fs.readFileSync(stored('notes.txt')).equals(first), 'kept as it was')

    await page.setInputFiles('#file-input', again.file)
    await dialog.getByRole('button', { name: 'Delete and upload' }).click()
    await uploadRow('notes.txt').and(page.locator('[data-state=done]')).waitFor({ timeout: 30_000 })
    const onDisk = fs.readFileSync(stored('notes.txt'))
    assert.equal(onDisk.length, sealedLength(again.bytes.length), 'replaced, not appended')
    assert.ok(openStored(onDisk).clear.equals(again.bytes))
  })

  test('a cancelled upload offers to delete what it left', async () => {
    const name = 'big.iso'
    const row = await startSlowUpload(name, 12 * 1024 * 1024, 2)
    await row.and(page.locator('[data-state=uploading]')).waitFor()
    await row.getByRole('button', { name: 'Cancel' }).click()
    await row.and(page.locator('[data-state=cancelled]')).waitFor()
    await sliceMode('plain')
    const left = fs.statSync(stored(name)).size
    assert.ok(left > 0 && left < sealedLength(12 * 1024 * 1024), `a part was stored (${left} bytes)`)
    await row.locator('.upload-status', { hasText: 'cannot be opened' }).waitFor()
    await screenshot(page, 'cancelled')
    await row.getByRole('button', { name: `Delete the partial “${name}”` }).click()
    await row.locator('.upload-status', { hasText: 'The partial file was deleted.' }).waitFor()
    assert.ok(!fs.existsSync(stored(name)))
    await vaultRow(name).waitFor({ state: 'detached' })
  })

  test('another writer to the same file makes the upload fail, and says so', async () => {
    const name = 'shared.bin'
    const row = await startSlowUpload(name, 2 * 1024 * 1024, 5)
    fs.appendFileSync(stored(name), 'not from the page')
    await row.and(page.locator('[data-state=failed]')).waitFor()
    await sliceMode('plain')
    assert.match(await row.locator('.upload-status').textContent(), /something else wrote to the same file/)
    await row.getByRole('button', { name: `Delete the partial “${name}”` }).click()
    await row.locator('.upload-status', { hasText: 'The partial file was deleted.' }).waitFor()
  })

  test('an upload the node cannot store fails with a clear error', async () => {
    const { file } = writeFile('nowhere.bin', 1000)
    const vaultDir = path.join(ws.run, 'downloads')
    fs.renameSync(vaultDir, `${vaultDir}.away`)
    try {
      await page.setInputFiles('#file-input', file)
      const row = uploadRow('nowhere.bin')
      await row.and(page.locator('[data-state=failed]')).waitFor()
      // In the node's own words, from its answer on the socket.
      assert.match(await row.locator('.upload-status').textContent(), /did not store a slice \(HTTP 500\), saying “File Error: .+”/)
    } finally {
      fs.renameSync(`${vaultDir}.away`, vaultDir)
    }
    assert.ok(node.stdout.some(l => l.startsWith('❌ File Error: ')))
    // Back in place, the list shows the vault again on request.
    await page.getByRole('button', { name: 'Refresh' }).click()
    await vaultRow('empty.dat').waitFor()
  })

  test('delete asks first; cancelling keeps the file', async () => {
    const row = vaultRow('empty.dat')
    await row.getByRole('button', { name: 'Delete' }).click()
    await page.locator('dialog#confirm', { hasText: 'Delete “empty.dat”?' }).waitFor()
    await page.locator('dialog#confirm').getByRole('button', { name: 'Cancel' }).click()
    assert.ok(fs.existsSync(stored('empty.dat')))

    await row.getByRole('button', { name: 'Delete' }).click()
    await page.locator('dialog#confirm').getByRole('button', { name: 'Delete' }).click()
    await page.locator('#vault-message', { hasText: '“empty.dat” was deleted.' }).waitFor()
    await row.waitFor({ state: 'detached' })
    assert.ok(!fs.existsSync(stored('empty.dat')))
  })

  test('unlocking with another key during an upload stops it, rather than seal one file under two keys', async () => {
    const name = 'two keys.bin'
    // More pieces than the page seals ahead of the one it sends.
    const { file } = writeFile(name, 4 * CLEAR_CHUNK_LEN + 1000)
    // The first slice (the first pieces are sealed by then) and all after
    // it wait until the new key is in place; the pieces sealed after that
    // are refused.
    await sliceMode('gated')
    const firstSlice = page.evaluate(() => new Promise(resolve => { window.hooks.arrived = resolve }))
    await page.setInputFiles('#file-input', file)
    const row = uploadRow(name)
    await firstSlice
    await page.fill('#hardware-id', HARDWARE_ID)
    await page.fill('#password', 'another password')
    await page.press('#password', 'Enter')
    await page.locator('#unlock-message', { hasText: 'Unlocked.' }).waitFor({ timeout: 30_000 })
    await page.evaluate(() => window.hooks.release())
    await row.and(page.locator('[data-state=failed]')).waitFor({ timeout: 60_000 })
    assert.match(await row.locator('.upload-status').textContent(), /The key changed during the upload/)
    const left = fs.readFileSync(stored(name))
    assert.ok(left.length > 0 && left.length % SEALED_CHUNK_LEN === 0, `whole pieces were stored before it stopped (${left.length} bytes)`)
    assert.ok(openStored(left), 'what was stored is all under the first key')
    await sliceMode('plain')
    await row.getByRole('button', { name: `Delete the partial “${name}”` }).click()
    await row.locator('.upload-status', { hasText: 'The partial file was deleted.' }).waitFor()
  })

  test('unlocked with another password, a download explains the decryption error', async () => {
    await page.fill('#hardware-id', HARDWARE_ID)
    await page.fill('#password', 'not the password')
    await page.click('#unlock-form button[type=submit]')
    await page.locator('#unlock-message', { hasText: 'Unlocked.' }).waitFor({ timeout: 30_000 })
    const lines = node.stdout.length
    await vaultRow('notes.txt').getByRole('button', { name: 'Download' }).click()
    const message = page.locator('#vault-message')
    await message.locator('text=Decryption Error').waitFor()
    assert.match(await message.textContent(), /uploaded under another password or hardware identifier/)
    assert.equal(await message.getAttribute('data-tone'), 'error')
    await node.waitFor(n => n.stdout.slice(lines).includes('❌ Decryption failed at offset 0'), 5000, 'the decryption line')
    await screenshot(page, 'decryption-error')
  })

  test('a narrow window: one column, nothing wider than the screen', async () => {
    await page.setViewportSize({ width: 360, height: 800 })
    await page.waitForTimeout(100)
    const overflow = await page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth)
    assert.ok(overflow <= 0, `the page is ${overflow} px wider than the window`)
    await screenshot(page, 'narrow', { fullPage: true })
  })

  test('nothing was asked of anyone but the node', () => {
    const elsewhere = requests.filter(u => !u.startsWith(`${ORIGIN}/`) && !u.startsWith('blob:') && !u.startsWith('data:'))
    assert.deepEqual(elsewhere, [])
  })
})
