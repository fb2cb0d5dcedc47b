// The one way the page makes a button: a plain type="button", with an
// accessible name when its text alone is not enough, and a tone class.
export function makeButton ({ label, onClick, tone, accessibleName, disabled = false }) {
  const b = document.createElement('button')
  b.type = 'button'
  b.textContent = label
  if (accessibleName) b.setAttribute('aria-label', accessibleName)
  b.disabled = disabled
  if (tone) b.className = tone
  b.addEventListener('click', onClick)
  return b
}
