// The unlock form: the node derives its Master Key from the two strings,
// and the sealing worker derives the same key for the page's uploads. The
// identifier is remembered in this browser; the password never is.
import * as api from './api.js'
import { MIN_HARDWARE_ID_BYTES, utf8Length } from './layout.js'

const REMEMBERED_ID = 'tavrin.hardwareId'

export function setUpUnlock ({ form, idInput, passwordInput, message, engine, sealer }) {
  idInput.value = localStorage.getItem(REMEMBERED_ID) ?? ''
  const button = form.querySelector('button[type=submit]')

  const say = (text, tone) => {
    message.textContent = text
    message.dataset.tone = tone
  }

  form.addEventListener('submit', async (event) => {
    event.preventDefault()
    const hardwareId = idInput.value
    const password = passwordInput.value
    if (utf8Length(hardwareId) < MIN_HARDWARE_ID_BYTES) {
      say(`The hardware identifier must be at least ${MIN_HARDWARE_ID_BYTES} bytes long (it salts the key).`, 'error')
      idInput.setAttribute('aria-invalid', 'true')
      idInput.focus()
      return
    }
    idInput.removeAttribute('aria-invalid')
    localStorage.setItem(REMEMBERED_ID, hardwareId)
    passwordInput.value = ''
    button.disabled = true
    say('Deriving the key… (this takes a moment)', 'busy')
    try {
      // The node and the page each spend the same Argon2id on the same input.
      const [answer] = await Promise.all([api.unlock(password, hardwareId), sealer.derive(password, hardwareId)])
      if (answer.status === 200) {
        await sealer.adopt()
        engine.unlocked()
        say('Unlocked. The engine now seals chat and uploads with your key.', 'ok')
      } else {
        await sealer.drop()
        const detail = answer.status === 401 ? 'the node could not derive a key from them' : `HTTP ${answer.status}${answer.text ? `: ${answer.text}` : ''}`
        say(`Unlock refused: ${detail}.`, 'error')
      }
    } catch (e) {
      await sealer.drop().catch(() => {})
      say(`Unlock failed: ${e.message === 'Failed to fetch' ? 'the node did not answer' : e.message}.`, 'error')
    } finally {
      button.disabled = false
    }
  })
}
