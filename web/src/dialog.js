// One modal question at a time, on the page's <dialog>: resolves true when
// the person confirms. Escape and the Cancel button both say no.
export function makeConfirm (dialog) {
  const title = dialog.querySelector('[data-role=title]')
  const text = dialog.querySelector('[data-role=text]')
  const ok = dialog.querySelector('[data-role=ok]')
  const cancel = dialog.querySelector('[data-role=cancel]')

  return function confirm ({ heading, body, confirmLabel, cancelLabel = 'Cancel' }) {
    title.textContent = heading
    text.textContent = body
    ok.textContent = confirmLabel
    cancel.textContent = cancelLabel
    dialog.returnValue = ''
    return new Promise((resolve) => {
      dialog.addEventListener('close', () => resolve(dialog.returnValue === 'ok'), { once: true })
      dialog.showModal()
      cancel.focus()
    })
  }
}
