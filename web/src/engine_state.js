// What the page knows of the engine's lock. There is no route that tells
// it: the page learns it from the answers it gets (an unlock answered 200,
// a chat or download answered 401 or 200). The node keeps its key until it
// stops, so after a reload the engine may well be unlocked while this page
// holds no key yet: sealing an upload needs the page's own copy.
export class EngineState {
  constructor () {
    this.node = 'unknown' // 'unknown' | 'locked' | 'unlocked'
    this.pageHasKey = false
    this.listeners = []
  }

  onChange (fn) {
    this.listeners.push(fn)
    fn(this)
  }

  set (changes) {
    Object.assign(this, changes)
    for (const fn of this.listeners) fn(this)
  }

  unlocked () { this.set({ node: 'unlocked', pageHasKey: true }) }

  // A 401 from the node: it holds no key (it was restarted, or never
  // unlocked). The page's key may no longer match what the node will get.
  lockedSeen () { this.set({ node: 'locked', pageHasKey: false }) }

  // A chat or download the node could only serve with a key.
  unlockedSeen () { if (this.node !== 'unlocked') this.set({ node: 'unlocked' }) }

  get isUnlocked () { return this.node === 'unlocked' }

  // One line for people under the badge.
  describe () {
    if (this.node === 'unlocked' && this.pageHasKey) return 'The Master Key is in the engine\'s memory until the node stops.'
    if (this.node === 'unlocked') return 'The engine is unlocked, but this page has no key: unlock here too to upload files.'
    if (this.node === 'locked') return 'The engine holds no key: chat and downloads are refused until you unlock.'
    return 'Not unlocked from this page yet. Unlocking again with the same password and identifier gives the same key.'
  }
}
