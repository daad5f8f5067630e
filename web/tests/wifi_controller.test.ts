import { flushPromises } from '@vue/test-utils'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { answer, refuse, type CommandHandler } from '../src/dev/fake_kiosk_bridge'
import { toOutcome, toOverview, type WifiNetwork } from '../src/wifi_client'
import {
  CONNECTED_PAUSE_MS,
  JOIN_TIME_LIMIT_MS,
  WIFI_REFRESH_MS,
  createWifiController,
  mergeNetworks,
} from '../src/wifi_controller'
import { deferred } from './support/deferred'
import { installKioskBridge } from './support/kiosk_bridge'

beforeEach(() => {
  vi.useFakeTimers()
})

afterEach(() => {
  vi.useRealTimers()
})

function net(ssid: string, signal: number, security = 'wpa-psk', extra: Partial<WifiNetwork> = {}): WifiNetwork {
  const ssidHex = Array.from(new TextEncoder().encode(ssid), (b) => b.toString(16).padStart(2, '0')).join('')
  return { ssid, ssidHex, signal, bars: Math.min(4, Math.floor(signal / 25)), security, inUse: false, saved: false, ...extra } as WifiNetwork
}

const CLINIC = net('诊所', 82)
const GUEST = net('Guest', 64, 'open')
const STAFF = net('Staff', 71, 'enterprise')
const LIST = { state: 'ready', networks: [CLINIC, STAFF, GUEST] }

function station(commands: Record<string, CommandHandler>) {
  const bridge = installKioskBridge({ list_wifi_networks: answer(LIST), ...commands })
  const onConnected = vi.fn()
  const wifi = createWifiController(onConnected)
  return { bridge, wifi, onConnected }
}

const joinsSent = (bridge: ReturnType<typeof station>['bridge']) =>
  bridge.calls.filter((call) => call.command === 'join_wifi_network').map((call) => call.args)

describe('wifi replies from the native side', () => {
  it('reads hostile list replies as no NetworkManager or drops the bad rows', () => {
    expect(toOverview(null)).toEqual({ state: 'unavailable', networks: [] })
    expect(toOverview({ state: 'launch', networks: [] }).state).toBe('unavailable')
    expect(toOverview('ready').state).toBe('unavailable')
    const overview = toOverview({
      state: 'ready',
      networks: [
        CLINIC,
        { ...GUEST, ssidHex: 'not hex' },
        { ...GUEST, security: 'magic' },
        { ...GUEST, ssid: 7 },
        { ...CLINIC, ssid: 'twin' },
        { ...GUEST, signal: 1e9, bars: -3 },
        null,
      ],
    })
    expect(overview.networks.map((n) => n.ssid)).toEqual(['诊所', 'Guest'])
    expect(overview.networks[1]).toMatchObject({ signal: 100, bars: 0 })
  })

  it('reads an unknown join outcome as failed', () => {
    expect(toOutcome({ outcome: 'connected' })).toBe('connected')
    expect(toOutcome({ outcome: 'hacked' })).toBe('failed')
    expect(toOutcome(undefined)).toBe('failed')
  })
})

describe('mergeNetworks', () => {
  it('keeps rows in place, drops the gone, puts new ones below', () => {
    const shown = [CLINIC, STAFF, GUEST]
    const fresh = [net('New', 99), { ...GUEST, signal: 90 }, CLINIC]
    expect(mergeNetworks(shown, fresh).map((n) => n.ssid)).toEqual(['诊所', 'Guest', 'New'])
    expect(mergeNetworks(shown, fresh)[1]?.signal).toBe(90)
  })
})

