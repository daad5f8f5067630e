import { mount } from '@vue/test-utils'
import { describe, expect, it } from 'vitest'
import BootScreen from '../../src/views/BootScreen.vue'
import NetworkOfflineScreen from '../../src/views/NetworkOfflineScreen.vue'
import WaveMark from '../../src/views/WaveMark.vue'
import WifiSettingsScreen from '../../src/views/WifiSettingsScreen.vue'

describe('BootScreen', () => {
  it.each([
    ['checking with a detail', 'checking', 'stale detail', false, false],
    ['checking without a detail', 'checking', '', false, false],
    ['failed with a detail', 'fail', 'NIMBRA_WEB_APP_URL 未配置', true, true],
    ['failed without a detail', 'fail', '', false, true],
  ] as const)('%s', (_name, status, detail, showsDetail, showsRetry) => {
    const wrapper = mount(BootScreen, { props: { status, message: '网络配置异常', detail } })
    expect(wrapper.find('[data-testid="boot-detail"]').exists()).toBe(showsDetail)
    if (showsDetail) expect(wrapper.get('[data-testid="boot-detail"]').text()).toBe(detail)
    expect(wrapper.find('[data-testid="boot-retry"]').exists()).toBe(showsRetry)
    expect(wrapper.classes('failed')).toBe(status === 'fail')
  })

  it('puts the retry button right after the message when there is no detail', () => {
    const wrapper = mount(BootScreen, { props: { status: 'fail', message: 'm', detail: '' } })
    const message = wrapper.get('[data-testid="boot-message"]').element
    expect(message.nextElementSibling?.getAttribute('data-testid')).toBe('boot-retry')
  })

  it('shows the heading, the message as a polite live region and the illustration', () => {
    const wrapper = mount(BootScreen, { props: { status: 'checking', message: '设备启动中…', detail: '' } })
    expect(wrapper.get('h1').text()).toBe('Orvel')
    const message = wrapper.get('[data-testid="boot-message"]')
    expect(message.text()).toBe('设备启动中…')
    expect(message.attributes()).toMatchObject({ role: 'status', 'aria-live': 'polite' })
    const image = wrapper.get('img')
    expect(image.attributes()).toMatchObject({ width: '763', height: '1200' })
    expect(image.attributes('alt')).toMatch(/\p{Script=Han}/u)
    expect(image.attributes('src')).toMatch(/device-illustration/)
    expect(image.attributes('style')).toContain('drop-shadow(0 18px 46px rgba(47, 140, 255, .3))')
    expect(wrapper.findComponent(WaveMark).exists()).toBe(true)
  })

  it('raises retry from a plain push button', async () => {
    const wrapper = mount(BootScreen, { props: { status: 'fail', message: 'm', detail: 'd' } })
    const retry = wrapper.get('[data-testid="boot-retry"]')
    expect(retry.text()).toBe('重新检测')
    expect(retry.attributes('type')).toBe('button')
    await retry.trigger('click')
    expect(wrapper.emitted('retry')).toHaveLength(1)
  })
})

describe('WaveMark', () => {
  it('draws five bars with their heights and delays, hidden from assistive technology', () => {
    const wrapper = mount(WaveMark)
    expect(wrapper.attributes('aria-hidden')).toBe('true')
    const bars = wrapper.findAll('.wave-bar').map((bar) => ({
      height: (bar.element as HTMLElement).style.height,
      delay: (bar.element as HTMLElement).style.animationDelay,
    }))
    expect(bars).toEqual([
      { height: '0.875rem', delay: '0ms' },
      { height: '1.5rem', delay: '120ms' },
      { height: '2rem', delay: '240ms' },
      { height: '1.5rem', delay: '360ms' },
      { height: '0.875rem', delay: '480ms' },
    ])
  })
})

describe('NetworkOfflineScreen', () => {
  it('shows its heading, tips and buttons with their exact texts', () => {
    const wrapper = mount(NetworkOfflineScreen)
    expect(wrapper.get('h1').text()).toBe('当前网络未连接')
    expect(wrapper.findAll('.offline-tips p').map((line) => line.text())).toEqual([
      '温馨提示',
      '·使用无线网络连接此设备，请点击“前往设置”按钮',
      '·使用有线网络请将网线插入到设备后点击“刷新”按钮。',
    ])
    expect(wrapper.get('[data-testid="network-refresh"]').text()).toBe('刷新')
    expect(wrapper.get('[data-testid="network-settings"]').text()).toBe('前往设置')
    expect(wrapper.get('[data-testid="offline-auto-retry"]').text()).toBe('网络恢复后将自动刷新')
  })

  it.each([
    ['network-refresh', 'refresh'],
    ['network-settings', 'settings'],
  ] as const)('button %s raises %s only', async (testId, event) => {
    const wrapper = mount(NetworkOfflineScreen)
    await wrapper.get(`[data-testid="${testId}"]`).trigger('click')
    expect(Object.keys(wrapper.emitted())).toEqual(expect.arrayContaining([event]))
    expect(wrapper.emitted(event === 'refresh' ? 'settings' : 'refresh')).toBeUndefined()
  })

  it('names the offline icon and hides the backdrop from assistive technology', () => {
    const wrapper = mount(NetworkOfflineScreen)
    expect(wrapper.get('[data-testid="offline-icon"]').attributes()).toMatchObject({
      role: 'img',
      'aria-label': '网络未连接',
      viewBox: '0 0 80 80',
    })
    const backdrop = wrapper.get('.circuit-backdrop')
    expect(backdrop.attributes()).toMatchObject({ 'aria-hidden': 'true', viewBox: '0 0 520 300' })
    expect(backdrop.findAll('polyline')).toHaveLength(12)
    expect(backdrop.findAll('circle')).toHaveLength(8)
    expect(backdrop.findAll('rect[width="7"]')).toHaveLength(5)
    expect(backdrop.get('polyline').attributes('points')).toBe('-10,46 98,46 124,72 220,72')
  })
})

describe('WifiSettingsScreen', () => {
  it('shows the placeholder texts where no NetworkManager answers and raises back', async () => {
    const wifi = {
      phase: 'unavailable',
      networks: [],
      refreshing: false,
      form: null,
      joining: null,
      outcome: null,
      outcomeSsid: '',
    } as const
    const wrapper = mount(WifiSettingsScreen, { props: { wifi } })
    expect(wrapper.get('h1').text()).toBe('WiFi 设置')
    expect(wrapper.get('.wifi-note').text()).toBe('WiFi 设置页尚未接入。连接好网络后返回并点击“刷新”。')
    const back = wrapper.get('[data-testid="wifi-back"]')
    expect(back.text()).toBe('返回')
    expect(back.classes()).toContain('btn-secondary')
    await back.trigger('click')
    expect(wrapper.emitted('back')).toHaveLength(1)
  })
})
