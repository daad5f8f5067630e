import { afterEach, describe, expect, it, vi } from 'vitest'
import { createFakeDeviceService, diagnosticsBody, type ServiceAnswer } from '../src/dev/fake_device_service'
import {
  ApiError,
  DEVICE_SERVICE_SILENT_TEXT,
  DEVICE_SERVICE_TIME_LIMIT_MS,
  createScannerApi,
  joinUrl,
  type Fetcher,
} from '../src/scanner_api'

function apiAnswering(answer: ServiceAnswer) {
  return createScannerApi({ baseUrl: 'http://127.0.0.1:8080', fetcher: createFakeDeviceService(() => answer) })
}

afterEach(() => {
  vi.useRealTimers()
})

describe('joinUrl', () => {
  it.each([
    ['http://127.0.0.1:8080', 'http://127.0.0.1:8080/v1/diagnostics'],
    ['http://127.0.0.1:8080/', 'http://127.0.0.1:8080/v1/diagnostics'],
    ['http://127.0.0.1:8080///', 'http://127.0.0.1:8080/v1/diagnostics'],
    ['http://127.0.0.1:8080/api/', 'http://127.0.0.1:8080/v1/diagnostics'],
    ['http://127.0.0.1:8080/api?x=1#top', 'http://127.0.0.1:8080/v1/diagnostics'],
    ['HTTP://LOCALHOST:80/', 'http://localhost/v1/diagnostics'],
  ])('base %s joins /v1/diagnostics as %s', (base, expected) => {
    expect(joinUrl(base, '/v1/diagnostics')).toBe(expected)
  })
})

describe('runDiagnostics request', () => {
  it('sends one bodiless POST without headers of its own to the joined URL', async () => {
    const seen: { url: string; init: RequestInit }[] = []
    const fetcher: Fetcher = async (url, init) => {
      seen.push({ url, init })
      return new Response(diagnosticsBody(), { status: 200 })
    }
    await createScannerApi({ baseUrl: 'http://127.0.0.1:8080//', fetcher }).runDiagnostics()
    expect(seen).toHaveLength(1)
    expect(seen[0]?.url).toBe('http://127.0.0.1:8080/v1/diagnostics')
    expect(seen[0]?.init.method).toBe('POST')
    expect(seen[0]?.init.body).toBeUndefined()
    expect(seen[0]?.init.headers).toBeUndefined()
  })

  it('uses the global fetch when no fetcher is given', async () => {
    const fetchSpy = vi.fn(async () => new Response('{"checks":{}}', { status: 200 }))
    vi.stubGlobal('fetch', fetchSpy)
    await expect(createScannerApi({ baseUrl: 'http://127.0.0.1:8080' }).runDiagnostics()).resolves.toEqual({
      checks: {},
    })
    expect(fetchSpy).toHaveBeenCalledOnce()
  })

  it('makes no request when created', () => {
    const fetcher = vi.fn<Fetcher>()
    createScannerApi({ baseUrl: 'http://127.0.0.1:8080', fetcher })
    expect(fetcher).not.toHaveBeenCalled()
  })
})

