// Uploads: each file is sealed in the browser and sent to the node as
// slices of the sealed stream (sealed_stream.js), over the slice channel
// (slice_channel.js), which keeps them in order. Files go one at a time;
// the node never truncates a file, so a name already in the vault is
// deleted first or not uploaded.
import * as api from './api.js'
import { makeButton } from './button.js'
import { formatRate, formatSize } from './format.js'
import { isPlainName, sealedLength } from './layout.js'
import { sendSealed } from './sealed_stream.js'
import { Cancelled, NoAnswer, SizeMismatch, SliceRefused, openSliceChannel } from './slice_channel.js'

const POLL_MS = 500
const OUTCOMES = new Set(['done', 'failed', 'cancelled', 'skipped'])

// What went wrong, for people.
function describeFailure (e) {
  if (e instanceof NoAnswer || e instanceof TypeError) return 'Upload failed: the node did not answer.'
  if (e instanceof SliceRefused) {
    const said = e.said ? `, saying “${e.said.replace(/^❌\s*/u, '')}”` : ''
    return `Upload failed: The node did not store a slice (HTTP ${e.status})${said}. Is its vault folder “downloads” there, writable and not full?`
  }
  if (e instanceof SizeMismatch) return `Upload failed: The node holds ${formatSize(e.size)} under this name instead of ${formatSize(e.expected)}: something else wrote to the same file.`
  return `Upload failed: ${e.message}`
}

// One file's row in the list: name, size, bar, status line, buttons.
class UploadRow {
  constructor (list, file, announce) {
    this.name = file.name
    this.announce = announce
    this.item = document.createElement('li')
    this.item.className = 'upload'
    const head = document.createElement('div')
    head.className = 'upload-head'
    const name = document.createElement('span')
    name.className = 'upload-name'
    name.textContent = file.name
    const size = document.createElement('span')
    size.className = 'upload-size'
    size.textContent = formatSize(file.size)
    head.append(name, size)
    this.bar = document.createElement('progress')
    this.bar.max = 100
    this.bar.value = 0
    this.bar.setAttribute('aria-label', `Upload of ${file.name}`)
    this.status = document.createElement('p')
    this.status.className = 'upload-status'
    this.actions = document.createElement('div')
    this.actions.className = 'upload-actions'
    this.item.append(head, this.bar, this.status, this.actions)
    list.prepend(this.item)
    this.lastDrawn = 0
  }

  show (state, text) {
    this.item.dataset.state = state
    this.status.textContent = text
    // Only outcomes are read out, not every step of the bar.
    if (OUTCOMES.has(state)) this.announce(`${this.name}: ${text}`)
  }

  percent (done, total) {
    const value = total === 0 ? 100 : Math.floor((done / total) * 100)
    this.bar.value = value
    return value
  }

  // Redrawn at most every 100 ms, and always at the end.
  progress (sent, stored, total, force = false) {
    const now = performance.now()
    if (!force && now - this.lastDrawn < 100) return
    this.lastDrawn = now
    const value = this.percent(sent, total)
    this.show('uploading', `Uploading: ${value} % sent, ${formatSize(stored)} of ${formatSize(total)} stored on the node`)
  }

  setButtons (buttons) {
    this.actions.replaceChildren(...buttons.map(([label, onClick, tone]) => makeButton({ label, onClick, tone })))
  }
}

export class Uploads {
  constructor ({ list, announcer, engine, sealer, confirm, vault }) {
    Object.assign(this, { list, engine, sealer, confirm, vault })
    this.announce = (text) => { announcer.textContent = text }
    this.queue = []
    this.running = false
  }

  add (files) {
    for (const file of files) {
      const job = { file, name: file.name, row: new UploadRow(this.list, file, this.announce), cancelled: false, channel: null }
      job.row.show('waiting', 'Waiting…')
      job.row.setButtons([[`Cancel`, () => this.cancel(job)]])
      this.queue.push(job)
    }
    if (!this.running) this.drain()
  }

  cancel (job) {
    job.cancelled = true
    job.channel?.cancel()
    job.row.setButtons([])
  }

  async drain () {
    this.running = true
    this.vault.setBusy(true)
    while (this.queue.length) {
      const job = this.queue.shift()
      this.vault.markUploading(job.name, true)
      try {
        await this.run(job)
      } catch {
        // Only the vault checks before the first slice get here.
        this.finish(job, 'failed', 'Upload failed: the node did not answer.')
      } finally {
        this.vault.markUploading(job.name, false)
      }
    }
    this.running = false
    this.vault.setBusy(false)
    this.vault.refresh()
  }

