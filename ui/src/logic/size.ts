// Human-readable file sizes: 1023 B, 1.5 KB, 1 MB.

const UNITS = ['B', 'KB', 'MB', 'GB', 'TB'];

export function formatSize(bytes: number): string {
  if (!(bytes > 0)) return '0 B';
  // The exponent is counted rather than taken from logarithms, so no floating
  // point rounding can put an exact power of 1024 in the unit below.
  let exponent = 0;
  while (exponent < UNITS.length - 1 && bytes >= Math.pow(1024, exponent + 1)) exponent++;
  const value = Math.round((bytes / Math.pow(1024, exponent)) * 10) / 10;
  return `${value} ${UNITS[exponent]}`;
}
