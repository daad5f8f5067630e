/** The configuration as `get_device_console_config` sends it. */
export interface DeviceConsoleConfig {
  webAppUrl: string
  touchRequired: boolean
}

/** What `probe_web_app` and `probe_touchscreen` answer. `status` may carry an unknown value. */
export interface ProbeResult {
  status: string
  code: string
  message: string
}

/** The object the kiosk shell installs on the page's window. */
export interface KioskBridge {
  invoke(command: string, args: Record<string, unknown>, options?: unknown): Promise<unknown>
}

declare global {
  interface Window {
    __NIMBRA_KIOSK__?: unknown
  }
}

export const OUTSIDE_SHELL_TEXT = 'NIMBRA_WEB_APP_URL 未配置'
export const CONFIG_REPLY_INVALID_TEXT = '远端系统配置无效'
export const PROBE_REPLY_INVALID_TEXT = '检测结果格式无效'

function kioskBridge(): KioskBridge | undefined {
  try {
    const candidate = window.__NIMBRA_KIOSK__ as { invoke?: unknown } | null | undefined
    if (candidate !== null && typeof candidate === 'object' && typeof candidate.invoke === 'function') {
      return candidate as KioskBridge
    }
  } catch {
    // A bridge that throws on inspection is no bridge.
  }
  return undefined
}

/** Asked afresh at every call: the shell may install its bridge after the page script starts. */
export function isInKioskShell(): boolean {
  return kioskBridge() !== undefined
}

/** Hands one call to the native bridge and returns its reply unchanged. */
export function invokeCommand(
  command: string,
  args: Record<string, unknown> = {},
  options?: unknown,
): Promise<unknown> {
  const bridge = kioskBridge()
  if (bridge === undefined) return Promise.reject(new Error(OUTSIDE_SHELL_TEXT))
  try {
    return Promise.resolve(bridge.invoke(command, args, options))
  } catch (thrown) {
    return Promise.reject(thrown)
  }
}

function isRecord(value: unknown): value is Record<string, unknown> {
  return value !== null && typeof value === 'object' && !Array.isArray(value)
}

function isWebUrl(text: string): boolean {
  // The page navigates the whole window there: only a web address may get that far, never a
  // javascript: or data: URL.
  try {
    const { protocol } = new URL(text)
    return protocol === 'https:' || protocol === 'http:'
  } catch {
    return false
  }
}

function toConsoleConfig(reply: unknown): DeviceConsoleConfig {
  if (!isRecord(reply) || typeof reply.webAppUrl !== 'string' || !isWebUrl(reply.webAppUrl)) {
    throw new Error(CONFIG_REPLY_INVALID_TEXT)
  }
  return { webAppUrl: reply.webAppUrl, touchRequired: reply.touchRequired === true }
}

function toProbeResult(reply: unknown): ProbeResult {
  if (
    !isRecord(reply) ||
    typeof reply.status !== 'string' ||
    typeof reply.code !== 'string' ||
    typeof reply.message !== 'string'
  ) {
    throw new Error(PROBE_REPLY_INVALID_TEXT)
  }
  return { status: reply.status, code: reply.code, message: reply.message }
}

export async function loadConsoleConfig(): Promise<DeviceConsoleConfig> {
  if (!isInKioskShell()) throw new Error(OUTSIDE_SHELL_TEXT)
  return toConsoleConfig(await invokeCommand('get_device_console_config', {}))
}

export async function probeWebApp(): Promise<ProbeResult> {
  // Outside the shell there is no configuration, so there is nothing to probe.
  if (!isInKioskShell()) throw new Error(OUTSIDE_SHELL_TEXT)
  return toProbeResult(await invokeCommand('probe_web_app', {}))
}

export async function probeTouchscreen(): Promise<ProbeResult> {
  return toProbeResult(await invokeCommand('probe_touchscreen', {}))
}

/** A top-level navigation of this window, as a followed link: the console stays in history. */
export function navigateTo(url: string): void {
  window.location.assign(url)
}
