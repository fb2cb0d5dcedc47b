// Child-process helpers for the interop tests: start our C++ tools, read
// their line protocol with deadlines, and make sure nothing outlives a test.
import { spawn } from 'node:child_process'
import { existsSync } from 'node:fs'
import { join } from 'node:path'
import { createInterface } from 'node:readline'

// Path of a helper program built from tests/*/tools/*.cpp. CTest sets
// TAVRIN_TOOLS; a missing program is a failure, not a skip, so a broken
// build cannot pass as green.
export function toolPath (name) {
  // Lets the same tests run against a stand-in (e.g. js_peer.mjs) while
  // developing; CTest never sets it.
  const override = process.env[`INTEROP_${name.toUpperCase()}`]
  if (override != null && override !== '') return override
  const dir = process.env.TAVRIN_TOOLS
  if (dir == null || dir === '') throw new Error('TAVRIN_TOOLS is not set (the folder holding the test tools)')
  const path = join(dir, name)
  if (!existsSync(path)) throw new Error(`${path} does not exist; build the ${name} target`)
  return path
}

const running = new Set()

// Last resort for children a failing test did not stop.
process.on('exit', () => {
  for (const child of running) {
    try { child.kill('SIGKILL') } catch {}
  }
})

// A child whose stdout is read line by line. waitFor() resolves with the
// match of the first line (seen so far or later) that matches a regexp.
// With `stdin: true` the child reads commands: ask() sends one line and
// waits for its answer among the lines printed after it was sent.
export class Child {
  constructor (command, args, { env, cwd, stdin = false } = {}) {
    this.command = `${command} ${args.join(' ')}`
    this.lines = []
    this.stderr = ''
    this.waiters = []
    this.closed = false
    this.proc = spawn(command, args, { stdio: [stdin ? 'pipe' : 'ignore', 'pipe', 'pipe'], cwd, env: { ...process.env, ...env } })
    // A child that exits with commands unread must not crash the test with EPIPE.
    this.proc.stdin?.on('error', () => {})
    running.add(this.proc)
    this.exited = new Promise(resolve => {
      // 'close' comes after stdout is drained, so every line is in by then.
      this.proc.on('close', (code, signal) => {
        running.delete(this.proc)
        this.closed = true
        this.exitCode = code
        this.signal = signal
        resolve({ code, signal })
        for (const w of [...this.waiters]) w.fail(new Error(`${this.command} exited (${code ?? signal}) before printing ${w.re}\n${this.describe()}`))
      })
    })
    this.proc.on('error', err => {
      for (const w of [...this.waiters]) w.fail(err)
    })
    this.proc.stderr.setEncoding('utf8')
    this.proc.stderr.on('data', d => { this.stderr += d })
    createInterface({ input: this.proc.stdout }).on('line', line => {
      this.lines.push(line)
      for (const w of [...this.waiters]) {
        const m = line.match(w.re)
        if (m != null) w.done(m)
      }
    })
  }

  get alive () {
    return this.proc.exitCode === null && this.proc.signalCode === null
  }

  describe () {
    return `stdout:\n${this.lines.join('\n')}\nstderr:\n${this.stderr.slice(-4000)}`
  }

  // Only lines from index `from` on count (default: every line).
  waitFor (re, timeoutMs = 20_000, from = 0) {
    for (const line of this.lines.slice(from)) {
      const m = line.match(re)
      if (m != null) return Promise.resolve(m)
    }
    if (this.closed) return Promise.reject(new Error(`${this.command} has exited\n${this.describe()}`))
    return new Promise((resolve, reject) => {
      const w = {
        re,
        done: m => { clearTimeout(timer); this.waiters.splice(this.waiters.indexOf(w), 1); resolve(m) },
        fail: err => { clearTimeout(timer); this.waiters.splice(this.waiters.indexOf(w), 1); reject(err) }
      }
      const timer = setTimeout(() => w.fail(new Error(`${this.command}: no line matching ${re} within ${timeoutMs} ms\n${this.describe()}`)), timeoutMs)
      this.waiters.push(w)
    })
  }

  send (line) {
    this.proc.stdin.write(`${line}\n`)
  }

  // Sends a command; resolves with the match of the first later line
  // matching `re`.
  ask (line, re, timeoutMs = 20_000) {
    const from = this.lines.length
    this.send(line)
    return this.waitFor(re, timeoutMs, from)
  }

  // Resolves with { code, signal }; kills the child when it overruns.
  async wait (timeoutMs) {
    let timer
    const overrun = new Promise(resolve => {
      timer = setTimeout(() => { this.proc.kill('SIGKILL'); resolve(null) }, timeoutMs)
    })
    const result = await Promise.race([this.exited, overrun])
    clearTimeout(timer)
    if (result == null) throw new Error(`${this.command} still running after ${timeoutMs} ms; killed\n${this.describe()}`)
    return result
  }

  async stop () {
    if (!this.alive) return this.exited
    this.proc.kill('SIGTERM')
    let timer
    const grace = new Promise(resolve => { timer = setTimeout(resolve, 5000) })
    await Promise.race([this.exited, grace])
    clearTimeout(timer)
    if (this.alive) this.proc.kill('SIGKILL')
    return this.exited
  }
}

// Runs a program to completion; returns { code, signal, lines, stderr }.
export async function run (command, args, timeoutMs) {
  const child = new Child(command, args)
  const { code, signal } = await child.wait(timeoutMs)
  return { code, signal, lines: child.lines, stderr: child.stderr, describe: () => child.describe() }
}
