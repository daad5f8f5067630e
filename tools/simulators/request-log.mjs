// One JSON line per request, written before the answer goes out, so a test that has its
// reply can read the line at once. The file is appended synchronously for the same reason.
import { appendFileSync } from 'node:fs';

// A hostile client controls these texts; keep a line readable however long they are.
const MAX_FIELD_LENGTH = 2048;

function clip(value) {
  if (value === undefined || value === null) return null;
  const text = String(value);
  return text.length > MAX_FIELD_LENGTH ? `${text.slice(0, MAX_FIELD_LENGTH)}…` : text;
}

/** Returns a function that logs one record; `file` absent means standard output. */
export function createRequestLog(file) {
  return (record) => {
    const fields = { time: new Date().toISOString() };
    for (const [key, value] of Object.entries(record)) {
      fields[key] = typeof value === 'number' ? value : clip(value);
    }
    const line = `${JSON.stringify(fields)}\n`;
    if (file) appendFileSync(file, line);
    else process.stdout.write(line);
  };
}
