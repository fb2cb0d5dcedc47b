// Stored sealed files through the real binary, once unlocked: files sealed
// here with node:crypto under a key from the `argon2` program are uploaded
// in slices cut at arbitrary places and must come back byte for byte, on
// both framings; and the ways a stored file fails to open.
import { after, before, describe, test } from 'node:test'
import assert from 'node:assert/strict'
import crypto from 'node:crypto'
import fs from 'node:fs'
import https from 'node:https'
import path from 'node:path'

import { makeWorkspace, startNode } from '../support/node.mjs'
import { h1, h2, h2connect, waitConsole, waitPortFree } from '../support/console.mjs'
import { CLEAR_CHUNK_LEN, SEALED_CHUNK_LEN, masterKey, randomSlices, sealChunk, sealFile, unlock } from '../support/vault.mjs'

const PASSWORD = 'correct horse'
const HARDWARE_ID = 'MACHINE-5f2c-41d0-9e77'  // 22 bytes: the salt is the first 16
const MAX_SLICE = 2_097_152

let node
let ws
let client
let key

before(async () => {
  key = masterKey(PASSWORD, HARDWARE_ID)
  ws = makeWorkspace({ web: { 'index.html': '<h1>index</h1>' } })
  await waitPortFree()
  node = await startNode({ cwd: ws.run })
  await waitConsole()
  client = await h2connect()
  assert.equal(await unlock(PASSWORD, HARDWARE_ID), 200, 'unlock')
})

after(async () => {
  client?.close()
  await node?.stop()
  if (ws) fs.rmSync(ws.root, { recursive: true, force: true })
})

const request = (proto, p, opts) => (proto === 'h1' ? h1(p, opts) : h2(client, p, opts))

// Uploads `bytes` under `name` slice after slice, each after the previous answer.
async function uploadAll (proto, name, bytes, maxSlice = MAX_SLICE) {
  for (const slice of randomSlices(bytes, maxSlice)) {
    const r = await request(proto, `/send_slice?name=${encodeURIComponent(name)}`, { method: 'POST', body: slice })
    assert.equal(r.status, 200, `${proto} slice of ${slice.length} bytes`)
  }
  if (bytes.length === 0) assert.equal((await request(proto, `/send_slice?name=${encodeURIComponent(name)}`, { method: 'POST', body: '' })).status, 200)
}

const decryptionLines = () => node.stdout.filter(l => l.startsWith('❌ Decryption failed at offset '))

describe('round trips', () => {
  // Clear-text sizes around the 4 MiB chunk: empty, a few bytes, one full
  // chunk exactly, one full and a 5-byte chunk, and many chunks.
  const sizes = [0, 5, CLEAR_CHUNK_LEN, CLEAR_CHUNK_LEN + 5, 5 * CLEAR_CHUNK_LEN + 777_777]

  for (const proto of ['h1', 'h2']) {
    test(`${proto}: uploaded in random slices, downloaded byte-identical`, async () => {
      for (const size of sizes) {
        const clear = crypto.randomBytes(size)
        const sealed = sealFile(key, clear)
        const name = `rt ${proto} ${size}.bin`
        await uploadAll(proto, name, sealed)
        assert.ok(fs.readFileSync(path.join(ws.run, 'downloads', name)).equals(sealed), 'stored as sent')

        const r = await request(proto, `/get_file/${encodeURIComponent(name)}`)
        assert.equal(r.status, 200, `${proto} ${size}`)
        assert.equal(r.body.length, size)
        assert.ok(r.body.equals(clear), `${proto} ${size}: clear text differs`)
        assert.equal(r.headers['content-type'], 'application/octet-stream')
        assert.equal(r.headers['content-disposition'], `attachment; filename="${name}"`)
      }
      assert.deepEqual(decryptionLines(), [])
    })
  }

  test('an empty stored file and one of 1 to 11 bytes answer 200 with an empty body and both headers', async () => {
    fs.writeFileSync(path.join(ws.run, 'downloads', 'empty'), '')
    fs.writeFileSync(path.join(ws.run, 'downloads', 'eleven'), crypto.randomBytes(11))
    for (const proto of ['h1', 'h2']) {
      for (const name of ['empty', 'eleven']) {
        const r = await request(proto, `/get_file/${name}`)
        assert.equal(r.status, 200)
        assert.equal(r.body.length, 0)
        assert.equal(r.headers['content-type'], 'application/octet-stream')
        assert.equal(r.headers['content-disposition'], `attachment; filename="${name}"`)
      }
    }
  })

  test('HEAD answers the GET head without the clear text', async () => {
    const clear = crypto.randomBytes(1000)
    fs.writeFileSync(path.join(ws.run, 'downloads', 'head.bin'), sealFile(key, clear))
    for (const proto of ['h1', 'h2']) {
      const r = await request(proto, '/get_file/head.bin', { method: 'HEAD' })
      assert.equal(r.status, 200)
      assert.equal(r.body.length, 0)
      assert.equal(Number(r.headers['content-length']), clear.length)
    }
  })

  test('a%20b.txt names the stored "a b.txt", and the attachment names it with the space', async () => {
    fs.writeFileSync(path.join(ws.run, 'downloads', 'a b.txt'), sealFile(key, Buffer.from('spaced')))
    fs.writeFileSync(path.join(ws.run, 'downloads', 'a+b.txt'), sealFile(key, Buffer.from('plus')))
    for (const proto of ['h1', 'h2']) {
      const r = await request(proto, '/get_file/a%20b.txt')
      assert.equal(r.body.toString(), 'spaced')
      assert.equal(r.headers['content-disposition'], 'attachment; filename="a b.txt"')
      const plus = await request(proto, '/get_file/a+b.txt')
      assert.equal(plus.body.toString(), 'plus', 'a plus sign in the path stays a plus sign')
    }
  })
})

