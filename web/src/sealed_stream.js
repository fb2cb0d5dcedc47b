// One file's way out: sealed piece by piece by the worker, the next pieces
// sealed while the one before is sent, and sent as slices (views of the
// sealed piece) of at most SLICE_LEN bytes in the order of the sealed
// stream.
import { SLICE_LEN, chunkCount } from './layout.js'
import { Cancelled } from './slice_channel.js'

// Pieces asked of the worker before the one being sent is done: with two,
// the worker reads one piece of the file while it seals the other.
// Measured with bench/page_transfer.sh.
export const AHEAD = 2

// The sealed pieces of `file` in order, all under the key of `epoch`.
async function * sealedPieces (sealer, file, epoch, ahead) {
  const count = chunkCount(file.size)
  const asked = []
  let next = 0
  const ask = () => {
    while (next < count && asked.length < ahead) {
      const piece = sealer.seal(file, next++, epoch)
      piece.catch(() => {}) // answered when awaited; no stray rejection if we stop early
      asked.push(piece)
    }
  }
  ask()
  while (asked.length) {
    const current = await asked.shift()
    ask()
    yield current
  }
}

// Resolves once the node has stored the whole sealed stream; onSent(bytes)
// after each slice the channel took. Rejects with the channel's errors, the
// sealer's, or Cancelled once cancelled() says so. When sealing fails (the
// key changed), the slices already sent are let in first, so that the file
// ends after a whole piece sealed under the one key.
export async function sendSealed ({ sealer, file, epoch, channel, onSent = () => {}, cancelled = () => false, ahead = AHEAD }) {
  const pieces = sealedPieces(sealer, file, epoch, ahead)
  for (;;) {
    let piece
    try {
      piece = await pieces.next()
    } catch (e) {
      await channel.finish().catch(() => {})
      throw e
    }
    if (piece.done) break
    const sealed = piece.value
    for (let at = 0; at < sealed.length; at += SLICE_LEN) {
      if (cancelled()) throw new Cancelled()
      const slice = sealed.subarray(at, at + SLICE_LEN)
      await channel.send(slice)
      onSent(slice.length)
    }
  }
  await channel.finish()
}
