// The node's machine-bound peer id, recomputed independently with node:crypto
// and js-libp2p's own key and peer id code, must equal what our derivation
// prints for every role and a spread of machine identifiers.
import assert from 'node:assert/strict'
import { createHmac } from 'node:crypto'
import { test } from 'node:test'

import { generateKeyPairFromSeed } from '@libp2p/crypto/keys'
import { peerIdFromPrivateKey, peerIdFromPublicKey } from '@libp2p/peer-id'

import { run, toolPath } from './harness.mjs'

const LABELS = { First: 'cell_P', Second: 'cell_Q' }

const MACHINE_IDS = {
  'a GUID': '4c4c4544-0042-3510-8051-b4c04f4e3732',
  'the empty text': '',
  'non-ASCII UTF-8': 'Maschinen-Kennung äöü – 机器标识 🔑',
  'a 32-hex machine-id': '0f5c3b7e9d2a48c1b6e04a7f3d91c2e8'
}

async function jsPeerId (role, machineId) {
  const fingerprint = createHmac('sha256', LABELS[role]).update(machineId, 'utf8').digest('hex')
  // The seed is the first 32 hex characters as ASCII bytes, not decoded.
  const seed = Buffer.from(fingerprint.slice(0, 32), 'ascii')
  const key = await generateKeyPairFromSeed('Ed25519', seed)
  const id = peerIdFromPrivateKey(key).toString()
  assert.equal(peerIdFromPublicKey(key.publicKey).toString(), id)
  return id
}

test('derived peer ids match js-libp2p for both roles', { timeout: 120_000 }, async () => {
  const tool = toolPath('derive_peer_id')
  const seen = new Map()
  for (const [what, machineId] of Object.entries(MACHINE_IDS)) {
    for (const role of Object.keys(LABELS)) {
      const r = await run(tool, [role, machineId], 30_000)
      assert.equal(r.code, 0, r.describe())
      const expected = await jsPeerId(role, machineId)
      assert.deepEqual(r.lines, [expected], `${role}, ${what}`)
      assert.match(expected, /^12D3KooW/)
      assert.ok(!seen.has(expected), `${role}, ${what} collides with ${seen.get(expected)}`)
      seen.set(expected, `${role}, ${what}`)
    }
  }
})
