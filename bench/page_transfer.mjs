// The measuring half of bench/page_transfer.sh (which starts the node and
// nginx and says what is measured). Every figure is taken inside the page
// by the page's own clock; this side picks the files and reads results.
import crypto from 'node:crypto'
import fs from 'node:fs'
import path from 'node:path'
import { parseArgs } from 'node:util'

import { Browser, treeRssKib } from './page_transfer_cdp.mjs'

const { values: opt } = parseArgs({
  options: {
    work: { type: 'string' },
    'ours-pid': { type: 'string' },
    'nginx-port': { type: 'string' },
    runs: { type: 'string', default: '5' },
    mode: { type: 'string', default: 'speed' },
    mib: { type: 'string' },
    chromium: { type: 'string', default: 'chromium' }
  }
})

const OURS = 'https://127.0.0.1:3000'
const NGINX = `https://127.0.0.1:${opt['nginx-port']}`
const RUNS = Number(opt.runs)
// The socket's window (slices in flight) and the pieces asked of the
// sealing worker ahead of the one being sent, varied around the page's own
// choice (8 and 2).
const VARIANTS = [[1, 2], [4, 2], [8, 2], [8, 1], [8, 3]]
const variant = ([w, a]) => `window ${w}, ${a} sealed ahead`
const SLICE_LEN = 61_440
const PASSWORD = 'bench-password'
const HARDWARE_ID = 'bench-hardware-id-0001'
const downloads = path.join(opt.work, 'run', 'downloads')
const MiB = 1 << 20

const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b)
  const m = s.length >> 1
  return s.length % 2 ? s[m] : (s[m - 1] + s[m]) / 2
}
const rate = (bytes, ms) => bytes / 1e6 / (ms / 1000)
const fmt = (x) => x.toFixed(1)

// A file of random bytes, written in pieces (2 GiB does not fit one Buffer).
function randomFile (file, bytes) {
  const fd = fs.openSync(file, 'w')
  for (let left = bytes; left > 0; left -= 16 * MiB) fs.writeSync(fd, crypto.randomBytes(Math.min(left, 16 * MiB)))
  fs.closeSync(fd)
}

function forget (name) {
  fs.rmSync(path.join(downloads, name), { force: true })
}

// Starts watching the console's upload list; resolves with the new row's
// outcome and the time from the file's choosing to that outcome.
const WATCH_UPLOAD = `window.uploadDone = new Promise((resolve) => {
  const list = document.getElementById('upload-list')
  list.replaceChildren()
  document.getElementById('file-input').addEventListener('change', () => {
    const started = performance.now()
    const watch = new MutationObserver(() => {
      const row = list.firstElementChild
      if (!['done', 'failed', 'cancelled', 'skipped'].includes(row?.dataset.state)) return
      watch.disconnect()
      resolve({ state: row.dataset.state, ms: performance.now() - started, channel: row.dataset.channel,
        status: row.querySelector('.upload-status').textContent })
    })
    watch.observe(list, { subtree: true, attributes: true, attributeFilter: ['data-state'] })
  }, { once: true, capture: true })
}); true`

// The console page's upload of `file` (stored as `name`): MB/s of clear text.
async function consoleUpload (app, file, bytes, { channel = 'socket' } = {}) {
  forget(path.basename(file))
  await app.eval(WATCH_UPLOAD)
  await app.setFiles('#file-input', [file])
  const got = await app.eval('window.uploadDone')
  if (got.state !== 'done' || got.channel !== channel) throw new Error(`upload over ${channel}: ${JSON.stringify(got)}`)
  return rate(bytes, got.ms)
}

// The console's own upload, with the WebSocket upgrade made to fail (it is
// sent to a path the node does not serve), so the page falls back to POSTs.
const BREAK_UPGRADE = `window.RealWebSocket ??= WebSocket
window.WebSocket = class extends window.RealWebSocket {
  constructor (url, protocols) { super(String(url).replace('/send_slices', '/no_such_route'), protocols) }
}; true`
const MEND_UPGRADE = 'window.WebSocket = window.RealWebSocket; true'