describe('stored files that do not open', () => {
  // [name, stored bytes, failing offset]; every one answers 500.
  const cases = () => {
    const threeChunks = sealFile(key, crypto.randomBytes(2 * CLEAR_CHUNK_LEN + 9))
    const tampered = Buffer.from(threeChunks)
    tampered[SEALED_CHUNK_LEN + 4242] ^= 0x01
    const truncated = threeChunks.subarray(0, threeChunks.length - 1)
    const otherKey = sealFile(masterKey('another password', HARDWARE_ID), crypto.randomBytes(100))
    const shortFirst = Buffer.concat([sealChunk(key, crypto.randomBytes(1000)), sealChunk(key, crypto.randomBytes(10))])
    const afterShortLast = Buffer.concat([sealFile(key, crypto.randomBytes(CLEAR_CHUNK_LEN + 5)), crypto.randomBytes(20)])
    return [
      ['wrong key', otherKey, 0],
      ['tampered second chunk', tampered, SEALED_CHUNK_LEN],
      ['last chunk cut short', truncated, 2 * SEALED_CHUNK_LEN],
      ['uploaded in the clear', crypto.randomBytes(5000), 0],
      ['tail of 12 to 27 bytes', crypto.randomBytes(20), 0],
      ['short first chunk followed by another', shortFirst, 0],
      ['bytes after a short last chunk', afterShortLast, SEALED_CHUNK_LEN]
    ]
  }

  test('500 "Decryption Error", no clear text, and the failing chunk\'s offset printed', async () => {
    for (const proto of ['h1', 'h2']) {
      for (const [name, bytes, offset] of cases()) {
        const file = `${name} ${proto}`
        await uploadAll(proto, file, bytes)
        const before = decryptionLines().length
        const r = await request(proto, `/get_file/${encodeURIComponent(file)}`)
        assert.equal(r.status, 500, `${proto} ${name}`)
        assert.equal(r.body.toString(), 'Decryption Error')
        assert.equal(r.headers['content-type'], 'text/plain; charset=utf-8')
        assert.equal(r.headers['content-disposition'], undefined)
        await node.waitFor(n => decryptionLines().length > before, 5000, `the line for ${name}`)
        assert.deepEqual(decryptionLines().slice(before), [`❌ Decryption failed at offset ${offset}`], `${proto} ${name}`)
      }
    }
  })

  test('a missing file is still 404, unlocked', async () => {
    for (const proto of ['h1', 'h2']) {
      const r = await request(proto, '/get_file/never-stored')
      assert.equal(r.status, 404)
      assert.equal(r.body.toString(), 'File Not Found')
    }
  })
})

describe('names that cannot go into a header as they are', () => {
  test('control characters: the extended filename* form, no injected header, the connection lives on', async () => {
    const agent = new https.Agent({ keepAlive: true, maxSockets: 1 })
    try {
      for (const proto of ['h1', 'h2']) {
        const name = `evil ${proto}\r\nx-injected: 1\u0007`
        const q = encodeURIComponent(name)
        await uploadAll(proto, name, sealFile(key, Buffer.from('still mine')))
        const r = await request(proto, `/get_file/${q}`, { agent })
        assert.equal(r.status, 200)
        assert.equal(r.body.toString(), 'still mine')
        assert.equal(r.headers['x-injected'], undefined)
        const cd = r.headers['content-disposition']
        assert.equal(cd, `attachment; filename="evil ${proto}__x-injected: 1_"; filename*=UTF-8''evil%20${proto}%0D%0Ax-injected%3A%201%07`)
        // A reader of RFC 6266 gets the stored name back exactly.
        assert.equal(decodeURIComponent(cd.split("filename*=UTF-8''")[1]), name)
        const next = await request(proto, '/ping', { agent })
        assert.equal(next.status, 200)
        if (proto === 'h1') assert.ok(next.reused, 'the same HTTP/1.1 connection serves the next request')
      }
    } finally {
      agent.destroy()
    }
  })
})
