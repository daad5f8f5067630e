// What Playwright puts into the page before its own script runs: the kiosk shell's bridge object
// (when the scenario has one) and a recorder of policy violations and blocked gestures. Runs in
// the browser, so it must stay self-contained.
export function installPageFakes(scenario) {
  const seen = { violations: [], contextMenus: [], dragStarts: [], calls: [] }
  window.__pageTest = seen
  document.addEventListener('securitypolicyviolation', (event) => {
    seen.violations.push(`${event.violatedDirective} ${event.blockedURI}`)
  })
  // Bubbling listeners on window run after the page's own document listeners.
  window.addEventListener('contextmenu', (event) => seen.contextMenus.push(event.defaultPrevented))
  window.addEventListener('dragstart', (event) => seen.dragStarts.push(event.defaultPrevented))

  if (scenario.commands === null) return
  const served = {}
  window.__NIMBRA_KIOSK__ = {
    invoke(command, args, options) {
      seen.calls.push({ command, args: JSON.stringify(args), options: options === undefined ? 'none' : 'some' })
      const replies = scenario.commands[command]
      if (replies === undefined) return Promise.reject(`Command ${command} not found`)
      const index = Math.min(served[command] ?? 0, replies.length - 1)
      served[command] = (served[command] ?? 0) + 1
      const reply = replies[index]
      return new Promise((resolve, reject) => {
        if (reply.silent) return
        setTimeout(() => ('error' in reply ? reject(reply.error) : resolve(reply.result)), reply.delayMs ?? 0)
      })
    },
  }
}
