import { describe, expect, it } from 'vitest';
import { isNewerVersion, versionPart } from '../src/logic/version';

describe('isNewerVersion against 0.3.1', () => {
  it.each([
    ['0.3.10', true],
    ['0.3.2', true],
    ['0.4-beta', true],
    ['1', true],
    [' 0.3.2', true],
    ['0.3.1.1', true],
    ['0.3.1', false],
    ['0.3.1.0', false],
    ['0.3', false],
    ['0.3.0', false],
    ['0.2.99', false],
    ['v1.0', false],
    ['', false],
    ['garbage', false],
    ['0.-3.5', false],
  ])('%j newer: %s', (candidate, newer) => {
    expect(isNewerVersion(candidate, '0.3.1')).toBe(newer);
  });

  it('is not symmetric for different versions', () => {
    expect(isNewerVersion('0.3.1', '0.3.10')).toBe(false);
    expect(isNewerVersion('0.3.1', '0.3.0.9')).toBe(true);
  });
});

describe('versionPart', () => {
  it.each([
    ['10', 10],
    ['4-beta', 4],
    ['  7', 7],
    ['-2x', -2],
    ['+3', 3],
    ['v1', 0],
    ['', 0],
    [undefined, 0],
  ])('%j -> %d', (part, value) => {
    expect(versionPart(part)).toBe(value);
  });
});
