export type CheckId = 'api' | 'turntable' | 'camera' | 'logDirectory' | 'dataDirectory' | 'network' | 'touch'

/** One self-check entry. `status` is "idle", "checking", "pass" or "fail", or whatever a result carried. */
export interface CheckItem {
  readonly id: CheckId
  readonly label: string
  readonly description: string
  status: string
  code: string
  message: string
}

export const WAITING_TEXT = '等待检测'
export const CHECKING_TEXT = '检测中…'

/** The seven checks in the order the operator sees them. */
export const CHECK_DEFINITIONS: readonly Pick<CheckItem, 'id' | 'label' | 'description'>[] = [
  { id: 'api', label: '主机服务', description: '本机扫描 API' },
  { id: 'turntable', label: '转盘', description: '串口控制器握手' },
  { id: 'camera', label: '摄像头', description: 'Orbbec 深度相机' },
  { id: 'logDirectory', label: '日志存储', description: '运行日志目录写入' },
  { id: 'dataDirectory', label: '数据存储', description: '扫描数据目录写入' },
  { id: 'network', label: '网络', description: '远端 H5 可达性' },
  { id: 'touch', label: '触摸屏', description: '本机触摸输入设备' },
]

export function createCheckItems(): CheckItem[] {
  return CHECK_DEFINITIONS.map((definition) => ({ ...definition, status: 'idle', code: '', message: WAITING_TEXT }))
}
