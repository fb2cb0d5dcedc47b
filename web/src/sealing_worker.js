// The sealing worker: derives the Master Key from the password and the
// hardware identifier exactly as the node does, keeps it (the page's own
// thread never sees it), and seals 4 MiB pieces of files for the vault.
// Running here keeps the page responsive during the 19 MiB Argon2id and the
// cipher.
//
// Requests: { id, op, ... }; answers: { id, ok, value } or { id, ok: false, error }.
//   derive { password, hardwareId }  derive a candidate key
//   adopt                            the node accepted: the candidate becomes the key;
//                                    answers the key's epoch (1, 2, ...)
//   drop                             the node refused: forget the candidate
//   seal { file, index, epoch }      seal piece `index` of `file`, as a Uint8Array; refused
//                                    when the key changed since `epoch`, so that
//                                    one file is never sealed under two keys
import { argon2id } from 'hash-wasm'
import sodium from 'libsodium-wrappers'

import { CLEAR_CHUNK_LEN, MIN_HARDWARE_ID_BYTES, NONCE_LEN, TAG_LEN } from './layout.js'

let candidate = null
let key = null
let epoch = 0

function wipe (bytes) {
  bytes?.fill(0)
  return null
}

// Argon2id v0x13, 19456 KiB, 2 passes, 1 lane, 32 bytes, over the password
// bytes followed by the identifier bytes, salted with the first 16 bytes of
// the identifier.
async function deriveMasterKey (password, hardwareId) {
  const encoder = new TextEncoder()
  const pw = encoder.encode(password)
  const id = encoder.encode(hardwareId)
  if (id.length < MIN_HARDWARE_ID_BYTES) throw new Error('The hardware identifier is shorter than 8 bytes.')
  const input = new Uint8Array(pw.length + id.length)
  input.set(pw)
  input.set(id, pw.length)
  try {
    return await argon2id({
      password: input,
      salt: id.subarray(0, 16),
      parallelism: 1,
      iterations: 2,
      memorySize: 19456,
      hashLength: 32,
      outputType: 'binary'
    })
  } finally {
    wipe(input)
    wipe(pw)
  }
}

async function seal (file, index, keyEpoch) {
  const start = index * CLEAR_CHUNK_LEN
  const clear = new Uint8Array(await file.slice(start, start + CLEAR_CHUNK_LEN).arrayBuffer())
  // Checked after the read, with no await between the check and the cipher:
  // an adopt may run while the file is read.
  if (!key) throw new Error('No key: unlock first.')
  if (keyEpoch !== epoch) throw new Error('The key changed during the upload (the engine was unlocked again).')
  const sealed = new Uint8Array(NONCE_LEN + clear.length + TAG_LEN)
  const nonce = sealed.subarray(0, NONCE_LEN)
  crypto.getRandomValues(nonce)
  sealed.set(sodium.crypto_aead_chacha20poly1305_ietf_encrypt(clear, null, null, nonce, key), NONCE_LEN)
  // An array, handed over (not copied) to the page: its memory counts
  // towards the page's heap, so a long upload's pieces are collected as
  // it goes (a Blob's bytes live outside it, and pile up until then).
  return transfer(sealed, [sealed.buffer])
}

// A value posted with its buffers moved, not copied.
class Transfer {
  constructor (value, list) { Object.assign(this, { value, list }) }
}
const transfer = (value, list) => new Transfer(value, list)

const ops = {
  async derive ({ password, hardwareId }) {
    const derived = await deriveMasterKey(password, hardwareId)
    candidate = wipe(candidate)
    candidate = derived
  },
  adopt () {
    if (!candidate) throw new Error('No key was derived.')
    // The same password and identifier give the same key: uploads under way go on.
    const same = key !== null && key.every((byte, i) => byte === candidate[i])
    key = wipe(key)
    key = candidate
    candidate = null
    if (!same) epoch++
    return epoch
  },
  drop () {
    candidate = wipe(candidate)
  },
  seal ({ file, index, epoch }) {
    return seal(file, index, epoch)
  }
}

const ready = sodium.ready

self.onmessage = async ({ data }) => {
  const { id, op } = data
  try {
    await ready
    const value = await ops[op](data)
    if (value instanceof Transfer) self.postMessage({ id, ok: true, value: value.value }, value.list)
    else self.postMessage({ id, ok: true, value })
  } catch (e) {
    self.postMessage({ id, ok: false, error: e?.message ?? String(e) })
  }
}
