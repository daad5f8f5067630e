import type { Fetcher } from '../scanner_api'

/** One answer of the device service: a status and a raw body, or no answer at all. */
export type ServiceAnswer = { status: number; body: string | null; delayMs?: number } | 'down' | 'silent'

export interface ServiceCheck {
  status: string
  code: string
  message: string
}

export const PASSING_SERVICE_CHECKS: Readonly<Record<string, ServiceCheck>> = {
  camera: { status: 'pass', code: 'camera_ready', message: 'Orbbec 深度相机已连接' },
  turntable: { status: 'pass', code: 'turntable_ready', message: '转盘控制器握手成功' },
  log_directory: { status: 'pass', code: 'log_directory_writable', message: '日志目录可写' },
  data_directory: { status: 'pass', code: 'data_directory_writable', message: '数据目录可写' },
}

/** A diagnostics reply body with every check passing except the ones overridden. */
export function diagnosticsBody(overrides: Readonly<Record<string, unknown>> = {}): string {
  return JSON.stringify({ ok: true, checks: { ...PASSING_SERVICE_CHECKS, ...overrides } })
}

function delay(ms: number, signal: AbortSignal | null | undefined): Promise<void> {
  return new Promise((resolve, reject) => {
    const timer = setTimeout(resolve, ms)
    signal?.addEventListener('abort', () => {
      clearTimeout(timer)
      reject(signal.reason)
    })
  })
}

/** A service that accepted the connection and never answers: only an abort ends the wait. */
function waitForAbort(signal: AbortSignal | null | undefined): Promise<never> {
  return new Promise((_, reject) => {
    signal?.addEventListener('abort', () => reject(signal.reason))
  })
}

/**
 * Stands in for the device service at its HTTP boundary: answers POST /v1/diagnostics with the
 * given answer and CORS headers, anything else with 404, and fails like a refused connection
 * when 'down'.
 */
export function createFakeDeviceService(answerFor: () => ServiceAnswer): Fetcher {
  return async (url, init) => {
    const answer = answerFor()
    if (answer === 'down') throw new TypeError('Failed to fetch')
    if (answer === 'silent') return waitForAbort(init.signal)
    const headers = { 'access-control-allow-origin': '*', 'content-type': 'application/json' }
    if (new URL(url).pathname !== '/v1/diagnostics' || init.method !== 'POST') {
      return new Response('{"detail":"Not Found"}', { status: 404, headers })
    }
    if (answer.delayMs !== undefined) await delay(answer.delayMs, init.signal)
    return new Response(answer.body, { status: answer.status, headers })
  }
}
