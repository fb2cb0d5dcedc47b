// A full disk under the vault: the node runs in a mount namespace of its
// own with a 1 MiB tmpfs over downloads/. A slice that no longer fits
// answers 500 and leaves the file as it was before it, so once space is
// freed the client's retry of that slice lands where it belongs and the
// stored sealed file opens; a new name that fails leaves no file behind.
//
// The tmpfs exists only in the node's mount namespace: the test reads the
// files there through /proc/<pid>/root.
import { after, before, test } from 'node:test'
import assert from 'node:assert/strict'
import { spawn } from 'node:child_process'
import crypto from 'node:crypto'
import fs from 'node:fs'
import path from 'node:path'
import readline from 'node:readline'

import { BINARY, makeWorkspace } from '../support/node.mjs'
import { h1, h2, h2connect, waitConsole, waitPortFree } from '../support/console.mjs'
import { masterKey, sealFile, unlock } from '../support/vault.mjs'

const PASSWORD = 'full disk'
const HARDWARE_ID = 'MACHINE-0d1e-4f00'
const DISK = 1024 * 1024
const SLICE = 96 * 1024

let ws
let node
let lines = []
let client

// The node with its own tmpfs over downloads/ (unshare and sh exec, so the
// pid is the node's).
async function startOnSmallDisk (cwd) {
  const child = spawn('unshare', ['--mount', '--propagation', 'private', 'sh', '-c',
    `mount -t tmpfs -o size=${DISK} tavrin-small downloads && exec "$0"`, BINARY], { cwd, stdio: ['ignore', 'pipe', 'pipe'] })
  readline.createInterface({ input: child.stdout }).on('line', (l) => lines.push(l))
  readline.createInterface({ input: child.stderr }).on('line', (l) => lines.push(l))
  const deadline = Date.now() + 20000
  while (!lines.some((l) => l.startsWith('🚀 Engine optimized'))) {
    if (child.exitCode !== null || Date.now() > deadline) throw new Error(`node did not start: ${JSON.stringify(lines)}`)
    await new Promise((resolve) => setTimeout(resolve, 50))
  }
  return child
}

// The node prints before it answers, but the line may reach us after the answer.
async function printed (line, ms = 5000) {
  const deadline = Date.now() + ms
  while (!lines.includes(line)) {
    if (Date.now() > deadline) return false
    await new Promise((resolve) => setTimeout(resolve, 20))
  }
  return true
}

// A file in the node's downloads/, as the node sees it.
const stored = (name) => path.join(`/proc/${node.pid}/root`, ws.run, 'downloads', name)

const send = (name, body) => h1(`/send_slice?name=${encodeURIComponent(name)}`, { method: 'POST', body })

before(async () => {
  ws = makeWorkspace({ web: { 'index.html': 'i' } })
  await waitPortFree()
  node = await startOnSmallDisk(ws.run)
  await waitConsole()
  client = await h2connect()
  assert.equal(await unlock(PASSWORD, HARDWARE_ID), 200)
  // The tmpfs, not the workspace's own folder, is what the node writes to.
  assert.match(fs.readFileSync(`/proc/${node.pid}/mounts`, 'utf8'), /^tavrin-small \S+\/downloads tmpfs /m)
})

after(async () => {
  client?.close()
  node?.kill('SIGKILL')
  if (ws) fs.rmSync(ws.root, { recursive: true, force: true })
})

test('a slice that does not fit leaves the file as it was; the retry after freeing space lands and the file opens', async () => {
  const filler = crypto.randomBytes(700 * 1024)
  for (let pos = 0; pos < filler.length; pos += SLICE) {
    assert.equal((await send('filler', filler.subarray(pos, pos + SLICE))).status, 200)
  }
  const key = masterKey(PASSWORD, HARDWARE_ID)
  const clear = crypto.randomBytes(400_000)
  const sealed = sealFile(key, clear)
  const slices = []
  for (let pos = 0; pos < sealed.length; pos += SLICE) slices.push(sealed.subarray(pos, pos + SLICE))

  let i = 0
  let landed = 0
  for (; i < slices.length; i++) {
    const r = await send('sealed.bin', slices[i])
    if (r.status !== 200) {
      assert.equal(r.status, 500)
      break
    }
    landed += slices[i].length
  }
  assert.ok(i > 0 && i < slices.length, `the disk filled up part way (slice ${i} of ${slices.length})`)
  assert.ok(await printed('❌ Write Error: No space left on device'), JSON.stringify(lines))
  // Exactly the slices answered 200, nothing of the failed one.
  assert.ok(fs.readFileSync(stored('sealed.bin')).equals(sealed.subarray(0, landed)))
  const progress = await h2(client, '/check_progress?name=sealed.bin')
  assert.equal(JSON.parse(progress.body).size, landed)

  // Still full: a new name that does not fit leaves nothing behind.
  const r = await h2(client, '/send_slice?name=new.bin', { method: 'POST', body: crypto.randomBytes(512 * 1024) })
  assert.equal(r.status, 500)
  assert.equal(fs.existsSync(stored('new.bin')), false)
  assert.deepEqual(JSON.parse((await h2(client, '/vault')).body).map((e) => e.name).sort(), ['filler', 'sealed.bin'])

  assert.equal((await h2(client, '/delete?name=filler')).status, 200)
  for (; i < slices.length; i++) assert.equal((await send('sealed.bin', slices[i])).status, 200, `slice ${i}`)
  assert.ok(fs.readFileSync(stored('sealed.bin')).equals(sealed))
  const back = await h1('/get_file/sealed.bin')
  assert.equal(back.status, 200)
  assert.ok(back.body.equals(clear), 'the retrieved clear text differs')
})
