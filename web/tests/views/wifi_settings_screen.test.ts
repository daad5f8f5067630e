import { flushPromises, mount } from '@vue/test-utils'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { createFakeDeviceService, diagnosticsBody } from '../../src/dev/fake_device_service'
import { answer, type CommandHandler } from '../../src/dev/fake_kiosk_bridge'
import { createScannerApi } from '../../src/scanner_api'
import { scannerApiKey } from '../../src/scanner_api_key'
import App from '../../src/views/App.vue'
import WifiSettingsScreen from '../../src/views/WifiSettingsScreen.vue'
import type { WifiNetwork } from '../../src/wifi_client'
import { CONNECTED_PAUSE_MS, type WifiScreenState } from '../../src/wifi_controller'
import { CONFIG, TOUCH_OK, WEB_APP_DOWN, WEB_APP_OK } from '../support/console_harness'
import { installKioskBridge } from '../support/kiosk_bridge'

const CLINIC: WifiNetwork = { ssid: '诊所', ssidHex: 'e8af8ae68980', signal: 82, bars: 4, security: 'wpa-psk', inUse: false, saved: true }
const GUEST: WifiNetwork = { ssid: 'Guest', ssidHex: '4775657374', signal: 40, bars: 2, security: 'open', inUse: true, saved: true }
const STAFF: WifiNetwork = { ssid: 'Staff', ssidHex: '5374616666', signal: 71, bars: 3, security: 'enterprise', inUse: false, saved: false }

function screen(wifi: Partial<WifiScreenState>) {
  const state: WifiScreenState = {
    phase: 'ready',
    networks: [GUEST, CLINIC, STAFF],
    refreshing: false,
    form: null,
    joining: null,
    outcome: null,
    outcomeSsid: '',
    ...wifi,
  }
  return mount(WifiSettingsScreen, { props: { wifi: state } })
}

describe('WifiSettingsScreen', () => {
  it('draws one row per network: bars, lock, the one in use, the saved ones with 忘记', () => {
    const wrapper = screen({})
    const rows = wrapper.findAll('[data-testid="wifi-network"]')
    expect(rows.map((row) => row.attributes('data-ssid'))).toEqual(['Guest', '诊所', 'Staff'])
    expect(rows[0]!.text()).toContain('已连接')
    expect(rows[0]!.attributes('disabled')).toBeDefined()
    expect(rows[0]!.find('.wifi-lock').exists()).toBe(false)
    expect(rows[1]!.find('.wifi-lock').exists()).toBe(true)
    expect(rows[1]!.findAll('.wifi-bars rect.lit')).toHaveLength(4)
    expect(rows[2]!.text()).toContain('需技术人员设置')
    expect(wrapper.findAll('[data-testid="wifi-forget"]').map((b) => b.attributes('data-ssid'))).toEqual(['Guest', '诊所'])
  })

  it.each([
    ['searching', '正在搜索无线网络…', false],
    ['no_device', '未检测到无线网卡。请使用有线网络，或联系技术人员。', false],
    ['wifi_disabled', '无线网络已关闭。', true],
    ['hardware_disabled', '无线网络已被设备上的开关关闭，请联系技术人员。', false],
    ['unavailable', 'WiFi 设置页尚未接入。连接好网络后返回并点击“刷新”。', false],
  ] as const)('%s: says so, keeps 返回, offers to switch on only when it can', async (phase, text, offersSwitch) => {
    const wrapper = screen({ phase, networks: [] })
    expect(wrapper.get('[data-testid="wifi-note"]').text()).toBe(text)
    expect(wrapper.find('[data-testid="wifi-list"]').exists()).toBe(false)
    expect(wrapper.find('[data-testid="wifi-enable"]').exists()).toBe(offersSwitch)
    await wrapper.get('[data-testid="wifi-back"]').trigger('click')
    expect(wrapper.emitted('back')).toHaveLength(1)
  })

  it('a password field with a show/hide eye; 连接 sends what was typed', async () => {
    const wrapper = screen({ form: { kind: 'password', network: CLINIC } })
    const field = wrapper.get('[data-testid="wifi-password"]')
    expect(field.attributes('type')).toBe('password')
    expect(wrapper.get('[data-testid="wifi-join"]').attributes('disabled')).toBeDefined()
    await field.setValue('correct horse')
    await wrapper.get('[data-testid="wifi-password-toggle"]').trigger('click')
    expect(wrapper.get('[data-testid="wifi-password"]').attributes('type')).toBe('text')
    expect(wrapper.get('[data-testid="wifi-password-toggle"]').attributes('aria-label')).toBe('隐藏密码')
    await wrapper.get('[data-testid="wifi-password-form"]').trigger('submit')
    expect(wrapper.emitted('join')).toEqual([['correct horse']])
  })

  it('a wrong password is said as such and what was typed stays for the retry', async () => {
    const wrapper = screen({ form: { kind: 'password', network: CLINIC } })
    await wrapper.get('[data-testid="wifi-password"]').setValue('correct hose')
    await wrapper.setProps({ wifi: { ...wrapper.props('wifi'), outcome: 'wrong_password', outcomeSsid: '诊所' } })
    expect(wrapper.get('[data-testid="wifi-status"]').text()).toBe('密码错误，请重新输入。')
    expect(wrapper.get('[data-testid="wifi-status"]').attributes('data-kind')).toBe('problem')
    expect((wrapper.get('[data-testid="wifi-password"]').element as HTMLInputElement).value).toBe('correct hose')
  })

  it.each([
    ['connected', '已连接到“诊所”，正在重新检测…'],
    ['portal', '“诊所”需要在网页上登录后才能上网，本机不打开登录页。请换用其他网络，或请网络管理员放行本机。'],
    ['out_of_range', '未找到“诊所”：网络可能已关闭、名称有误或超出范围。'],
    ['timed_out', '连接“诊所”超时：网络没有响应。'],
    ['needs_technician', '“诊所”需要技术人员在本机上设置（如 802.1X 企业认证）。'],
  ] as const)('outcome %s reads %s', (outcome, text) => {
    expect(screen({ outcome, outcomeSsid: '诊所' }).get('[data-testid="wifi-status"]').text()).toBe(text)
  })

  it('while joining says so and holds every button', () => {
    const wrapper = screen({ joining: '诊所' })
    expect(wrapper.get('[data-testid="wifi-status"]').text()).toBe('正在连接“诊所”…')
    for (const button of wrapper.findAll('button')) expect(button.attributes('disabled')).toBeDefined()
  })

  it('其他网络 asks for name, security and a password unless open', async () => {
    const wrapper = screen({ form: { kind: 'hidden' } })
    await wrapper.get('[data-testid="wifi-hidden-ssid"]').setValue('Lab-5G')
    await wrapper.get('[data-testid="wifi-password"]').setValue('hidden123')
    await wrapper.get('[data-testid="wifi-hidden-form"]').trigger('submit')
    await wrapper.get('[data-testid="wifi-hidden-security"]').setValue('open')
    expect(wrapper.find('[data-testid="wifi-password"]').exists()).toBe(false)
    await wrapper.get('[data-testid="wifi-hidden-form"]').trigger('submit')
    expect(wrapper.emitted('joinHidden')).toEqual([
      ['Lab-5G', 'wpa-psk', 'hidden123'],
      ['Lab-5G', 'open', ''],
    ])
  })
})

