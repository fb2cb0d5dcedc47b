// Slice upload and file retrieval on a node that was never unlocked, over
// both framings: where slices land, which names are refused, the body
// limit, concurrent uploads to one name, and the answers retrieval gives
// before any key is involved (404 before 401). What needs a key is in
// files_unlocked.test.mjs.
import { after, before, describe, test } from 'node:test'
import assert from 'node:assert/strict'
import crypto from 'node:crypto'
import fs from 'node:fs'
import https from 'node:https'
import path from 'node:path'

import { makeWorkspace, startNode } from '../support/node.mjs'
import { h1, h2, h2connect, waitConsole, waitPortFree } from '../support/console.mjs'

const LIMIT = 2_097_152
const REFUSAL = 'Failed to buffer the request body'

let node
let ws
let client
let downloads

before(async () => {
  ws = makeWorkspace({ web: { 'index.html': '<h1>index</h1>' } })
  downloads = path.join(ws.run, 'downloads')
  await waitPortFree()
  node = await startNode({ cwd: ws.run })
  await waitConsole()
  client = await h2connect()
})

after(async () => {
  client?.close()
  await node?.stop()
  if (ws) fs.rmSync(ws.root, { recursive: true, force: true })
})

const request = (proto, p, opts) => (proto === 'h1' ? h1(p, opts) : h2(client, p, opts))
const upload = (proto, query, body) => request(proto, `/send_slice${query}`, { method: 'POST', body })
const stored = name => fs.readFileSync(path.join(downloads, name))

// Every file below the workspace (the node's folder and its parent), with sizes.
function snapshot () {
  const out = {}
  const walk = dir => {
    for (const e of fs.readdirSync(dir, { withFileTypes: true })) {
      const p = path.join(dir, e.name)
      if (e.isDirectory()) walk(p)
      else out[path.relative(ws.root, p)] = fs.statSync(p).size
    }
  }
  walk(ws.root)
  return out
}

describe('slice upload', () => {
  test('names: "unknown" by default, the last of repeated keys, "+" a space, percent escapes', async () => {
    for (const proto of ['h1', 'h2']) {
      const cases = [
        ['', 'unknown'],
        ['?other=1', 'unknown'],
        [`?name=first-${proto}&name=last-${proto}`, `last-${proto}`],
        [`?name=a+b-${proto}.txt`, `a b-${proto}.txt`],
        [`?name=%C3%A9t%C3%A9-${proto}`, `été-${proto}`]
      ]
      for (const [query, name] of cases) {
        const body = crypto.randomBytes(100)
        const before = fs.existsSync(path.join(downloads, name)) ? stored(name) : Buffer.alloc(0)
        const r = await upload(proto, query, body)
        assert.equal(r.status, 200, `${proto} ${query}`)
        assert.equal(r.body.length, 0)
        assert.deepEqual(stored(name), Buffer.concat([before, body]), `${proto} ${query}`)
      }
      assert.ok(!fs.existsSync(path.join(downloads, `first-${proto}`)))
    }
  })

  test('refused names answer 500 and write nothing anywhere', async () => {
    const before = snapshot()
    const queries = ['?name=', '?name=.', '?name=..', '?name=%2E%2E', '?name=a%2Fb', '?name=a/b', '?name=a%5Cb',
      '?name=..%2F..%2Fescape', '?name=%2Ftmp%2Fescape', '?name=nul%00byte', '?name=x&name=..']
    for (const proto of ['h1', 'h2']) {
      for (const q of queries) {
        const r = await upload(proto, q, 'payload')
        assert.equal(r.status, 500, `${proto} ${q}`)
        assert.equal(r.body.length, 0)
      }
    }
    assert.deepEqual(snapshot(), before)
    assert.ok(!node.stdout.some(l => l.startsWith('❌')), 'a refused name prints nothing')
  })

  test('slices append in answer order; an empty body creates the file and changes nothing else', async () => {
    for (const proto of ['h1', 'h2']) {
      const name = `order-${proto}`
      for (const part of ['ab', 'cd', '', 'ef']) assert.equal((await upload(proto, `?name=${name}`, part)).status, 200)
      assert.equal(stored(name).toString(), 'abcdef')
      const empty = `empty-${proto}`
      assert.equal((await upload(proto, `?name=${empty}`, '')).status, 200)
      assert.equal(stored(empty).length, 0)
    }
  })

  test('a body of exactly 2,097,152 bytes is stored; one byte more is refused and nothing written', async () => {
    for (const proto of ['h1', 'h2']) {
      const exact = crypto.randomBytes(LIMIT)
      const ok = await upload(proto, `?name=limit-${proto}`, exact)
      assert.equal(ok.status, 200)
      assert.deepEqual(stored(`limit-${proto}`), exact)

      const over = await upload(proto, `?name=over-${proto}`, crypto.randomBytes(LIMIT + 1))
      assert.equal(over.status, 413)
      assert.ok(over.body.toString().startsWith(REFUSAL))
      assert.ok(!fs.existsSync(path.join(downloads, `over-${proto}`)))
      const overExisting = await upload(proto, `?name=limit-${proto}`, crypto.randomBytes(LIMIT + 1))
      assert.equal(overExisting.status, 413)
      assert.deepEqual(stored(`limit-${proto}`), exact, 'an existing file is left as it was')
    }
  })

  test('concurrent uploads to one name each land whole, in some order', async () => {
    // 24 slices at once on HTTP/2 streams and HTTP/1.1 connections, of
    // different lengths, each filled with its own byte.
    const slices = Array.from({ length: 24 }, (_, i) => Buffer.alloc(1 + ((i * 92_821) % 400_000), 0x41 + i))
    const answers = await Promise.all(slices.map((s, i) => upload(i % 2 ? 'h1' : 'h2', '?name=crowd', s)))
    assert.ok(answers.every(a => a.status === 200))
    const all = stored('crowd')
    assert.equal(all.length, slices.reduce((n, s) => n + s.length, 0))
    const seen = []
    for (let pos = 0; pos < all.length;) {
      const i = all[pos] - 0x41
      assert.ok(i >= 0 && i < slices.length && !seen.includes(i), `slice at ${pos}`)
      assert.ok(all.subarray(pos, pos + slices[i].length).equals(slices[i]), `slice ${i} split at ${pos}`)
      seen.push(i)
      pos += slices[i].length
    }
    assert.equal(seen.length, slices.length)
  })

  test('without the downloads folder every upload is a File Error and the folder is not made', async () => {
    const moved = `${downloads}.away`
    fs.renameSync(downloads, moved)
    try {
      for (const proto of ['h1', 'h2']) {
        const r = await upload(proto, '?name=x', 'data')
        assert.equal(r.status, 500)
      }
      assert.ok(!fs.existsSync(downloads))
      const lines = node.stdout.filter(l => l.startsWith('❌ File Error: '))
      assert.deepEqual(lines, ['❌ File Error: No such file or directory', '❌ File Error: No such file or directory'])
    } finally {
      fs.renameSync(moved, downloads)
    }
  })
})