// The page's download of a stored file: from the click to the page saying
// it has the clear text.
async function consoleDownload (app, name, bytes) {
  const got = await app.eval(`(async () => {
    const message = document.getElementById('vault-message')
    message.textContent = ''
    let row
    while (!(row = document.querySelector('#vault-body tr[data-name=${JSON.stringify(name)}]'))) await new Promise((r) => setTimeout(r, 50))
    const done = new Promise((resolve) => {
      const watch = new MutationObserver(() => { if (/downloaded|not downloaded/.test(message.textContent)) { watch.disconnect(); resolve() } })
      watch.observe(message, { childList: true, characterData: true, subtree: true })
    })
    const started = performance.now()
    row.querySelector('button[aria-label^="Download"]').click()
    await done
    return { ms: performance.now() - started, text: message.textContent }
  })()`)
  if (!/downloaded in the clear/.test(got.text)) throw new Error(`download: ${got.text}`)
  return rate(bytes, got.ms)
}

// Chromium's own single PUT of the picked file to nginx (WebDAV).
async function nginxPut (ref, bytes) {
  const got = await ref.eval(`(async () => {
    const file = document.getElementById('file').files[0]
    const started = performance.now()
    const res = await fetch('/dav/up.bin', { method: 'PUT', body: file })
    await res.arrayBuffer()
    return { status: res.status, ms: performance.now() - started }
  })()`)
  if (got.status !== 201 && got.status !== 204) throw new Error(`PUT answered ${got.status}`)
  const stored = fs.statSync(path.join(opt.work, 'nginx', 'dav', 'up.bin')).size
  if (stored !== bytes) throw new Error(`nginx stored ${stored} bytes`)
  fs.rmSync(path.join(opt.work, 'nginx', 'dav', 'up.bin'))
  return rate(bytes, got.ms)
}

// Chromium downloading the clear file from nginx into a Blob, as the
// console page does with its download.
async function nginxDownload (ref, bytes) {
  const got = await ref.eval(`(async () => {
    const started = performance.now()
    const blob = await (await fetch('/big.bin')).blob()
    return { size: blob.size, ms: performance.now() - started }
  })()`)
  if (got.size !== bytes) throw new Error(`nginx download of ${got.size} bytes`)
  return rate(bytes, got.ms)
}

async function unlock (app) {
  await app.eval(`(() => {
    document.getElementById('hardware-id').value = ${JSON.stringify(HARDWARE_ID)}
    document.getElementById('password').value = ${JSON.stringify(PASSWORD)}
    document.getElementById('unlock-form').requestSubmit()
    return true
  })()`)
  await app.waitFor('document.getElementById("engine-state").dataset.state === "unlocked"', 60_000)
}

function table (rows) {
  const width = Math.max(...rows.map(([name]) => name.length))
  for (const [name, ...cells] of rows) console.log(`${name.padEnd(width)}  ${cells.join('  ')}`)
}