describe('App with the Wi-Fi screen', () => {
  beforeEach(() => {
    vi.useFakeTimers()
  })

  afterEach(() => {
    vi.useRealTimers()
  })

  it('offline → 前往设置 → join → back to the boot sequence, which probes the web app again', async () => {
    let online = false
    const commands: Record<string, CommandHandler> = {
      get_device_console_config: answer(CONFIG),
      probe_web_app: () => ({ result: online ? WEB_APP_OK : WEB_APP_DOWN }),
      probe_touchscreen: answer(TOUCH_OK),
      list_wifi_networks: answer({ state: 'ready', networks: [{ ...CLINIC, saved: false }] }),
      join_wifi_network: () => {
        online = true
        return { result: { outcome: 'connected', ssid: '诊所' } }
      },
    }
    const bridge = installKioskBridge(commands)
    const api = createScannerApi({
      baseUrl: 'http://127.0.0.1:8080',
      fetcher: createFakeDeviceService(() => ({ status: 200, body: diagnosticsBody() })),
    })
    const wrapper = mount(App, { global: { provide: { [scannerApiKey as symbol]: api } } })
    await vi.advanceTimersByTimeAsync(1200)
    await flushPromises()
    expect(wrapper.get('.console').attributes('data-phase')).toBe('offline')
    await wrapper.get('[data-testid="network-settings"]').trigger('click')
    await flushPromises()
    await wrapper.get('[data-testid="wifi-network"]').trigger('click')
    await wrapper.get('[data-testid="wifi-password"]').setValue('correct horse')
    await wrapper.get('[data-testid="wifi-password-form"]').trigger('submit')
    await flushPromises()
    expect(wrapper.get('[data-testid="wifi-status"]').attributes('data-outcome')).toBe('connected')
    const probes = bridge.calls.filter((call) => call.command === 'probe_web_app').length
    await vi.advanceTimersByTimeAsync(CONNECTED_PAUSE_MS + 1200)
    await flushPromises()
    expect(bridge.calls.filter((call) => call.command === 'probe_web_app').length).toBeGreaterThan(probes)
    expect(wrapper.get('.console').attributes('data-phase')).toBe('active')
  })
})
