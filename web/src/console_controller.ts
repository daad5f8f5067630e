import { computed, reactive, readonly, type ComputedRef, type DeepReadonly } from 'vue'
import {
  loadConsoleConfig,
  navigateTo,
  probeTouchscreen,
  probeWebApp,
  type DeviceConsoleConfig,
  type ProbeResult,
} from './bridge_client'
import { CHECKING_TEXT, WAITING_TEXT, createCheckItems, type CheckId, type CheckItem } from './check_items'
import { REPLY_INCOMPLETE_CODE, REPLY_INCOMPLETE_TEXT, SERVICE_CHECKS, serviceCheckResult } from './diagnostics_reply'
import { errorText } from './error_text'
import type { ScannerApi } from './scanner_api'
import { withTimeLimit } from './time_limit'
import { createWifiController, type WifiController } from './wifi_controller'

export type Phase = 'boot' | 'offline' | 'wifi' | 'active'
export type BootStatus = 'checking' | 'fail'
type NetworkOutcome = 'ok' | 'offline' | 'misconfigured'

export interface ConsoleState {
  phase: Phase
  bootStatus: BootStatus
  bootMessage: string
  bootDetail: string
  busy: boolean
  config: DeviceConsoleConfig | null
  configError: string
  checks: CheckItem[]
}

export interface ConsoleController {
  readonly state: DeepReadonly<ConsoleState>
  readonly ready: ComputedRef<boolean>
  readonly networkOnline: ComputedRef<boolean>
  initialize(): Promise<void>
  runChecks(): Promise<void>
  openNetworkSettings(): void
  closeNetworkSettings(): void
  enterSystem(): void
  /** The Wi-Fi screen's state and operations; open while the phase is 'wifi'. */
  readonly wifi: WifiController
}

export const BOOTING_TEXT = '设备启动中…'
export const MINIMUM_BOOT_DISPLAY_MS = 1200

// probe_web_app ends natively within 5 s and probe_touchscreen runs a few udevadm queries; a
// command silent for 15 s is stuck, and the operator needs a screen that offers a way out.
export const COMMAND_TIME_LIMIT_MS = 15_000
export const COMMAND_SILENT_TEXT = '本机命令响应超时'

// The offline screen boots again by itself, as "刷新" does, after these waits; the last one
// repeats for as long as the web app stays away. After a power cut the station is usually up
// before the site's switch and router (which take half a minute to two), so the first tries
// come soon and then back off: a site that is up again is found within a minute plus one
// boot, and a station whose web app is gone for good sends about one probe a minute. The
// wait starts when the offline screen is shown, so one boot never overlaps the next.
export const OFFLINE_RETRY_DELAYS_MS = [10_000, 20_000, 40_000, 60_000] as const

const CONFIG_INVALID_TEXT = '远端系统配置无效'
const WEB_APP_UNREACHABLE_TEXT = '无法访问远端系统'
const API_UNREACHABLE_TEXT = '无法连接主机服务'
const TOUCH_PROBE_FAILED_TEXT = '无法检测触摸屏'
const NETWORK_MISCONFIGURED_TEXT = '网络配置异常'

function command<T>(call: () => Promise<T>): Promise<T> {
  return withTimeLimit(call(), COMMAND_TIME_LIMIT_MS, COMMAND_SILENT_TEXT)
}

function sleep(ms: number): Promise<void> {
  return new Promise((resolve) => setTimeout(resolve, ms))
}

