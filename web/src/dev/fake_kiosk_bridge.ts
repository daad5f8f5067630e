import type { KioskBridge } from '../bridge_client'

/** What one command call answers: a result, an error value, or nothing at all. */
export type CommandReply = { result: unknown } | { error: unknown } | 'silent'
export type CommandHandler = () => CommandReply | Promise<CommandReply>

export interface RecordedCall {
  command: string
  args: unknown
  options: unknown
}

export interface FakeKioskBridge extends KioskBridge {
  readonly calls: RecordedCall[]
}

/**
 * Stands in for the kiosk shell's bridge object: answers asynchronously, exactly once per call,
 * rejects with the error value as given (the shell sends plain message texts), and rejects a
 * command it has no handler for the way the shell rejects an unknown name.
 */
export function createFakeKioskBridge(handlers: Readonly<Record<string, CommandHandler>>): FakeKioskBridge {
  const calls: RecordedCall[] = []
  return {
    calls,
    invoke(command, args, options) {
      calls.push({ command, args, options })
      const handler = Object.hasOwn(handlers, command) ? handlers[command] : undefined
      if (handler === undefined) return Promise.reject(`Command ${command} not found`)
      return Promise.resolve()
        .then(handler)
        .then((reply) => {
          if (reply === 'silent') return new Promise<never>(() => {})
          if ('error' in reply) throw reply.error
          return reply.result
        })
    },
  }
}

export function answer(result: unknown): CommandHandler {
  return () => ({ result })
}

export function refuse(error: unknown): CommandHandler {
  return () => ({ error })
}
