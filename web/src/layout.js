// How the vault keeps a file, so that the node can open it on download:
// the clear text is cut into 4 MiB pieces and each piece is sealed on its
// own as
//
//   nonce (12 bytes, random) | ChaCha20-Poly1305 ciphertext | tag (16 bytes)
//
// under the Master Key with no associated data; the sealed pieces are
// simply concatenated. Every piece but the last carries exactly 4 MiB of
// clear text, because the node cuts a stored file at that fixed window.
export const NONCE_LEN = 12
export const TAG_LEN = 16
export const CLEAR_CHUNK_LEN = 4 * 1024 * 1024
export const SEALED_CHUNK_LEN = CLEAR_CHUNK_LEN + NONCE_LEN + TAG_LEN

// Bytes of the sealed stream per upload request. The node seals each slice
// once more for its peers, and that copy must fit one gossip message
// (64 KiB with its framing).
export const SLICE_LEN = 61_440

// The node salts the key with the identifier's first 16 bytes and refuses
// an identifier shorter than 8.
export const MIN_HARDWARE_ID_BYTES = 8

// An empty file still gets one sealed piece (28 bytes), so that every
// stored file of this console opens, the empty one included.
export function chunkCount (clearLength) {
  return Math.max(1, Math.ceil(clearLength / CLEAR_CHUNK_LEN))
}

export function sealedLength (clearLength) {
  return clearLength + chunkCount(clearLength) * (NONCE_LEN + TAG_LEN)
}

export function utf8Length (text) {
  return new TextEncoder().encode(text).length
}

// The node only accepts plain file names in the vault.
export function isPlainName (name) {
  return name !== '' && name !== '.' && name !== '..' && !/[/\\\0]/.test(name)
}