  async run (job) {
    const { file, name, row } = job
    if (job.cancelled) return this.finish(job, 'cancelled', 'Cancelled before it started.')
    if (!isPlainName(name)) return this.finish(job, 'failed', 'This name cannot be stored in the vault (it holds a slash, a backslash or nothing).')
    if (!this.engine.pageHasKey) return this.finish(job, 'failed', 'Unlock first: files are sealed with your key before they leave the browser.')

    row.show('checking', 'Checking the vault…')
    const existing = await api.checkProgress(name)
    if (existing > 0) {
      const replace = await this.confirm({
        heading: `“${name}” is already in the vault`,
        body: `The vault holds ${formatSize(existing)} under this name. The node adds uploads to the end of a stored file, and the result could not be opened. Delete the stored file and upload this one instead?`,
        confirmLabel: 'Delete and upload',
        cancelLabel: 'Keep the stored file'
      })
      if (!replace || job.cancelled) return this.finish(job, 'skipped', 'Not uploaded: the stored file of that name was kept.')
      await api.deleteFile(name)
      if (await api.checkProgress(name) > 0) return this.finish(job, 'failed', 'The stored file could not be deleted, so this one was not uploaded.')
    }

    const total = sealedLength(file.size)
    const epoch = this.sealer.epoch
    let sent = 0
    let stored = 0
    row.progress(0, 0, total, true)
    const channel = await openSliceChannel(name, {
      onStored: (size) => {
        stored = size
        row.progress(sent, stored, total)
      }
    })
    job.channel = channel
    if (job.cancelled) channel.cancel()
    // Over POSTs the node says nothing of the file's size: ask it.
    let polling = !channel.reportsStored // an answer may come after the upload ended: then it is dropped
    const poll = polling && setInterval(async () => {
      try {
        const size = await api.checkProgress(name)
        if (!polling) return
        stored = size
        row.progress(sent, stored, total, true)
      } catch {}
    }, POLL_MS)
    const stopPolling = () => {
      polling = false
      clearInterval(poll)
    }
    const started = performance.now()
    try {
      await sendSealed({
        sealer: this.sealer,
        file,
        epoch,
        channel,
        cancelled: () => job.cancelled,
        onSent: (bytes) => {
          sent += bytes
          row.progress(sent, stored, total)
        }
      })
      stopPolling()
      stored = await api.checkProgress(name)
      if (stored !== total) throw new SizeMismatch(stored, total)
      const seconds = (performance.now() - started) / 1000
      row.percent(stored, total)
      row.item.dataset.seconds = seconds.toFixed(3)
      row.item.dataset.channel = channel.reportsStored ? 'socket' : 'post'
      const rate = file.size >= 1e6 ? ` (${formatRate(file.size, seconds)})` : ''
      this.finish(job, 'done', `Stored, sealed: ${formatSize(file.size)} in ${seconds.toFixed(1)} s${rate}.`)
    } catch (e) {
      stopPolling()
      channel.cancel()
      await channel.settled()
      if (job.cancelled || e instanceof Cancelled) await this.leftover(job, 'cancelled', 'Cancelled.')
      else await this.leftover(job, 'failed', describeFailure(e))
    } finally {
      stopPolling()
      this.vault.refresh()
    }
  }

  finish (job, state, text) {
    job.row.show(state, text)
    job.row.setButtons([])
  }

  // A stopped upload leaves what was sent in the vault, where it cannot be
  // opened: offer to delete it.
  async leftover (job, state, text) {
    const { name, row } = job
    const stored = await api.checkProgress(name).catch(() => 0)
    if (stored === 0) return this.finish(job, state, text)
    row.show(state, `${text} ${formatSize(stored)} of it stayed in the vault and cannot be opened.`)
    row.setButtons([[`Delete the partial “${name}”`, async () => {
      await api.deleteFile(name)
      row.show(state, `${text} The partial file was deleted.`)
      row.setButtons([])
      this.vault.refresh()
    }, 'danger']])
  }
}

// The drop zone and the file button; a drop anywhere on the page counts,
// so a stray drop never navigates away from the console.
export function setUpFilePicking ({ zone, button, input, uploads }) {
  button.addEventListener('click', () => input.click())
  input.addEventListener('change', () => {
    uploads.add([...input.files])
    input.value = ''
  })
  let depth = 0
  document.addEventListener('dragenter', (e) => {
    if (!e.dataTransfer?.types.includes('Files')) return
    depth++
    zone.classList.add('dragging')
  })
  document.addEventListener('dragleave', () => {
    if (depth > 0 && --depth === 0) zone.classList.remove('dragging')
  })
  document.addEventListener('dragover', (e) => e.preventDefault())
  document.addEventListener('drop', (e) => {
    e.preventDefault()
    depth = 0
    zone.classList.remove('dragging')
    if (e.dataTransfer?.files.length) uploads.add([...e.dataTransfer.files])
  })
}
