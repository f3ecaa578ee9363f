import { describe, expect, it } from 'vitest';
import { formatSize } from '../src/logic/size';

describe('formatSize', () => {
  const KB = 1024;
  const MB = KB * KB;
  const GB = MB * KB;
  const TB = GB * KB;
  it.each([
    [0, '0 B'],
    [1, '1 B'],
    [1023, '1023 B'],
    [1024, '1 KB'],
    [1536, '1.5 KB'],
    [1100, '1.1 KB'],
    [1075, '1 KB'],
    [MB - 1, '1024 KB'],
    [MB, '1 MB'],
    [5 * MB + MB / 4, '5.3 MB'],
    [GB, '1 GB'],
    [2.5 * GB, '2.5 GB'],
    [TB, '1 TB'],
    [3 * TB, '3 TB'],
    [1024 * TB, '1024 TB'],
  ])('%d -> %s', (bytes, text) => {
    expect(formatSize(bytes)).toBe(text);
  });
});