async function speed (browser) {
  const bytes = Number(opt.mib ?? 64) * MiB
  const file = path.join(opt.work, 'files', 'big.bin')
  randomFile(file, bytes)
  fs.copyFileSync(file, path.join(opt.work, 'nginx', 'www', 'big.bin'))

  const app = await browser.open(`${OURS}/app`)
  await unlock(app)
  const ref = await browser.open(`${NGINX}/ref.html`)
  await ref.setFiles('#file', [file])
  const sweep = await browser.open(`${OURS}/static/bench/page.html`)
  await sweep.eval(`bench.unlock(${JSON.stringify(PASSWORD)}, ${JSON.stringify(HARDWARE_ID)})`)
  await sweep.setFiles('#file', [file])

  const figures = { socket: [], post: [], put: [], download: [], bareDownload: [], nginxDownload: [], seal: [], bare: [] }
  for (const v of VARIANTS) figures[variant(v)] = []
  for (let run = 0; run < RUNS; run++) {
    figures.socket.push(await consoleUpload(app, file, bytes))
    figures.put.push(await nginxPut(ref, bytes))
    await app.eval(BREAK_UPGRADE)
    figures.post.push(await consoleUpload(app, file, bytes, { channel: 'post' }))
    await app.eval(MEND_UPGRADE)
    figures.download.push(await consoleDownload(app, 'big.bin', bytes))
    figures.bareDownload.push(rate(bytes, await sweep.eval(`bench.download('big.bin', ${bytes})`)))
    figures.nginxDownload.push(await nginxDownload(ref, bytes))
    for (const [w, a] of VARIANTS) {
      forget('sweep.bin')
      figures[variant([w, a])].push(rate(bytes, await sweep.eval(`bench.upload('sweep.bin', ${w}, ${a})`)))
    }
    forget('sweep.bin')
    figures.bare.push(rate(bytes, await sweep.eval('bench.send(\'sweep.bin\', 8)')))
    forget('sweep.bin')
    figures.seal.push(rate(bytes, await sweep.eval('bench.seal()')))
    console.error(`run ${run + 1}/${RUNS}: ` + Object.entries(figures).map(([k, v]) => `${k} ${fmt(v.at(-1))}`).join(', '))
  }
  forget('sweep.bin')

  // The same upload with DevTools' network events on, once: what this
  // harness avoids, and the proof that it does.
  await app.send('Network.enable', {})
  const instrumented = await consoleUpload(app, file, bytes)
  await app.send('Network.disable', {})

  const m = Object.fromEntries(Object.entries(figures).map(([k, v]) => [k, median(v)]))
  const ratio = (a, b, target) => `${(a / b).toFixed(2)}${a / b >= target ? '' : ` (below ${target})`}`
  console.log(`\n${bytes / MiB} MiB from the page, Chromium without network instrumentation; MB/s of clear text, medians of ${RUNS}`)
  table([
    ['measurement', 'page'.padStart(8), 'reference'.padStart(9), 'ratio'],
    ['upload, sealed in the page, over the socket vs the page over POSTs (target 4)', fmt(m.socket).padStart(8), fmt(m.post).padStart(9), ratio(m.socket, m.post, 4)],
    ['upload, sealed in the page, over the socket vs one PUT to nginx (target 0.4)', fmt(m.socket).padStart(8), fmt(m.put).padStart(9), ratio(m.socket, m.put, 0.4)],
    ['download of the stored file vs the clear file from nginx (target 0.6)', fmt(m.download).padStart(8), fmt(m.nginxDownload).padStart(9), ratio(m.download, m.nginxDownload, 0.6)]
  ])
  console.log('\nthe same upload without the page around it, by the socket\'s window (slices in flight) and the pieces sealed ahead:')
  table(VARIANTS.map((v) => [`  ${variant(v)}`, `${fmt(m[variant(v)])} MB/s`]))
  console.log(`the socket alone (window 8), the file's bytes unsealed: ${fmt(m.bare)} MB/s`)
  console.log(`sealing alone in the page's worker: ${fmt(m.seal)} MB/s`)
  console.log(`the stored file fetched into a Blob without the page around it: ${fmt(m.bareDownload)} MB/s`)
  console.log(`the socket upload with DevTools network events on (once): ${fmt(instrumented)} MB/s`)
}

