import { mount } from '@vue/test-utils'
import { describe, expect, it } from 'vitest'
import { createCheckItems, type CheckItem } from '../../src/check_items'
import CheckIcon from '../../src/views/CheckIcon.vue'
import SelfCheckScreen from '../../src/views/SelfCheckScreen.vue'

const LISTED = ['api', 'turntable', 'camera', 'logDirectory', 'dataDirectory', 'touch']

function checksWith(status: string, overrides: Partial<Record<string, Partial<CheckItem>>> = {}): CheckItem[] {
  return createCheckItems().map((item) => ({ ...item, status, code: status, message: `${item.label}：${status}`, ...overrides[item.id] }))
}

function screen(props: { checks: CheckItem[]; busy?: boolean; ready?: boolean; configError?: string }) {
  return mount(SelfCheckScreen, { props: { busy: false, ready: false, configError: '', ...props } })
}

describe('SelfCheckScreen list', () => {
  it('lists every item but the network one, in order, with its icon and status', () => {
    const wrapper = screen({ checks: checksWith('pass') })
    const rows = wrapper.findAll('li')
    expect(rows.map((row) => row.attributes('data-check'))).toEqual(LISTED)
    expect(rows.map((row) => row.attributes('data-status'))).toEqual(LISTED.map(() => 'pass'))
    expect(wrapper.findAllComponents(CheckIcon).map((icon) => icon.props('name'))).toEqual(LISTED)
    expect(wrapper.get('ul').attributes('aria-label')).toBe('设备自检结果')
    expect(wrapper.text()).not.toContain('网络')
  })

  it('shows the title, subtitle and caption', () => {
    const wrapper = screen({ checks: checksWith('idle') })
    expect(wrapper.get('h1').text()).toBe('设备与环境自检')
    expect(wrapper.get('.self-check-subtitle').text()).toBe('确认设备运行环境是否满足扫描条件')
    expect(wrapper.get('.self-check-caption').text()).toBe('检测进度')
  })

  // Status word and whether the item counts as done, per status value.
  it.each([
    ['idle', '待检测', 0],
    ['checking', '检测中', 0],
    ['pass', '通过', 6],
    ['fail', '异常', 6],
    ['unknown', '', 0],
    ['PASS', '', 0],
    ['toString', '', 0],
    ['', '', 0],
  ])('status "%s" shows the word "%s" and counts %i of 6 done', (status, word, done) => {
    const wrapper = screen({ checks: checksWith(status) })
    for (const row of wrapper.findAll('li')) expect(row.get('.check-status').text(), row.attributes('data-check')).toBe(word)
    expect(wrapper.get('[data-testid="check-counter"]').text()).toBe(`${done}/6`)
    expect((wrapper.get('[data-testid="check-progress"]').element as HTMLElement).style.width).toBe(`${(done / 6) * 100}%`)
  })

  it('reports progress unrounded and for assistive technology', () => {
    const wrapper = screen({ checks: checksWith('checking', { api: { status: 'pass' } }) })
    const bar = wrapper.get('[data-testid="check-progress"]')
    expect((bar.element as HTMLElement).style.width).toBe(`${(1 / 6) * 100}%`)
    expect(bar.attributes()).toMatchObject({
      role: 'progressbar',
      'aria-label': '检测进度',
      'aria-valuenow': '1',
      'aria-valuemax': '6',
    })
  })

  it('shows 0% when nothing is listed', () => {
    const onlyNetwork = createCheckItems().filter((item) => item.id === 'network')
    const wrapper = screen({ checks: onlyNetwork })
    expect((wrapper.get('[data-testid="check-progress"]').element as HTMLElement).style.width).toBe('0%')
    expect(wrapper.get('[data-testid="check-counter"]').text()).toBe('0/0')
  })

  it('shows the description where the message is empty', () => {
    const wrapper = screen({ checks: checksWith('fail', { camera: { message: '' } }) })
    expect(wrapper.get('[data-check="camera"] .check-message').text()).toBe('Orbbec 深度相机')
    expect(wrapper.get('[data-check="api"] .check-message').text()).toBe('主机服务：fail')
  })

  it('shows hostile texts as text, not markup', () => {
    const wrapper = screen({ checks: checksWith('fail', { api: { message: '<img src=x onerror=alert(1)>' } }) })
    expect(wrapper.get('[data-check="api"] .check-message').text()).toBe('<img src=x onerror=alert(1)>')
    expect(wrapper.find('img').exists()).toBe(false)
  })
})

describe('SelfCheckScreen footer', () => {
  it('during a run reads 0/6 and offers a disabled "检测中…" recheck', () => {
    const wrapper = screen({ checks: checksWith('checking'), busy: true })
    expect(wrapper.get('[data-testid="check-counter"]').text()).toBe('0/6')
    const recheck = wrapper.get('[data-testid="recheck"]')
    expect(recheck.text()).toBe('检测中…')
    expect(recheck.attributes('disabled')).toBeDefined()
  })

  it.each([
    ['ready', true, false],
    ['not ready', false, true],
  ])('when %s the next button is enabled: %s', async (_name, ready, disabled) => {
    const wrapper = screen({ checks: checksWith('pass'), ready })
    const next = wrapper.get('[data-testid="enter-system"]')
    expect(next.text()).toBe('下一步')
    expect(next.attributes('disabled') !== undefined).toBe(disabled)
    expect(next.classes('is-ready')).toBe(ready)
    const recheck = wrapper.get('[data-testid="recheck"]')
    expect(recheck.text()).toBe('重新检测')
    await recheck.trigger('click')
    expect(wrapper.emitted('recheck')).toHaveLength(1)
    await next.trigger('click')
    expect(wrapper.emitted('enter')?.length ?? 0).toBe(ready ? 1 : 0)
  })

  it('shows the configuration error line as an alert only when there is one', () => {
    expect(screen({ checks: checksWith('pass') }).find('[data-testid="config-error"]').exists()).toBe(false)
    const line = screen({ checks: checksWith('pass'), configError: '无法访问远端系统：timeout' }).get(
      '[data-testid="config-error"]',
    )
    expect(line.text()).toBe('无法访问远端系统：timeout')
    expect(line.attributes('role')).toBe('alert')
  })
})

describe('CheckIcon', () => {
  it.each(LISTED)('draws a glyph for %s', (name) => {
    const wrapper = mount(CheckIcon, { props: { name } })
    const glyph = wrapper.get('svg')
    expect(glyph.attributes()).toMatchObject({ viewBox: '0 0 24 24', 'aria-hidden': 'true', 'stroke-width': '1.6' })
    expect(glyph.element.children.length).toBeGreaterThan(0)
  })

  it.each(['network', 'nonsense', ''])('shows an empty tile for "%s"', (name) => {
    const wrapper = mount(CheckIcon, { props: { name } })
    expect(wrapper.classes()).toContain('check-icon')
    expect(wrapper.get('svg').element.children).toHaveLength(0)
  })
})
