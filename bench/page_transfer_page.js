// The bench page (bench/page_transfer.sh bundles it): the console page's
// own sealing worker, sealed stream and slice channel, driven without the
// page around them, so that the channel's window can be varied and the
// sealing measured alone. Served by the node from its web folder, so it is
// the console's own origin.
import { CLEAR_CHUNK_LEN, SLICE_LEN, chunkCount, sealedLength } from '../web/src/layout.js'
import { Sealer } from '../web/src/sealer.js'
import { sendSealed } from '../web/src/sealed_stream.js'
import { openSliceChannel } from '../web/src/slice_channel.js'

const sealer = new Sealer('/static/dist/sealing_worker.js')
const picked = () => document.getElementById('file').files[0]

async function storedSize (name) {
  return (await (await fetch(`/check_progress?name=${encodeURIComponent(name)}`)).json()).size
}

window.bench = {
  async unlock (password, hardwareId) {
    await sealer.derive(password, hardwareId)
    await sealer.adopt()
  },

  // One upload of the picked file into `name` (which must not exist) with
  // `window` slices in flight and `ahead` pieces asked of the worker; its
  // time from opening the channel to the last answer, in ms.
  async upload (name, window, ahead) {
    const file = picked()
    const started = performance.now()
    const channel = await openSliceChannel(name, { window })
    if (!channel.reportsStored) throw new Error('the upgrade to /send_slices failed')
    await sendSealed({ sealer, file, epoch: sealer.epoch, channel, ahead })
    const ms = performance.now() - started
    const size = await storedSize(name)
    if (size !== sealedLength(file.size)) throw new Error(`stored ${size} bytes instead of ${sealedLength(file.size)}`)
    return ms
  },

  // The socket alone: the file's bytes read and sent as they are, nothing
  // sealed; in ms.
  async send (name, window) {
    const file = picked()
    const started = performance.now()
    const channel = await openSliceChannel(name, { window })
    if (!channel.reportsStored) throw new Error('the upgrade to /send_slices failed')
    for (let at = 0; at < file.size; at += CLEAR_CHUNK_LEN) {
      const piece = new Uint8Array(await file.slice(at, at + CLEAR_CHUNK_LEN).arrayBuffer())
      for (let s = 0; s < piece.length; s += SLICE_LEN) await channel.send(piece.subarray(s, s + SLICE_LEN))
    }
    await channel.finish()
    return performance.now() - started
  },

  // Sealing alone, one piece at a time as the upload asks for them; in ms.
  async seal () {
    const file = picked()
    const started = performance.now()
    for (let i = 0; i < chunkCount(file.size); i++) await sealer.seal(file, i, sealer.epoch)
    return performance.now() - started
  },

  // The stored file fetched into a Blob as the console page fetches it,
  // without the page around it; in ms.
  async download (name, size) {
    const started = performance.now()
    const blob = await (await fetch(`/get_file/${encodeURIComponent(name)}`)).blob()
    if (blob.size !== size) throw new Error(`downloaded ${blob.size} bytes instead of ${size}`)
    return performance.now() - started
  }
}
