// The vault list: the node's `downloads` folder, refreshed every few
// seconds (every second while uploads run), with download and delete.
import * as api from './api.js'
import { makeButton } from './button.js'
import { formatSize } from './format.js'

const IDLE_MS = 5000
const BUSY_MS = 1000

// What the node's download answers mean, for people.
const DOWNLOAD_ERRORS = {
  401: 'The engine is locked: unlock it above, then download again.',
  404: 'The file is no longer in the vault.',
  500: 'The file could not be decrypted with the key the engine holds now. It was most likely uploaded under another password or hardware identifier: unlock with those and try again. A file that was not sealed by this console, or was damaged or only partly uploaded, cannot be opened either.'
}

export class Vault {
  constructor ({ body, table, empty, message, refreshButton, engine, confirm }) {
    Object.assign(this, { body, table, empty, message, engine, confirm })
    this.uploading = new Set()
    this.busy = false
    this.timer = null
    this.entries = []
    this.drawn = null
    refreshButton.addEventListener('click', () => this.refresh())
    document.addEventListener('visibilitychange', () => this.schedule())
  }

  say (text, tone = 'error') {
    this.message.textContent = text
    this.message.dataset.tone = tone
  }

  setBusy (busy) {
    this.busy = busy
    this.schedule()
  }

  markUploading (name, on) {
    if (on) this.uploading.add(name)
    else this.uploading.delete(name)
    this.render()
  }

  schedule () {
    clearTimeout(this.timer)
    if (document.visibilityState === 'hidden') return
    this.timer = setTimeout(() => this.refresh(), this.busy ? BUSY_MS : IDLE_MS)
  }

  async refresh () {
    try {
      this.entries = await api.listVault()
      this.table.removeAttribute('aria-busy')
    } catch {
      this.say('The node did not answer; the list may be out of date.')
    }
    this.render()
    this.schedule()
  }

  // Redrawn only when something changed, and the focused button keeps the
  // focus, so that a keyboard user is not thrown out of the list by a refresh.
  render () {
    const drawn = JSON.stringify([this.entries, [...this.uploading]])
    if (drawn === this.drawn) return
    this.drawn = drawn
    const focused = this.body.contains(document.activeElement) ? document.activeElement.getAttribute('aria-label') : null
    const rows = this.entries.map((entry) => this.row(entry))
    this.body.replaceChildren(...rows)
    this.empty.hidden = rows.length > 0
    this.table.hidden = rows.length === 0
    if (focused) [...this.body.querySelectorAll('button')].find((b) => b.getAttribute('aria-label') === focused)?.focus()
  }

  row ({ name, size, status }) {
    const tr = document.createElement('tr')
    tr.dataset.name = name
    const uploading = this.uploading.has(name)
    const nameCell = document.createElement('th')
    nameCell.scope = 'row'
    nameCell.className = 'file-name'
    nameCell.textContent = name
    const sizeCell = document.createElement('td')
    sizeCell.textContent = formatSize(size)
    sizeCell.title = `${size} bytes`
    const statusCell = document.createElement('td')
    const state = uploading ? 'uploading' : status
    const tag = document.createElement('span')
    tag.className = 'tag'
    tag.dataset.status = state
    tag.textContent = { uploading: 'Uploading', ready: 'Ready', syncing: 'Syncing' }[state] ?? state
    statusCell.append(tag)
    const actions = document.createElement('td')
    actions.className = 'file-actions'
    actions.append(
      makeButton({ label: 'Download', accessibleName: `Download ${name}`, disabled: uploading, onClick: () => this.download(name) }),
      makeButton({ label: 'Delete', accessibleName: `Delete ${name}`, disabled: uploading, onClick: () => this.remove(name, size), tone: 'danger' })
    )
    tr.append(nameCell, sizeCell, statusCell, actions)
    return tr
  }

  // Fetched rather than followed as a link, so that a refusal is explained
  // here instead of ending as a failed download.
  async download (name) {
    this.say(`Decrypting “${name}”…`, 'busy')
    let answer
    try {
      answer = await api.getFile(name)
    } catch {
      return this.say(`“${name}” was not downloaded: the node did not answer.`)
    }
    if (answer.status === 200) {
      this.engine.unlockedSeen()
      const url = URL.createObjectURL(answer.blob)
      const a = document.createElement('a')
      a.href = url
      a.download = name
      document.body.append(a)
      a.click()
      a.remove()
      setTimeout(() => URL.revokeObjectURL(url), 60_000)
      return this.say(`“${name}” downloaded in the clear (${formatSize(answer.blob.size)}).`, 'ok')
    }
    if (answer.status === 401) this.engine.lockedSeen()
    const why = DOWNLOAD_ERRORS[answer.status] ?? `The node answered HTTP ${answer.status}.`
    const said = answer.text ? ` (the node said “${answer.text}”)` : ''
    this.say(`“${name}” was not downloaded${said}. ${why}`)
  }

  async remove (name, size) {
    const sure = await this.confirm({
      heading: `Delete “${name}”?`,
      body: `This removes the file (${formatSize(size)}) from the vault for good.`,
      confirmLabel: 'Delete'
    })
    if (!sure) return
    try {
      await api.deleteFile(name)
      await this.refresh()
      if (this.entries.some((e) => e.name === name)) this.say(`“${name}” is still in the vault: the node could not delete it.`)
      else this.say(`“${name}” was deleted.`, 'ok')
    } catch {
      this.say(`“${name}” was not deleted: the node did not answer.`)
    }
  }
}
