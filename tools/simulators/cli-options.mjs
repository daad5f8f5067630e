// Command-line parsing shared by the simulators: a bad flag ends the program with status 2
// and one line saying what is wrong, never with a stack trace.
import { parseArgs } from 'node:util';

export class UsageError extends Error {}

export function parseOptions(argv, options, usage) {
  try {
    const { values } = parseArgs({ args: argv, options, strict: true, allowPositionals: false });
    return values;
  } catch (error) {
    throw new UsageError(`${error.message}\n${usage}`);
  }
}

export function integerOption(name, text, { min, max }) {
  if (!/^[0-9]+$/.test(text)) throw new UsageError(`--${name} must be a whole number, got "${text}"`);
  const value = Number(text);
  if (value < min || value > max) throw new UsageError(`--${name} must be between ${min} and ${max}, got ${value}`);
  return value;
}

export function choiceOption(name, text, choices) {
  if (!choices.includes(text)) {
    throw new UsageError(`--${name} must be one of ${choices.join(', ')}, got "${text}"`);
  }
  return text;
}

/** Runs `main`, turning a UsageError into exit status 2. */
export async function runCli(program, main) {
  try {
    await main();
  } catch (error) {
    if (!(error instanceof UsageError)) throw error;
    process.stderr.write(`${program}: ${error.message}\n`);
    process.exit(2);
  }
}
