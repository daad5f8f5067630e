import { vi } from 'vitest'
import { createConsoleController, type ConsoleController } from '../../src/console_controller'
import { createFakeDeviceService, diagnosticsBody, type ServiceAnswer } from '../../src/dev/fake_device_service'
import { answer, type CommandHandler, type FakeKioskBridge } from '../../src/dev/fake_kiosk_bridge'
import { createScannerApi } from '../../src/scanner_api'
import { installKioskBridge } from './kiosk_bridge'

export const WEB_APP_URL = 'https://h5.example.test/station'
export const CONFIG = { webAppUrl: WEB_APP_URL, touchRequired: true }
export const WEB_APP_OK = { status: 'pass', code: 'web_app_reachable', message: '远端系统可访问（HTTP 200）' }
export const WEB_APP_DOWN = { status: 'fail', code: 'web_app_unreachable', message: '无法访问远端系统：timeout' }
export const TOUCH_OK = { status: 'pass', code: 'touch_ready', message: '触摸屏已识别' }

export const ALL_PASS: ServiceAnswer = { status: 200, body: diagnosticsBody() }

export interface Station {
  controller: ConsoleController
  bridge: FakeKioskBridge
  serviceCalls: () => number
  navigate: ReturnType<typeof vi.fn>
}

/**
 * A controller wired to a fake shell bridge and a fake device service that by default pass
 * everything; each test overrides only what it is about.
 */
export function station(
  commands: Partial<Record<string, CommandHandler>> = {},
  service: () => ServiceAnswer = () => ALL_PASS,
): Station {
  const bridge = installKioskBridge({
    get_device_console_config: answer(CONFIG),
    probe_web_app: answer(WEB_APP_OK),
    probe_touchscreen: answer(TOUCH_OK),
    ...(commands as Record<string, CommandHandler>),
  })
  let calls = 0
  const fetcher = createFakeDeviceService(() => {
    calls += 1
    return service()
  })
  const navigate = vi.fn()
  vi.spyOn(window, 'location', 'get').mockReturnValue({ assign: navigate } as unknown as Location)
  const controller = createConsoleController(createScannerApi({ baseUrl: 'http://127.0.0.1:8080', fetcher }))
  return { controller, bridge, serviceCalls: () => calls, navigate }
}

export function commandsSent(bridge: FakeKioskBridge): string[] {
  return bridge.calls.map((call) => call.command)
}

/** Boots the station past the minimum boot display and lets every pending answer land. */
export async function boot(controller: ConsoleController): Promise<void> {
  const done = controller.initialize()
  await vi.advanceTimersByTimeAsync(1200)
  await done
}

export function check(controller: ConsoleController, id: string) {
  const item = controller.state.checks.find((candidate) => candidate.id === id)
  if (item === undefined) throw new Error(`no check ${id}`)
  return { status: item.status, code: item.code, message: item.message }
}
