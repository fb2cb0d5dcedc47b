// The vault's formats made and read without any of our code, to check the
// node against: the Master Key from Debian's `argon2` program, sealed units
// and stored files from node:crypto's ChaCha20-Poly1305 (RFC 8439).
//
//   Master Key   Argon2id v0x13, 19456 KiB, 2 passes, 1 lane, 32 bytes;
//                salt = first min(16, n) bytes of the identifier,
//                input = password bytes then identifier bytes
//   sealed unit  nonce (12, random) | ciphertext | tag (16), no AAD
//   stored file  sealed units of 4 MiB clear text each, the last shorter
import { execFileSync } from 'node:child_process'
import crypto from 'node:crypto'

import { h1 } from './console.mjs'

export const NONCE_LEN = 12
export const TAG_LEN = 16
export const CLEAR_CHUNK_LEN = 4 * 1024 * 1024
export const SEALED_CHUNK_LEN = CLEAR_CHUNK_LEN + NONCE_LEN + TAG_LEN

export function masterKey (password, hardwareId) {
  const id = Buffer.from(hardwareId, 'utf8')
  const salt = id.subarray(0, 16)
  // The program takes the salt as an argument (passed on as UTF-8): keep
  // to identifiers whose salt part is ASCII without NUL.
  if (salt.length < 8 || salt.some(b => b === 0 || b > 0x7f)) throw new Error('test identifiers need an ASCII salt of 8 bytes or more')
  const out = execFileSync('argon2', [salt.toString('ascii'), '-id', '-v', '13', '-t', '2', '-k', '19456', '-p', '1', '-l', '32', '-r'],
    { input: Buffer.concat([Buffer.from(password, 'utf8'), id]) })
  const key = Buffer.from(out.toString().trim(), 'hex')
  if (key.length !== 32) throw new Error(`argon2 gave ${out}`)
  return key
}

export function sealChunk (key, clear, nonce = crypto.randomBytes(NONCE_LEN)) {
  const c = crypto.createCipheriv('chacha20-poly1305', key, nonce, { authTagLength: TAG_LEN })
  return Buffer.concat([nonce, c.update(clear), c.final(), c.getAuthTag()])
}

// The clear text of one sealed unit, or null when its tag does not verify.
export function openChunk (key, unit) {
  if (unit.length < NONCE_LEN + TAG_LEN) return null
  const d = crypto.createDecipheriv('chacha20-poly1305', key, unit.subarray(0, NONCE_LEN), { authTagLength: TAG_LEN })
  d.setAuthTag(unit.subarray(unit.length - TAG_LEN))
  try {
    return Buffer.concat([d.update(unit.subarray(NONCE_LEN, unit.length - TAG_LEN)), d.final()])
  } catch {
    return null
  }
}

// A stored sealed file of `clear`; an empty clear text gives one 28-byte unit.
export function sealFile (key, clear) {
  const units = []
  let pos = 0
  do {
    units.push(sealChunk(key, clear.subarray(pos, pos + CLEAR_CHUNK_LEN)))
    pos += CLEAR_CHUNK_LEN
  } while (pos < clear.length)
  return Buffer.concat(units)
}

// Cuts `bytes` at random places into pieces of 1 to `max` bytes.
export function randomSlices (bytes, max, rng = Math.random) {
  const out = []
  for (let pos = 0; pos < bytes.length;) {
    const n = Math.min(bytes.length - pos, 1 + Math.floor(rng() * max))
    out.push(bytes.subarray(pos, pos + n))
    pos += n
  }
  return out
}

// POST /api/unlock over HTTP/1.1; resolves with the status.
export async function unlock (password, hardwareId) {
  const res = await h1('/api/unlock', {
    method: 'POST',
    headers: { 'content-type': 'application/json' },
    body: JSON.stringify({ password, hardware_id: hardwareId })
  })
  return res.status
}
