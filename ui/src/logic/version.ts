// Comparison of dotted version numbers, as used by the update check.

/** The signed decimal integer at the start of a part (after white space), or 0 when there is none. */
export function versionPart(part: string | undefined): number {
  if (part === undefined) return 0;
  const n = parseInt(part, 10);
  return Number.isNaN(n) ? 0 : n;
}

/**
 * Whether `candidate` is newer than `current`. Parts are compared from the left
 * over as many parts as the longer version has; a missing part counts as 0, so
 * "0.3.1.0" equals "0.3.1", and "v1.0" reads as 0.0.
 */
export function isNewerVersion(candidate: string, current: string): boolean {
  const a = candidate.split('.');
  const b = current.split('.');
  const length = Math.max(a.length, b.length);
  for (let i = 0; i < length; i++) {
    const x = versionPart(a[i]);
    const y = versionPart(b[i]);
    if (x !== y) return x > y;
  }
  return false;
}