describe('retrieval while locked', () => {
  test('a missing file is 404 before the lock is looked at; a stored one is 401', async () => {
    fs.writeFileSync(path.join(downloads, 'a b.txt'), crypto.randomBytes(64))
    fs.mkdirSync(path.join(downloads, 'folder'))
    for (const proto of ['h1', 'h2']) {
      for (const p of ['/get_file/missing', '/get_file/folder', '/get_file/%2E%2E', '/get_file/a%2Fb', '/get_file/a%5Cb',
        '/get_file/..%2Frun%2Fdownloads%2Fa%20b.txt', '/get_file/%2E']) {
        const r = await request(proto, p)
        assert.equal(r.status, 404, `${proto} ${p}`)
        assert.equal(r.body.toString(), 'File Not Found')
        assert.equal(r.headers['content-type'], 'text/plain; charset=utf-8')
      }
      for (const p of ['/get_file/a%20b.txt', '/get_file/a%20b%2Etxt']) {
        const r = await request(proto, p)
        assert.equal(r.status, 401, `${proto} ${p}`)
        assert.equal(r.body.toString(), 'Engine Locked')
        assert.equal(r.headers['content-type'], 'text/plain; charset=utf-8')
      }
      const head = await request(proto, '/get_file/a%20b.txt', { method: 'HEAD' })
      assert.equal(head.status, 401)
      assert.equal(head.body.length, 0)
    }
  })

  test('names holding control characters are stored and answered without breaking the connection', async () => {
    const name = 'evil\r\nx-injected: 1'
    const q = encodeURIComponent(name)
    const agent = new https.Agent({ keepAlive: true, maxSockets: 1 })
    try {
      for (const proto of ['h1', 'h2']) {
        assert.equal((await request(proto, `/send_slice?name=${q}`, { method: 'POST', body: 'x', agent })).status, 200)
        const r = await request(proto, `/get_file/${q}`, { agent })
        assert.equal(r.status, 401)
        assert.equal(r.headers['x-injected'], undefined)
        const next = await request(proto, '/ping', { agent })
        assert.equal(next.status, 200)
        if (proto === 'h1') assert.ok(next.reused, 'the same HTTP/1.1 connection serves the next request')
        else assert.ok(!client.destroyed && !client.closed, 'the HTTP/2 connection is still open')
      }
    } finally {
      agent.destroy()
    }
    assert.equal(stored(name).toString(), 'xx')
  })
})
