// The chat line: each message goes to the node, which seals it and hands
// it to the engine for the peers. The history lives only in this page and
// keeps the newest lines: every line costs the page memory for as long as
// it is shown, and a page left open for days would otherwise grow with it.
import * as api from './api.js'
import { formatTime } from './format.js'

const OUTCOMES = {
  200: ['sent', 'Sent to the engine'],
  401: ['refused', 'Refused: the engine is locked']
}

export const HISTORY_LINES = 100

export function setUpChat ({ form, input, history, engine }) {
  form.addEventListener('submit', async (event) => {
    event.preventDefault()
    const text = input.value
    if (text.trim() === '') return
    input.value = ''

    const item = document.createElement('li')
    item.className = 'chat-item'
    const time = document.createElement('time')
    const now = new Date()
    time.dateTime = now.toISOString()
    time.textContent = formatTime(now)
    const body = document.createElement('span')
    body.className = 'chat-text'
    body.textContent = text
    const state = document.createElement('span')
    state.className = 'chat-state'
    item.append(time, body, state)
    const show = (tone, label) => {
      item.dataset.state = tone
      state.textContent = label
    }
    show('pending', 'Sending…')
    history.append(item)
    while (history.children.length > HISTORY_LINES) history.firstElementChild.remove()
    item.scrollIntoView({ block: 'nearest' })

    try {
      const status = await api.sendChat(text)
      const [tone, label] = OUTCOMES[status] ?? ['failed', `Failed: the engine did not take it (HTTP ${status})`]
      show(tone, label)
      if (status === 200) engine.unlockedSeen()
      if (status === 401) engine.lockedSeen()
    } catch {
      show('failed', 'Failed: the node did not answer')
    }
  })
}
