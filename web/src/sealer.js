// The page's side of the sealing worker (sealing_worker.js): one request at a time
// per call, answered by id.
export class Sealer {
  constructor (url) {
    this.worker = new Worker(url, { type: 'module' })
    this.pending = new Map()
    this.nextId = 1
    this.epoch = 0 // of the key in use, 0 before the first
    this.worker.onmessage = ({ data }) => {
      const p = this.pending.get(data.id)
      this.pending.delete(data.id)
      if (data.ok) p.resolve(data.value)
      else p.reject(new Error(data.error))
    }
  }

  call (op, args = {}) {
    const id = this.nextId++
    return new Promise((resolve, reject) => {
      this.pending.set(id, { resolve, reject })
      this.worker.postMessage({ id, op, ...args })
    })
  }

  derive (password, hardwareId) { return this.call('derive', { password, hardwareId }) }
  async adopt () { this.epoch = await this.call('adopt') }
  drop () { return this.call('drop') }
  seal (file, index, epoch) { return this.call('seal', { file, index, epoch }) }
}
