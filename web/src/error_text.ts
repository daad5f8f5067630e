/**
 * What the operator reads for a rejection: an error object's message (even an empty one), a text
 * with something visible in it as it is, otherwise the fallback.
 */
export function errorText(rejection: unknown, fallback: string): string {
  if (rejection instanceof Error) return rejection.message
  if (typeof rejection === 'string' && rejection.trim() !== '') return rejection
  return fallback
}