describe('runDiagnostics answers', () => {
  it('resolves a 2xx JSON reply to its parsed body', async () => {
    await expect(apiAnswering({ status: 200, body: '{"checks":{"camera":1}}' }).runDiagnostics()).resolves.toEqual({
      checks: { camera: 1 },
    })
  })

  // Refusals: status and body of the reply, and the message the operator will read.
  it.each([
    ['404 with a text detail', 404, '{"detail":"no such scanner"}', 'no such scanner'],
    ['503 with a text detail', 503, '{"detail":"扫描服务正在初始化"}', '扫描服务正在初始化'],
    ['500 with an HTML body', 500, '<html><body>Internal Server Error</body></html>', 'HTTP 500'],
    ['503 with an empty body', 503, '', 'HTTP 503'],
    ['502 without a body', 502, null, 'HTTP 502'],
    ['400 with a JSON body without detail', 400, '{"error":"bad"}', 'HTTP 400'],
    ['409 with a null detail', 409, '{"detail":null}', 'HTTP 409'],
    ['422 with a list detail', 422, '{"detail":[{"loc":["body"],"msg":"x"}]}', '[{"loc":["body"],"msg":"x"}]'],
    ['418 with an object detail', 418, '{"detail":{"reason":"teapot"}}', '{"reason":"teapot"}'],
    ['429 with a number detail', 429, '{"detail":42}', '42'],
    ['403 with a false detail', 403, '{"detail":false}', 'false'],
    ['401 with an empty detail', 401, '{"detail":""}', ''],
    ['500 with a JSON array body', 500, '["detail"]', 'HTTP 500'],
    ['500 with a JSON string body', 500, '"detail"', 'HTTP 500'],
    ['300 redirect-class status', 300, '{"detail":"moved"}', 'moved'],
  ])('%s rejects with ApiError', async (_name, status, body, message) => {
    const rejection = await apiAnswering({ status, body }).runDiagnostics().catch((error: unknown) => error)
    expect(rejection).toBeInstanceOf(ApiError)
    expect(rejection).toMatchObject({ name: 'ApiError', status, message })
  })

  it.each([
    ['204 without a body', 204, null],
    ['200 with an HTML body', 200, '<html></html>'],
    ['200 with a truncated JSON body', 200, '{"checks":'],
  ])('%s rejects with the JSON parser error, not an ApiError', async (_name, status, body) => {
    const rejection = await apiAnswering({ status, body }).runDiagnostics().catch((error: unknown) => error)
    expect(rejection).toBeInstanceOf(SyntaxError)
    expect(rejection).not.toBeInstanceOf(ApiError)
  })

  it('passes the fetch error on unchanged when no reply arrives', async () => {
    const refused = new TypeError('Failed to fetch')
    const api = createScannerApi({ baseUrl: 'http://127.0.0.1:8080', fetcher: () => Promise.reject(refused) })
    await expect(api.runDiagnostics()).rejects.toBe(refused)
  })

  it.each([
    ['a fetcher that throws at once', (() => {
      throw new TypeError('boom')
    }) as Fetcher],
    ['a fetcher that resolves to nothing', (async () => undefined) as unknown as Fetcher],
  ])('%s becomes a rejection', async (_name, fetcher) => {
    const api = createScannerApi({ baseUrl: 'http://127.0.0.1:8080', fetcher })
    await expect(api.runDiagnostics()).rejects.toBeInstanceOf(TypeError)
  })

  it('rejects an unusable base URL instead of throwing', async () => {
    const api = createScannerApi({ baseUrl: 'not a url', fetcher: vi.fn<Fetcher>() })
    await expect(api.runDiagnostics()).rejects.toBeInstanceOf(TypeError)
  })
})

describe('runDiagnostics time limit', () => {
  it('abandons a service that never answers and aborts its request', async () => {
    vi.useFakeTimers()
    let signal: AbortSignal | null | undefined
    const silent = createFakeDeviceService(() => 'silent')
    const api = createScannerApi({
      baseUrl: 'http://127.0.0.1:8080',
      fetcher: (url, init) => {
        signal = init.signal
        return silent(url, init)
      },
    })
    const outcome = api.runDiagnostics().catch((error: unknown) => error)
    await vi.advanceTimersByTimeAsync(DEVICE_SERVICE_TIME_LIMIT_MS - 1)
    expect(signal?.aborted).toBe(false)
    await vi.advanceTimersByTimeAsync(1)
    expect(await outcome).toMatchObject({ name: 'TimeLimitError', message: DEVICE_SERVICE_SILENT_TEXT })
    expect(signal?.aborted).toBe(true)
  })

  it('abandons a reply whose body never ends', async () => {
    vi.useFakeTimers()
    const endless = new ReadableStream<Uint8Array>({
      start(controller) {
        controller.enqueue(new TextEncoder().encode('{"checks":'))
      },
    })
    const api = createScannerApi({
      baseUrl: 'http://127.0.0.1:8080',
      fetcher: async () => new Response(endless, { status: 200 }),
    })
    const outcome = api.runDiagnostics().catch((error: unknown) => error)
    await vi.advanceTimersByTimeAsync(DEVICE_SERVICE_TIME_LIMIT_MS)
    expect(await outcome).toMatchObject({ message: DEVICE_SERVICE_SILENT_TEXT })
  })

  it('honours a shorter limit given at creation', async () => {
    vi.useFakeTimers()
    const api = createScannerApi({
      baseUrl: 'http://127.0.0.1:8080',
      fetcher: createFakeDeviceService(() => 'silent'),
      timeLimitMs: 50,
    })
    const outcome = api.runDiagnostics().catch((error: unknown) => error)
    await vi.advanceTimersByTimeAsync(50)
    expect(await outcome).toMatchObject({ message: DEVICE_SERVICE_SILENT_TEXT })
  })
})
