// Headless Chromium (Debian's `chromium`, found on PATH) driven by
// playwright-core against the real node, for the console's page tests.
import { execFileSync } from 'node:child_process'
import fs from 'node:fs'
import os from 'node:os'
import path from 'node:path'
import { chromium } from 'playwright-core'

import { BINARY, makeWorkspace } from '../support/node.mjs'

const REPO = path.resolve(path.dirname(new URL(import.meta.url).pathname), '../..')

export const ORIGIN = 'https://localhost:3000'

// Screenshots and other artefacts, beside the binary under test (build/test).
export const ARTEFACTS = path.join(path.dirname(BINARY), 'web-artefacts')

const FLAGS = ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--disable-background-networking',
  '--disable-component-update', '--disable-sync', '--no-first-run']

function onPath (program) {
  for (const dir of (process.env.PATH ?? '').split(path.delimiter)) {
    const candidate = path.join(dir, program)
    try {
      fs.accessSync(candidate, fs.constants.X_OK)
      return candidate
    } catch {}
  }
  throw new Error(`${program} is not on PATH: scripts/install-deps.sh installs Debian's chromium`)
}

// A fresh browser profile each time; the console's certificate is
// self-signed and made anew at every start, so it is not checked.
export async function launchBrowser ({ viewport = { width: 1280, height: 900 } } = {}) {
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'tavrin-chromium-'))
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: onPath('chromium'),
    headless: true,
    args: [...FLAGS],
    ignoreHTTPSErrors: true,
    acceptDownloads: true,
    viewport
  })
  return {
    context,
    async close () {
      await context.close().catch(() => {})
      fs.rmSync(profile, { recursive: true, force: true })
    }
  }
}

// The node's workspace with the repository's web/ copied in, bundle built
// by the project's own build step first, so the test serves what a user gets.
export function consoleWorkspace () {
  execFileSync('npm', ['run', '--silent', 'build:web'], { cwd: REPO, stdio: 'inherit' })
  const ws = makeWorkspace({ web: {} })
  fs.cpSync(path.join(REPO, 'web'), ws.web, { recursive: true })
  return ws
}

export function screenshot (page, name, options = {}) {
  fs.mkdirSync(ARTEFACTS, { recursive: true })
  return page.screenshot({ path: path.join(ARTEFACTS, `${name}.png`), ...options })
}

// Every URL the browser asked for, to check that nothing but the node was asked.
export function recordRequests (context) {
  const urls = []
  context.on('request', (r) => urls.push(r.url()))
  return urls
}
