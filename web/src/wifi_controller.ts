import { reactive, readonly, type DeepReadonly } from 'vue'
import { withTimeLimit } from './time_limit'
import {
  enableWifi,
  forgetWifiNetwork,
  joinWifiNetwork,
  listWifiNetworks,
  type JoinOutcome,
  type JoinRequest,
  type WifiNetwork,
  type WifiSecurity,
  type WifiState,
} from './wifi_client'

/** 'searching' until the first list is in. */
export type WifiPhase = 'searching' | WifiState

export type WifiForm = { kind: 'password'; network: WifiNetwork } | { kind: 'hidden' }

export interface WifiScreenState {
  phase: WifiPhase
  networks: WifiNetwork[]
  refreshing: boolean
  form: WifiForm | null
  /** The name being joined, while a join is under way. */
  joining: string | null
  outcome: JoinOutcome | null
  outcomeSsid: string
}

export interface WifiController {
  readonly state: DeepReadonly<WifiScreenState>
  open(): void
  close(): void
  refresh(): Promise<void>
  choose(network: WifiNetwork): void
  openHidden(): void
  cancelForm(): void
  join(password: string): Promise<void>
  joinHidden(ssid: string, security: WifiSecurity, password: string): Promise<void>
  forget(network: WifiNetwork): Promise<void>
  switchOn(): Promise<void>
}

// While the screen is open the list follows what the station sees; NetworkManager scans about
// every 10 s on its own while a client asks for scans.
export const WIFI_REFRESH_MS = 8_000
// The native join gives up after 60 s plus its connectivity check; the page waits a little
// longer so that the native verdict is the one shown.
export const JOIN_TIME_LIMIT_MS = 75_000
export const LIST_TIME_LIMIT_MS = 15_000
// How long "connected" stays on the screen before the boot sequence runs again.
export const CONNECTED_PAUSE_MS = 1_500

const SILENT_TEXT = '网络管理服务无响应'

/**
 * Rows already on the screen keep their places while it refreshes by itself, so that the row
 * under a finger does not move; new networks come in below, vanished ones leave. A refresh the
 * staff ask for sorts afresh (the native list comes strongest first).
 */
export function mergeNetworks(shown: readonly WifiNetwork[], fresh: readonly WifiNetwork[]): WifiNetwork[] {
  const byName = new Map(fresh.map((network) => [network.ssidHex, network]))
  const kept: WifiNetwork[] = []
  for (const old of shown) {
    const now = byName.get(old.ssidHex)
    if (now !== undefined) {
      kept.push(now)
      byName.delete(old.ssidHex)
    }
  }
  return [...kept, ...byName.values()]
}

/** The Wi-Fi screen's one owner of state; `onConnected` runs once a join has succeeded. */
export function createWifiController(onConnected: () => void): WifiController {
  const state = reactive<WifiScreenState>({
    phase: 'searching',
    networks: [],
    refreshing: false,
    form: null,
    joining: null,
    outcome: null,
    outcomeSsid: '',
  })

  let timer: ReturnType<typeof setTimeout> | undefined
  let opened = false
  // A list asked for before a join must not overwrite the list after it.
  let listRound = 0

  function schedule(): void {
    if (timer !== undefined) clearTimeout(timer)
    timer = setTimeout(() => {
      timer = undefined
      // Nothing changes under the staff while they type or wait for a join.
      if (state.form === null && state.joining === null) void load(false)
      else schedule()
    }, WIFI_REFRESH_MS)
  }

  async function load(sortAfresh: boolean): Promise<void> {
    const round = ++listRound
    state.refreshing = true
    try {
      const overview = await withTimeLimit(listWifiNetworks(), LIST_TIME_LIMIT_MS, SILENT_TEXT)
      if (round !== listRound || !opened) return
      state.phase = overview.state
      state.networks = sortAfresh ? overview.networks : mergeNetworks(state.networks, overview.networks)
    } catch {
      if (round !== listRound || !opened) return
      state.phase = 'unavailable'
      state.networks = []
    } finally {
      if (round === listRound) state.refreshing = false
      if (opened) schedule()
    }
  }

  function open(): void {
    opened = true
    state.phase = 'searching'
    state.networks = []
    state.form = null
    state.joining = null
    state.outcome = null
    void load(true)
  }

  function close(): void {
    opened = false
    listRound++
    if (timer !== undefined) clearTimeout(timer)
    timer = undefined
  }

  function say(outcome: JoinOutcome | null, ssid: string): void {
    state.outcome = outcome
    state.outcomeSsid = ssid
  }

  async function run(request: JoinRequest, ssid: string, listed?: WifiNetwork): Promise<void> {
    if (state.joining !== null) return
    state.joining = ssid
    say(null, ssid)
    let outcome: JoinOutcome
    try {
      outcome = await withTimeLimit(joinWifiNetwork(request), JOIN_TIME_LIMIT_MS, SILENT_TEXT)
    } catch (rejection) {
      outcome = rejection instanceof Error && rejection.name === 'TimeLimitError' ? 'timed_out' : 'failed'
    }
    state.joining = null
    if (!opened) return
    say(outcome, ssid)
    // A wrong password keeps the form, with what was typed, for the retry.
    if (outcome !== 'wrong_password' && outcome !== 'password_invalid') state.form = null
    // A saved network whose key has changed asks for the new one.
    else if (state.form === null && listed !== undefined) state.form = { kind: 'password', network: listed }
    if (outcome === 'connected') {
      setTimeout(() => {
        if (opened) onConnected()
      }, CONNECTED_PAUSE_MS)
      return
    }
    void load(false)
  }

  function choose(network: WifiNetwork): void {
    if (state.joining !== null) return
    if (network.security === 'enterprise') {
      state.form = null
      say('needs_technician', network.ssid)
      return
    }
    if (network.security === 'open' || network.saved) {
      void run({ ssidHex: network.ssidHex, security: network.security }, network.ssid, network)
      return
    }
    say(null, network.ssid)
    state.form = { kind: 'password', network }
  }

  async function join(password: string): Promise<void> {
    const form = state.form
    if (form === null || form.kind !== 'password') return
    const { network } = form
    await run({ ssidHex: network.ssidHex, security: network.security, password }, network.ssid)
  }

  async function joinHidden(ssid: string, security: WifiSecurity, password: string): Promise<void> {
    const name = ssid.trim()
    if (name === '' || state.form?.kind !== 'hidden') return
    const request: JoinRequest = { ssid: name, security, hidden: true }
    if (security !== 'open') request.password = password
    await run(request, name)
  }

  function openHidden(): void {
    if (state.joining !== null) return
    say(null, '')
    state.form = { kind: 'hidden' }
  }

  function cancelForm(): void {
    if (state.joining !== null) return
    state.form = null
    say(null, '')
  }

  async function forget(network: WifiNetwork): Promise<void> {
    try {
      await withTimeLimit(forgetWifiNetwork(network.ssidHex), LIST_TIME_LIMIT_MS, SILENT_TEXT)
    } catch {
      // What is left saved shows in the list that follows.
    }
    await load(false)
  }

  async function switchOn(): Promise<void> {
    try {
      state.phase = await withTimeLimit(enableWifi(), LIST_TIME_LIMIT_MS, SILENT_TEXT)
    } catch {
      state.phase = 'unavailable'
    }
    await load(true)
  }

  return {
    state: readonly(state),
    open,
    close,
    refresh: () => load(true),
    choose,
    openHidden,
    cancelForm,
    join,
    joinHidden,
    forget,
    switchOn,
  }
}
