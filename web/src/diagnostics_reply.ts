import type { CheckId } from './check_items'
import type { ProbeResult } from './bridge_client'

/** The four checks the device service answers for, with what each shows when it cannot. */
export const SERVICE_CHECKS: readonly {
  id: CheckId
  replyKey: string
  unavailableText: string
  missingText: string
}[] = [
  {
    id: 'camera',
    replyKey: 'camera',
    unavailableText: '主机服务不可用，无法检测摄像头',
    missingText: '主机服务未返回摄像头检测结果',
  },
  {
    id: 'turntable',
    replyKey: 'turntable',
    unavailableText: '主机服务不可用，无法检测转盘',
    missingText: '主机服务未返回转盘检测结果',
  },
  {
    id: 'logDirectory',
    replyKey: 'log_directory',
    unavailableText: '主机服务不可用，无法检测日志目录',
    missingText: '主机服务未返回日志目录检测结果',
  },
  {
    id: 'dataDirectory',
    replyKey: 'data_directory',
    unavailableText: '主机服务不可用，无法检测数据目录',
    missingText: '主机服务未返回数据目录检测结果',
  },
]

export const REPLY_INCOMPLETE_CODE = 'api_reply_invalid'
export const REPLY_INCOMPLETE_TEXT = '主机服务返回的诊断结果不完整'

function isRecord(value: unknown): value is Record<string, unknown> {
  return value !== null && typeof value === 'object' && !Array.isArray(value)
}

/**
 * The result for one service check, or undefined when the reply does not carry it: no object
 * under its key, or one without a text `status` to judge it by. A service may leave out `code`
 * or `message` (a pass needs neither); what is missing or not text shows as empty, and an empty
 * message lets the item's own description stand in for it.
 */
export function serviceCheckResult(reply: unknown, replyKey: string): ProbeResult | undefined {
  if (!isRecord(reply) || !isRecord(reply.checks)) return undefined
  const result = reply.checks[replyKey]
  if (!isRecord(result) || typeof result.status !== 'string') return undefined
  return { status: result.status, code: textOrEmpty(result.code), message: textOrEmpty(result.message) }
}

function textOrEmpty(value: unknown): string {
  return typeof value === 'string' ? value : ''
}
