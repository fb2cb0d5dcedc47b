// Headless Chromium driven over its DevTools pipe with nothing but the
// Target, Runtime and DOM domains: the Network domain is never enabled, so
// the browser does not copy every request body and WebSocket frame into
// DevTools events (which costs an upload over a WebSocket most of its
// rate). The pages run the transfers themselves and hand back their own
// figures; this side only starts them, picks files and reads results.
import { spawn } from 'node:child_process'
import fs from 'node:fs'
import os from 'node:os'
import path from 'node:path'

export class Browser {
  static async launch (executable = 'chromium') {
    const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'page-transfer-chromium-'))
    const child = spawn(executable, ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic',
      '--disable-background-networking', '--disable-component-update', '--disable-sync', '--no-first-run',
      '--ignore-certificate-errors', '--remote-debugging-pipe', `--user-data-dir=${profile}`, 'about:blank'],
    { stdio: ['ignore', 'ignore', 'pipe', 'pipe', 'pipe'] })
    child.stderr.resume()
    const browser = new Browser(child, profile)
    await browser.send('Target.setDiscoverTargets', { discover: false })
    return browser
  }

  constructor (child, profile) {
    this.child = child
    this.profile = profile
    this.nextId = 1
    this.pending = new Map()
    this.listeners = new Set()
    this.out = child.stdio[3]
    let buffered = Buffer.alloc(0)
    child.stdio[4].on('data', (chunk) => {
      buffered = Buffer.concat([buffered, chunk])
      for (let end; (end = buffered.indexOf(0)) >= 0; buffered = buffered.subarray(end + 1)) {
        this.receive(JSON.parse(buffered.subarray(0, end).toString('utf8')))
      }
    })
    this.exited = new Promise((resolve) => child.on('exit', resolve))
  }

  receive (message) {
    if (message.id === undefined) {
      for (const fn of this.listeners) fn(message)
      return
    }
    const p = this.pending.get(message.id)
    this.pending.delete(message.id)
    if (message.error) p.reject(new Error(`${p.method}: ${message.error.message}`))
    else p.resolve(message.result)
  }

  send (method, params = {}, sessionId) {
    const id = this.nextId++
    return new Promise((resolve, reject) => {
      this.pending.set(id, { resolve, reject, method })
      this.out.write(JSON.stringify({ id, method, params, ...(sessionId ? { sessionId } : {}) }) + '\0')
    })
  }

  // A new tab at `url`, once its document has loaded.
  async open (url) {
    const { targetId } = await this.send('Target.createTarget', { url })
    const { sessionId } = await this.send('Target.attachToTarget', { targetId, flatten: true })
    const page = new Page(this, sessionId, targetId)
    await page.waitFor('location.href !== "about:blank" && document.readyState === "complete"')
    return page
  }

  // Resident memory of the browser and every process under it, in KiB.
  rssKib () {
    return treeRssKib(this.child.pid)
  }

  async close () {
    this.send('Browser.close').catch(() => {})
    const timer = setTimeout(() => this.child.kill('SIGKILL'), 5000)
    await this.exited
    clearTimeout(timer)
    fs.rmSync(this.profile, { recursive: true, force: true, maxRetries: 5 })
  }
}

export class Page {
  constructor (browser, sessionId, targetId) {
    Object.assign(this, { browser, sessionId, targetId })
  }

  send (method, params) { return this.browser.send(method, params, this.sessionId) }

  // The value of an expression (awaited when it is a promise).
  async eval (expression) {
    const { result, exceptionDetails } = await this.send('Runtime.evaluate', { expression, awaitPromise: true, returnByValue: true })
    if (exceptionDetails) throw new Error(`in the page: ${exceptionDetails.exception?.description ?? exceptionDetails.text}`)
    return result.value
  }

  async waitFor (expression, ms = 600_000) {
    const deadline = Date.now() + ms
    while (!(await this.eval(expression).catch(() => false))) {
      if (Date.now() > deadline) throw new Error(`timed out waiting for ${expression}`)
      await new Promise((resolve) => setTimeout(resolve, 50))
    }
  }

  // Picks `files` in the <input type=file> that `selector` finds, as a
  // person would: the page gets a change event and File objects on disk.
  async setFiles (selector, files) {
    const { result } = await this.send('Runtime.evaluate', { expression: `document.querySelector(${JSON.stringify(selector)})` })
    await this.send('DOM.setFileInputFiles', { objectId: result.objectId, files })
  }

  close () { return this.browser.send('Target.closeTarget', { targetId: this.targetId }) }
}

export function treeRssKib (root) {
  const children = new Map()
  for (const pid of fs.readdirSync('/proc').filter((n) => /^\d+$/.test(n))) {
    try {
      const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8')
      const ppid = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1])
      if (!children.has(ppid)) children.set(ppid, [])
      children.get(ppid).push(Number(pid))
    } catch {}
  }
  let total = 0
  const stack = [root]
  while (stack.length) {
    const pid = stack.pop()
    try {
      total += Number(fs.readFileSync(`/proc/${pid}/smaps_rollup`, 'utf8').match(/^Pss:\s+(\d+)/m)?.[1] ?? 0)
    } catch {}
    stack.push(...(children.get(pid) ?? []))
  }
  return total
}