describe('WifiController', () => {
  it('lists on open and refreshes by itself without moving rows, but not while a form is open', async () => {
    const { bridge, wifi } = station({})
    wifi.open()
    expect(wifi.state.phase).toBe('searching')
    await flushPromises()
    expect(wifi.state.phase).toBe('ready')
    expect(wifi.state.networks.map((n) => n.ssid)).toEqual(['诊所', 'Staff', 'Guest'])

    installKioskBridge({ list_wifi_networks: answer({ state: 'ready', networks: [GUEST, CLINIC, net('New', 99)] }) })
    await vi.advanceTimersByTimeAsync(WIFI_REFRESH_MS)
    expect(wifi.state.networks.map((n) => n.ssid)).toEqual(['诊所', 'Guest', 'New'])

    wifi.choose(CLINIC)
    const before = bridge.calls.length
    await vi.advanceTimersByTimeAsync(WIFI_REFRESH_MS * 3)
    expect(bridge.calls.length).toBe(before)
    wifi.close()
  })

  it.each([
    ['open network joins at once', GUEST, undefined, 'connected', null],
    ['802.1X is not joined: a technician sets it up', STAFF, undefined, 'needs_technician', null],
  ] as const)('%s', async (_name, network, _password, outcome, form) => {
    const { bridge, wifi } = station({ join_wifi_network: answer({ outcome: 'connected', ssid: network.ssid }) })
    wifi.open()
    await flushPromises()
    wifi.choose(network)
    await flushPromises()
    expect(wifi.state.outcome).toBe(outcome)
    expect(wifi.state.form).toBe(form)
    expect(joinsSent(bridge)).toHaveLength(network.security === 'enterprise' ? 0 : 1)
    wifi.close()
  })

  it('asks for a password, shows joining, keeps the form after a wrong password, then connects and boots', async () => {
    const first = deferred<unknown>()
    let joins = 0
    const { bridge, wifi, onConnected } = station({
      join_wifi_network: () => (++joins === 1 ? first.promise.then((result) => ({ result })) : { result: { outcome: 'connected' } }),
    })
    wifi.open()
    await flushPromises()
    wifi.choose(CLINIC)
    expect(wifi.state.form).toMatchObject({ kind: 'password' })
    void wifi.join('wrong-key')
    await flushPromises()
    expect(wifi.state.joining).toBe('诊所')
    first.resolve({ outcome: 'wrong_password' })
    await flushPromises()
    expect(wifi.state.joining).toBeNull()
    expect(wifi.state.outcome).toBe('wrong_password')
    expect(wifi.state.form).toMatchObject({ kind: 'password' })

    await wifi.join('correct horse')
    expect(wifi.state.outcome).toBe('connected')
    expect(wifi.state.form).toBeNull()
    expect(joinsSent(bridge)[1]).toEqual({ ssidHex: CLINIC.ssidHex, security: 'wpa-psk', password: 'correct horse' })
    expect(onConnected).not.toHaveBeenCalled()
    await vi.advanceTimersByTimeAsync(CONNECTED_PAUSE_MS)
    expect(onConnected).toHaveBeenCalledTimes(1)
    // Nothing of the password stays in what the page keeps.
    expect(JSON.stringify(wifi.state)).not.toContain('correct horse')
    expect(JSON.stringify({ ...localStorage })).not.toContain('correct horse')
  })

  it('joins a hidden network by name and security', async () => {
    const { bridge, wifi } = station({ join_wifi_network: answer({ outcome: 'connected' }) })
    wifi.open()
    await flushPromises()
    wifi.openHidden()
    await wifi.joinHidden('  Lab-5G ', 'wpa-psk', 'hidden123')
    expect(joinsSent(bridge)).toEqual([{ ssid: 'Lab-5G', security: 'wpa-psk', hidden: true, password: 'hidden123' }])
    expect(wifi.state.outcome).toBe('connected')
  })

  it('a saved network whose key changed asks for the new one', async () => {
    const saved = { ...CLINIC, saved: true }
    const { bridge, wifi } = station({ join_wifi_network: answer({ outcome: 'wrong_password' }) })
    wifi.open()
    await flushPromises()
    wifi.choose(saved)
    await flushPromises()
    expect(joinsSent(bridge)).toEqual([{ ssidHex: CLINIC.ssidHex, security: 'wpa-psk' }])
    expect(wifi.state.form).toMatchObject({ kind: 'password', network: { ssid: '诊所' } })
  })

  it.each([
    ['portal', 'portal'],
    ['out_of_range', 'out_of_range'],
    ['timed_out', 'timed_out'],
    ['nonsense', 'failed'],
  ])('a join that ends %s closes the form and says %s', async (reply, outcome) => {
    const { wifi } = station({ join_wifi_network: answer({ outcome: reply }) })
    wifi.open()
    await flushPromises()
    wifi.choose(CLINIC)
    await wifi.join('whatever1')
    expect(wifi.state.outcome).toBe(outcome)
    expect(wifi.state.form).toBeNull()
  })

  it('a silent native side is a join that timed out, a refused one a failure', async () => {
    const { wifi } = station({ join_wifi_network: () => 'silent' })
    wifi.open()
    await flushPromises()
    wifi.choose(GUEST)
    await vi.advanceTimersByTimeAsync(JOIN_TIME_LIMIT_MS)
    expect(wifi.state.outcome).toBe('timed_out')
    installKioskBridge({ list_wifi_networks: answer(LIST), join_wifi_network: refuse('a network name is 1 to 32 bytes') })
    wifi.choose(GUEST)
    await flushPromises()
    expect(wifi.state.outcome).toBe('failed')
  })

  it.each([
    ['wifi_disabled'],
    ['hardware_disabled'],
    ['no_device'],
    ['unavailable'],
  ])('shows %s from the list', async (state) => {
    const { wifi } = station({ list_wifi_networks: answer({ state, networks: [] }) })
    wifi.open()
    await flushPromises()
    expect(wifi.state.phase).toBe(state)
  })

  it('switches Wi-Fi on and lists, forgets and lists again', async () => {
    let on = false
    const { bridge, wifi } = station({
      list_wifi_networks: () => ({ result: on ? LIST : { state: 'wifi_disabled', networks: [] } }),
      enable_wifi: () => {
        on = true
        return { result: { state: 'ready' } }
      },
      forget_wifi_network: answer({ forgotten: 1, state: 'ready' }),
    })
    wifi.open()
    await flushPromises()
    expect(wifi.state.phase).toBe('wifi_disabled')
    await wifi.switchOn()
    expect(wifi.state.phase).toBe('ready')
    expect(wifi.state.networks).toHaveLength(3)
    await wifi.forget({ ...GUEST, saved: true })
    expect(bridge.calls.find((call) => call.command === 'forget_wifi_network')?.args).toEqual({ ssidHex: GUEST.ssidHex })
  })

  it('a list with no bridge answer says NetworkManager is not there', async () => {
    const { wifi } = station({ list_wifi_networks: refuse('Command list_wifi_networks not found') })
    wifi.open()
    await flushPromises()
    expect(wifi.state.phase).toBe('unavailable')
  })
})
