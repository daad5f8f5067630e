import { mount } from '@vue/test-utils'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import StatusBar from '../../src/views/StatusBar.vue'

beforeEach(() => {
  vi.useFakeTimers()
})

afterEach(() => {
  vi.useRealTimers()
})

describe('StatusBar network indicator', () => {
  it.each([
    ['checking wins over online', true, true, 'checking', '网络检测中', false],
    ['checking while offline', false, true, 'checking', '网络检测中', false],
    ['online', true, false, 'online', '网络已连接', false],
    ['offline', false, false, 'offline', '网络未连接', true],
  ])('%s', (_name, online, checking, state, label, slash) => {
    const indicator = mount(StatusBar, { props: { online, checking } }).get('[data-testid="network-indicator"]')
    expect(indicator.attributes()).toMatchObject({
      role: 'status',
      'aria-label': label,
      title: label,
      'data-network': state,
    })
    expect(indicator.find('.network-slash').exists()).toBe(slash)
    expect(indicator.get('svg').attributes('aria-hidden')).toBe('true')
    expect(indicator.findAll('.network-arcs path')).toHaveLength(3)
  })
})

describe('StatusBar clock', () => {
  it.each([
    ['morning with leading zeros', new Date(2024, 4, 6, 9, 5, 0), '09:05'],
    ['midnight', new Date(2024, 4, 6, 0, 0, 0), '00:00'],
    ['last minute of the day', new Date(2024, 4, 6, 23, 59, 59), '23:59'],
    ['afternoon on the 24-hour clock', new Date(2024, 4, 6, 13, 30, 0), '13:30'],
  ])('shows %s as %s', (_name, now, text) => {
    vi.setSystemTime(now)
    expect(mount(StatusBar, { props: { online: true, checking: false } }).get('[data-testid="status-clock"]').text()).toBe(
      text,
    )
  })

  it('follows the time every 10 s across midnight', async () => {
    vi.setSystemTime(new Date(2024, 4, 6, 23, 59, 55))
    const wrapper = mount(StatusBar, { props: { online: true, checking: false } })
    const clock = () => wrapper.get('[data-testid="status-clock"]').text()
    expect(clock()).toBe('23:59')
    await vi.advanceTimersByTimeAsync(9_999)
    expect(clock()).toBe('23:59')
    await vi.advanceTimersByTimeAsync(1)
    expect(clock()).toBe('00:00')
  })

  it('stops its timer when removed', () => {
    const before = vi.getTimerCount()
    const wrapper = mount(StatusBar, { props: { online: true, checking: false } })
    expect(vi.getTimerCount()).toBe(before + 1)
    wrapper.unmount()
    expect(vi.getTimerCount()).toBe(before)
  })
})
