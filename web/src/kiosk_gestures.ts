/**
 * A kiosk page has no context menu and nothing to drag: a long press or a swipe over the
 * illustration would otherwise open browser chrome the operator cannot leave.
 */
export function blockKioskGestures(target: Document): void {
  target.addEventListener('contextmenu', (event) => event.preventDefault())
  target.addEventListener('dragstart', (event) => event.preventDefault())
}
