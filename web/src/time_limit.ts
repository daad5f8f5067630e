/** Error raised when an outside party (the device service, a native command) stays silent too long. */
export class TimeLimitError extends Error {
  override readonly name = 'TimeLimitError'
}

/**
 * Settles like `work`, unless `work` is still pending after `limitMs`: then rejects with a
 * TimeLimitError carrying `message` and calls `onExpire` so the caller can cancel the work.
 * A kiosk has nobody at a keyboard to reload a page stuck on a spinner, so no outside call may
 * keep the console waiting for ever.
 */
export function withTimeLimit<T>(
  work: Promise<T>,
  limitMs: number,
  message: string,
  onExpire?: () => void,
): Promise<T> {
  return new Promise<T>((resolve, reject) => {
    const timer = setTimeout(() => {
      onExpire?.()
      reject(new TimeLimitError(message))
    }, limitMs)
    work.then(
      (value) => {
        clearTimeout(timer)
        resolve(value)
      },
      (reason: unknown) => {
        clearTimeout(timer)
        reject(reason)
      },
    )
  })
}
