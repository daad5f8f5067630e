import { invokeCommand } from './bridge_client'

/** How a network is joined, as `list_wifi_networks` names it. */
export type WifiSecurity = 'open' | 'wep' | 'wpa-psk' | 'sae' | 'enterprise'
/** Where Wi-Fi stands on the station. */
export type WifiState = 'ready' | 'wifi_disabled' | 'hardware_disabled' | 'no_device' | 'unavailable'
/** How a join ended. */
export type JoinOutcome =
  | 'connected'
  | 'portal'
  | 'wrong_password'
  | 'out_of_range'
  | 'timed_out'
  | 'no_address'
  | 'needs_technician'
  | 'interrupted'
  | 'device_unavailable'
  | 'wifi_disabled'
  | 'network_manager_unavailable'
  | 'password_invalid'
  | 'failed'

export interface WifiNetwork {
  ssid: string
  ssidHex: string
  signal: number
  bars: number
  security: WifiSecurity
  inUse: boolean
  saved: boolean
}

export interface WifiOverview {
  state: WifiState
  networks: WifiNetwork[]
}

export interface JoinRequest {
  /** A listed network by its raw name; a hidden one by `ssid`. */
  ssidHex?: string
  ssid?: string
  security: WifiSecurity
  password?: string
  hidden?: boolean
}

const SECURITIES: readonly string[] = ['open', 'wep', 'wpa-psk', 'sae', 'enterprise']
const STATES: readonly string[] = ['ready', 'wifi_disabled', 'hardware_disabled', 'no_device', 'unavailable']
const OUTCOMES: readonly string[] = [
  'connected',
  'portal',
  'wrong_password',
  'out_of_range',
  'timed_out',
  'no_address',
  'needs_technician',
  'interrupted',
  'device_unavailable',
  'wifi_disabled',
  'network_manager_unavailable',
  'password_invalid',
  'failed',
]

function isRecord(value: unknown): value is Record<string, unknown> {
  return value !== null && typeof value === 'object' && !Array.isArray(value)
}

function toNetwork(row: unknown): WifiNetwork | null {
  if (!isRecord(row)) return null
  const { ssid, ssidHex, signal, bars, security } = row
  if (typeof ssid !== 'string' || ssid === '' || typeof ssidHex !== 'string' || !/^([0-9a-f]{2}){1,32}$/.test(ssidHex)) {
    return null
  }
  if (typeof security !== 'string' || !SECURITIES.includes(security)) return null
  const number = (value: unknown, max: number) =>
    typeof value === 'number' && Number.isFinite(value) ? Math.min(Math.max(Math.round(value), 0), max) : 0
  return {
    ssid,
    ssidHex,
    signal: number(signal, 100),
    bars: number(bars, 4),
    security: security as WifiSecurity,
    inUse: row.inUse === true,
    saved: row.saved === true,
  }
}

/** A reply the page cannot read counts as no NetworkManager: the screen then says so. */
export function toOverview(reply: unknown): WifiOverview {
  if (!isRecord(reply) || typeof reply.state !== 'string' || !STATES.includes(reply.state)) {
    return { state: 'unavailable', networks: [] }
  }
  const rows = Array.isArray(reply.networks) ? reply.networks : []
  const networks: WifiNetwork[] = []
  for (const row of rows) {
    const network = toNetwork(row)
    if (network !== null && !networks.some((seen) => seen.ssidHex === network.ssidHex)) networks.push(network)
  }
  return { state: reply.state as WifiState, networks }
}

export function toOutcome(reply: unknown): JoinOutcome {
  if (isRecord(reply) && typeof reply.outcome === 'string' && OUTCOMES.includes(reply.outcome)) {
    return reply.outcome as JoinOutcome
  }
  return 'failed'
}

export async function listWifiNetworks(): Promise<WifiOverview> {
  return toOverview(await invokeCommand('list_wifi_networks', {}))
}

export async function joinWifiNetwork(request: JoinRequest): Promise<JoinOutcome> {
  return toOutcome(await invokeCommand('join_wifi_network', { ...request }))
}

export async function forgetWifiNetwork(ssidHex: string): Promise<void> {
  await invokeCommand('forget_wifi_network', { ssidHex })
}

export async function enableWifi(): Promise<WifiState> {
  const reply = await invokeCommand('enable_wifi', {})
  return isRecord(reply) && typeof reply.state === 'string' && STATES.includes(reply.state)
    ? (reply.state as WifiState)
    : 'unavailable'
}
