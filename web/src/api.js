// The node's console routes, as the page uses them. Every call resolves
// with what the node answered; a network failure rejects.

const q = (params) => new URLSearchParams(params).toString()

// 200 unlocked, 401 refused (empty body); 4xx with a text when the body was
// not an unlock request at all.
export async function unlock (password, hardwareId) {
  const res = await fetch('/api/unlock', {
    method: 'POST',
    headers: { 'content-type': 'application/json' },
    body: JSON.stringify({ password, hardware_id: hardwareId })
  })
  return { status: res.status, text: await res.text() }
}

// 200 handed to the engine, 401 engine locked, 500 engine not taking it.
export async function sendChat (text) {
  const res = await fetch(`/send?${q({ msg: text })}`)
  return res.status
}

// Appends the bytes to the vault file; 200 once they are on disk.
export async function sendSlice (name, bytes, signal) {
  const res = await fetch(`/send_slice?${q({ name })}`, { method: 'POST', body: bytes, signal })
  return res.status
}

// The file's size on disk; 0 for a missing file.
export async function checkProgress (name) {
  const res = await fetch(`/check_progress?${q({ name })}`)
  return (await res.json()).size
}

// [{ name, size, status }] sorted by name.
export async function listVault () {
  const res = await fetch('/vault')
  return res.json()
}

export async function deleteFile (name) {
  await fetch(`/delete?${q({ name })}`)
}

// 200 with the clear text as a Blob; otherwise the status and the node's text.
export async function getFile (name) {
  const res = await fetch(`/get_file/${encodeURIComponent(name)}`)
  if (res.status === 200) return { status: 200, blob: await res.blob() }
  return { status: res.status, text: await res.text() }
}
