import { withTimeLimit } from './time_limit'

/** The HTTP facility the client sends every request through (the web view's fetch by default). */
export type Fetcher = (url: string, init: RequestInit) => Promise<Response>

export interface ScannerApiOptions {
  /** Root of the device service; the page always passes DEVICE_SERVICE_URL. */
  baseUrl: string
  fetcher?: Fetcher
  /** How long one request, body included, may take before it is abandoned. */
  timeLimitMs?: number
}

/** Reply of POST /v1/diagnostics as the service sends it; nothing in it is trusted yet. */
export type DiagnosticsReply = unknown

export interface ScannerApi {
  runDiagnostics(): Promise<DiagnosticsReply>
}

export const DEVICE_SERVICE_URL = 'http://127.0.0.1:8080'

// The service runs camera and turntable handshakes before it answers; 20 s leaves room for a
// slow USB re-enumeration while still ending a request that a wedged service never answers.
export const DEVICE_SERVICE_TIME_LIMIT_MS = 20_000
export const DEVICE_SERVICE_SILENT_TEXT = '主机服务响应超时'

/** The device service refused a request: a reply outside 2xx. */
export class ApiError extends Error {
  override readonly name = 'ApiError'

  constructor(
    readonly status: number,
    message: string,
  ) {
    super(message)
  }
}

/**
 * Joins the base URL and a request path: trailing slashes of the base do not matter, and a path
 * starting with "/" replaces whatever path the base has.
 */
export function joinUrl(baseUrl: string, path: string): string {
  let end = baseUrl.length
  while (end > 0 && baseUrl[end - 1] === '/') end -= 1
  return new URL(path, `${baseUrl.slice(0, end)}/`).toString()
}

/** Text of a `detail` member: texts as they are, anything else as its JSON form. */
function detailText(detail: unknown): string {
  if (typeof detail === 'string') return detail
  return JSON.stringify(detail) ?? String(detail)
}

async function apiErrorFrom(response: Response): Promise<ApiError> {
  let message = `HTTP ${response.status}`
  try {
    const body: unknown = await response.json()
    if (body !== null && typeof body === 'object' && 'detail' in body && body.detail != null) {
      message = detailText(body.detail)
    }
  } catch {
    // An unreadable error body still leaves the status code to report.
  }
  return new ApiError(response.status, message)
}

export function createScannerApi(options: ScannerApiOptions): ScannerApi {
  const fetcher: Fetcher = options.fetcher ?? ((url, init) => fetch(url, init))
  const timeLimitMs = options.timeLimitMs ?? DEVICE_SERVICE_TIME_LIMIT_MS

  async function exchange(path: string, init: RequestInit): Promise<unknown> {
    const response = await fetcher(joinUrl(options.baseUrl, path), init)
    if (!response.ok) throw await apiErrorFrom(response)
    return (await response.json()) as unknown
  }

  function request(path: string, method: string): Promise<unknown> {
    const abort = new AbortController()
    return withTimeLimit(
      exchange(path, { method, signal: abort.signal }),
      timeLimitMs,
      DEVICE_SERVICE_SILENT_TEXT,
      () => abort.abort(),
    )
  }

  return {
    runDiagnostics: () => request('/v1/diagnostics', 'POST'),
  }
}
