import type { Fetcher } from '../scanner_api'
import { diagnosticsBody, createFakeDeviceService, type ServiceAnswer } from './fake_device_service'
import { answer, createFakeKioskBridge, refuse, type CommandHandler } from './fake_kiosk_bridge'

const WEB_APP_URL = 'https://h5.nimbra.example/'
const CONFIG = { webAppUrl: WEB_APP_URL, touchRequired: true }
const WEB_APP_OK = { status: 'pass', code: 'web_app_reachable', message: '远端系统可访问（HTTP 200）' }
const WEB_APP_DOWN = {
  status: 'fail',
  code: 'web_app_unreachable',
  message: '无法访问远端系统：Could not resolve host: h5.nimbra.example',
}
const TOUCH_OK = { status: 'pass', code: 'touch_ready', message: '触摸屏已识别' }
const TOUCH_MISSING = { status: 'fail', code: 'touch_missing', message: '未识别到触摸屏，请检查 USB 数据线和供电' }

interface Scenario {
  commands: Record<string, CommandHandler>
  service: ServiceAnswer
}

function scenario(commands: Partial<Record<string, CommandHandler>>, service: ServiceAnswer): Scenario {
  return {
    commands: {
      get_device_console_config: answer(CONFIG),
      probe_web_app: answer(WEB_APP_OK),
      probe_touchscreen: answer(TOUCH_OK),
      ...(commands as Record<string, CommandHandler>),
    },
    service,
  }
}

function later(ms: number, handler: CommandHandler): CommandHandler {
  return () => new Promise((resolve) => setTimeout(() => resolve(handler()), ms))
}

const allPass: ServiceAnswer = { status: 200, body: diagnosticsBody() }

/** Every screen a developer may want to walk through, by the name given in ?fake=. */
const SCENARIOS: Readonly<Record<string, () => Scenario>> = {
  'all-pass': () => scenario({}, allPass),
  'camera-fail': () =>
    scenario(
      {},
      {
        status: 200,
        body: diagnosticsBody({ camera: { status: 'fail', code: 'camera_missing', message: '未检测到 Orbbec 深度相机' } }),
      },
    ),
  'touch-missing': () => scenario({ probe_touchscreen: answer(TOUCH_MISSING) }, allPass),
  offline: () => scenario({ probe_web_app: answer(WEB_APP_DOWN) }, allPass),
  'network-lost': () => {
    let probes = 0
    return scenario({ probe_web_app: () => ({ result: ++probes === 1 ? WEB_APP_OK : WEB_APP_DOWN }) }, allPass)
  },
  'config-error': () =>
    scenario({ get_device_console_config: refuse('NIMBRA_WEB_APP_URL must be an https URL') }, allPass),
  // The Wi-Fi screen: the offline screen's 前往设置 lists these; any join succeeds and the boot
  // that follows finds the web app.
  wifi: () => {
    let online = false
    const networks = [
      { ssid: '诊所', ssidHex: 'e8af8ae68980', signal: 82, bars: 4, security: 'wpa-psk', inUse: false, saved: false },
      { ssid: 'Staff', ssidHex: '5374616666', signal: 71, bars: 3, security: 'enterprise', inUse: false, saved: false },
      { ssid: 'Guest', ssidHex: '4775657374', signal: 40, bars: 2, security: 'open', inUse: false, saved: false },
    ]
    return scenario(
      {
        probe_web_app: () => ({ result: online ? WEB_APP_OK : WEB_APP_DOWN }),
        list_wifi_networks: answer({ state: 'ready', networks }),
        join_wifi_network: later(1500, () => {
          online = true
          return { result: { outcome: 'connected' } }
        }),
      },
      allPass,
    )
  },
  'service-down': () => scenario({}, 'down'),
  'service-503': () => scenario({}, { status: 503, body: '{"detail":"扫描服务正在初始化"}' }),
  slow: () =>
    scenario(
      { probe_web_app: later(3000, answer(WEB_APP_OK)) },
      { status: 200, body: diagnosticsBody(), delayMs: 4000 },
    ),
}

/**
 * Installs the fake bridge and returns the fake device service for the scenario named by
 * ?fake=, or leaves everything real (and the page then stops on its boot failure).
 */
export function installDevFakes(target: Window, params: URLSearchParams, realFetcher: Fetcher): Fetcher {
  const name = params.get('fake')
  if (name === null) return realFetcher
  const make = Object.hasOwn(SCENARIOS, name) ? SCENARIOS[name] : undefined
  if (make === undefined) {
    console.warn(`unknown fake scenario "${name}"; known: ${Object.keys(SCENARIOS).join(', ')}`)
    return realFetcher
  }
  const { commands, service } = make()
  target.__NIMBRA_KIOSK__ = createFakeKioskBridge(commands)
  return createFakeDeviceService(() => service)
}