/** The one owner of the console's state; the views render it and call the operations. */
export function createConsoleController(scannerApi: ScannerApi | null | undefined): ConsoleController {
  if (!scannerApi) throw new Error('scanner API service is unavailable')
  const api = scannerApi

  const state = reactive<ConsoleState>({
    phase: 'boot',
    bootStatus: 'checking',
    bootMessage: BOOTING_TEXT,
    bootDetail: '',
    busy: false,
    config: null,
    configError: '',
    checks: createCheckItems(),
  })

  const ready = computed(
    () => state.phase === 'active' && !state.busy && state.checks.every((item) => item.status === 'pass'),
  )
  const networkOnline = computed(
    () => state.phase !== 'offline' && state.bootStatus !== 'fail' && findCheck('network').status !== 'fail',
  )

  // The automatic retry of the offline screen: its timer, and which of the waits comes next.
  let retryTimer: ReturnType<typeof setTimeout> | undefined
  let retryStep = 0

  function cancelRetry(): void {
    if (retryTimer !== undefined) clearTimeout(retryTimer)
    retryTimer = undefined
  }

  function scheduleRetry(): void {
    cancelRetry()
    const delay = OFFLINE_RETRY_DELAYS_MS[Math.min(retryStep, OFFLINE_RETRY_DELAYS_MS.length - 1)]
    retryStep = Math.min(retryStep + 1, OFFLINE_RETRY_DELAYS_MS.length - 1)
    retryTimer = setTimeout(() => {
      retryTimer = undefined
      if (state.phase === 'offline') void boot()
    }, delay)
  }

  function findCheck(id: CheckId): CheckItem {
    const item = state.checks.find((candidate) => candidate.id === id)
    if (item === undefined) throw new Error(`unknown diagnostic check: ${id}`)
    return item
  }

  function setCheck(id: CheckId, status: string, code: string, message: string): void {
    const item = findCheck(id)
    item.status = status
    item.code = code
    item.message = message
  }

  function copyResult(id: CheckId, result: ProbeResult): void {
    setCheck(id, result.status, result.code, result.message)
  }

  function failBoot(message: string, detail: string): void {
    state.bootStatus = 'fail'
    state.bootMessage = message
    state.bootDetail = detail
  }

  async function checkNetwork(): Promise<NetworkOutcome> {
    setCheck('network', 'checking', 'checking', CHECKING_TEXT)
    try {
      state.config = await command(loadConsoleConfig)
    } catch (rejection) {
      const text = errorText(rejection, CONFIG_INVALID_TEXT)
      state.configError = text
      setCheck('network', 'fail', 'web_app_config_invalid', text)
      failBoot(NETWORK_MISCONFIGURED_TEXT, text)
      return 'misconfigured'
    }
    try {
      const probe = await command(probeWebApp)
      copyResult('network', probe)
      return probe.status === 'pass' ? 'ok' : 'offline'
    } catch (rejection) {
      setCheck('network', 'fail', 'web_app_unreachable', errorText(rejection, WEB_APP_UNREACHABLE_TEXT))
      return 'offline'
    }
  }

  /** A boot started by the operator: it also starts the retry waits over from the first. */
  function initialize(): Promise<void> {
    retryStep = 0
    return boot()
  }

  async function boot(): Promise<void> {
    cancelRetry()
    state.phase = 'boot'
    state.bootStatus = 'checking'
    state.bootMessage = BOOTING_TEXT
    state.bootDetail = ''
    state.configError = ''
    for (const item of state.checks) setCheck(item.id, 'idle', '', WAITING_TEXT)

    const startedAt = Date.now()
    const outcome = await checkNetwork()
    // A quick boot would flash the boot screen; hold it for the minimum time in every outcome.
    const remaining = MINIMUM_BOOT_DISPLAY_MS - (Date.now() - startedAt)
    if (remaining > 0) await sleep(remaining)

    if (outcome === 'offline') {
      state.phase = 'offline'
      scheduleRetry()
    } else if (outcome === 'ok') {
      state.phase = 'active'
      await runChecks()
    }
    // 'misconfigured' stays on the boot screen, which already shows the failure.
  }

  async function readConfigAndProbe(): Promise<ProbeResult> {
    state.config = await command(loadConsoleConfig)
    return command(probeWebApp)
  }

  function applyDiagnostics(outcome: PromiseSettledResult<unknown>): void {
    if (outcome.status === 'rejected') {
      setCheck('api', 'fail', 'api_unreachable', errorText(outcome.reason, API_UNREACHABLE_TEXT))
      for (const check of SERVICE_CHECKS) setCheck(check.id, 'fail', 'api_unreachable', check.unavailableText)
      return
    }
    // The service answered, but "主机服务正常" above a list of made-up results would be a lie:
    // a result missing from the reply, or one without a status, fails, and so does the service item.
    let complete = true
    for (const check of SERVICE_CHECKS) {
      const result = serviceCheckResult(outcome.value, check.replyKey)
      if (result === undefined) {
        complete = false
        setCheck(check.id, 'fail', REPLY_INCOMPLETE_CODE, check.missingText)
      } else {
        copyResult(check.id, result)
      }
    }
    if (complete) setCheck('api', 'pass', 'api_available', '主机服务正常')
    else setCheck('api', 'fail', REPLY_INCOMPLETE_CODE, REPLY_INCOMPLETE_TEXT)
  }

  function applyNetwork(outcome: PromiseSettledResult<ProbeResult>): void {
    if (outcome.status === 'fulfilled') {
      copyResult('network', outcome.value)
      if (outcome.value.status !== 'pass') state.configError = outcome.value.message
      return
    }
    const text = errorText(outcome.reason, CONFIG_INVALID_TEXT)
    state.configError = text
    setCheck('network', 'fail', 'web_app_config_invalid', text)
  }

  function applyTouch(outcome: PromiseSettledResult<ProbeResult>): void {
    if (outcome.status === 'fulfilled') copyResult('touch', outcome.value)
    else setCheck('touch', 'fail', 'touch_probe_failed', errorText(outcome.reason, TOUCH_PROBE_FAILED_TEXT))
  }

  async function runChecks(): Promise<void> {
    if (state.busy || state.phase !== 'active') return
    state.busy = true
    try {
      state.configError = ''
      for (const item of state.checks) setCheck(item.id, 'checking', 'checking', CHECKING_TEXT)
      const [diagnostics, network, touch] = await Promise.allSettled([
        api.runDiagnostics(),
        readConfigAndProbe(),
        command(probeTouchscreen),
      ])
      applyDiagnostics(diagnostics)
      applyNetwork(network)
      applyTouch(touch)
    } finally {
      state.busy = false
    }
  }

  // A joined network sends the station back through its boot, whose web app probe tells
  // whether the web app can now be reached.
  const wifi = createWifiController(() => {
    if (state.phase !== 'wifi') return
    wifi.close()
    void initialize()
  })

  function openNetworkSettings(): void {
    if (state.phase !== 'offline') return
    // Nothing boots under the operator's hands while the Wi-Fi screen is open.
    cancelRetry()
    state.phase = 'wifi'
    wifi.open()
  }

  function closeNetworkSettings(): void {
    if (state.phase !== 'wifi') return
    wifi.close()
    state.phase = 'offline'
    // Whoever comes back from the Wi-Fi screen has likely just connected the station: the next
    // try comes soon again.
    retryStep = 0
    scheduleRetry()
  }

  function enterSystem(): void {
    if (ready.value && state.config !== null) navigateTo(state.config.webAppUrl)
  }

  return {
    state: readonly(state),
    ready,
    networkOnline,
    initialize,
    runChecks,
    openNetworkSettings,
    closeNetworkSettings,
    enterSystem,
    wifi,
  }
}
