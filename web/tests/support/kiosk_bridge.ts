import { vi } from 'vitest'
import { createFakeKioskBridge, type CommandHandler, type FakeKioskBridge } from '../../src/dev/fake_kiosk_bridge'

/** Puts a fake shell bridge where the kiosk shell puts its own; unstubbed after each test. */
export function installKioskBridge(handlers: Record<string, CommandHandler>): FakeKioskBridge {
  const bridge = createFakeKioskBridge(handlers)
  vi.stubGlobal('__NIMBRA_KIOSK__', bridge)
  return bridge
}

export function removeKioskBridge(): void {
  vi.stubGlobal('__NIMBRA_KIOSK__', undefined)
}