// Where a process's resident memory lies (KiB), from /proc/<pid>/smaps:
// the main heap, anonymous mappings (the allocator's per-thread arenas,
// large allocations mapped on their own, thread stacks) and file-backed
// pages (the binary and its libraries); and its thread count.
function residentParts (pid) {
  const parts = { heap: 0, anon: 0, file: 0, threads: 0 }
  let where = 'anon'
  for (const line of fs.readFileSync(`/proc/${pid}/smaps`, 'utf8').split('\n')) {
    const head = /^[0-9a-f]+-[0-9a-f]+ \S+ \S+ \S+ \d+\s*(.*)$/.exec(line)
    if (head) {
      const name = head[1].trim()
      where = name === '[heap]' ? 'heap' : (name === '' || name.startsWith('[')) ? 'anon' : 'file'
      continue
    }
    const rss = /^Rss:\s+(\d+) kB/.exec(line)
    if (rss) parts[where] += Number(rss[1])
  }
  parts.threads = Number(/^Threads:\s+(\d+)/m.exec(fs.readFileSync(`/proc/${pid}/status`, 'utf8'))[1])
  return parts
}

// A large upload from the page over the socket, with the browser's and
// the node's memory sampled all along.
async function memory (browser) {
  const bytes = Number(opt.mib ?? 2048) * MiB
  const file = path.join(opt.work, 'files', 'big.bin')
  randomFile(file, bytes)
  const oursPid = Number(opt['ours-pid'])
  const oursKib = () => treeRssKib(oursPid)

  const app = await browser.open(`${OURS}/app`)
  await unlock(app)
  await new Promise((resolve) => setTimeout(resolve, 2000))
  const idle = { browser: browser.rssKib(), ours: oursKib(), parts: residentParts(oursPid) }
  const peak = { ...idle }
  const sampler = setInterval(() => {
    peak.browser = Math.max(peak.browser, browser.rssKib())
    peak.ours = Math.max(peak.ours, oursKib())
    // Each kind's own peak: they need not all come at once.
    const now = residentParts(oursPid)
    peak.parts = Object.fromEntries(Object.entries(peak.parts).map(([k, v]) => [k, Math.max(v, now[k])]))
  }, 100)
  const clear = await consoleUpload(app, file, bytes)
  clearInterval(sampler)
  await new Promise((resolve) => setTimeout(resolve, 2000))
  const after = { browser: browser.rssKib(), ours: oursKib(), parts: residentParts(oursPid) }
  const stored = fs.statSync(path.join(downloads, 'big.bin')).size
  forget('big.bin')

  const mib = (kib) => (kib / 1024).toFixed(1)
  console.log(`\n${bytes / MiB} MiB uploaded from the page over the socket, sealed in the page: ${fmt(clear)} MB/s; ${stored} bytes stored`)
  table([
    ['memory (MiB)', 'idle'.padStart(8), 'peak'.padStart(8), 'growth'.padStart(8), 'after'.padStart(8)],
    ['Chromium, all its processes (proportional set size)', mib(idle.browser).padStart(8), mib(peak.browser).padStart(8), mib(peak.browser - idle.browser).padStart(8), mib(after.browser).padStart(8)],
    ['the node (resident set size)', mib(idle.ours).padStart(8), mib(peak.ours).padStart(8), mib(peak.ours - idle.ours).padStart(8), mib(after.ours).padStart(8)]
  ])
  const parts = (p) => `heap ${mib(p.heap)}, anonymous ${mib(p.anon)}, file-backed ${mib(p.file)} MiB; ${p.threads} threads`
  console.log(`the node's resident memory by kind: idle ${parts(idle.parts)}`)
  console.log(`  at the peak of each ${parts(peak.parts)}`)
  console.log(`  after ${parts(after.parts)}`)
  console.log(`the node's growth is ${((peak.ours - idle.ours) * 1024 / SLICE_LEN).toFixed(1)} slices of ${SLICE_LEN} bytes; the file is ${(bytes / SLICE_LEN).toFixed(0)} slices`)
}

const browser = await Browser.launch(opt.chromium)
try {
  await browser.send('Browser.setDownloadBehavior', { behavior: 'deny' })
  if (opt.mode === 'memory') await memory(browser)
  else await speed(browser)
} finally {
  await browser.close()
}
