import { describe, expect, it } from 'vitest';
import { completeTyped, matchFolders, splitTyped, withTrailingSeparator } from '../src/logic/paths';

describe('folder browser paths', () => {
  it.each([
    ['/home/u/Doc', { dir: '/home/u/', prefix: 'Doc' }],
    ['/home/u/', { dir: '/home/u/', prefix: '' }],
    ['C:\\Users\\u\\Do', { dir: 'C:\\Users\\u\\', prefix: 'Do' }],
    ['relative', { dir: '', prefix: 'relative' }],
  ])('split %j', (text, parts) => {
    expect(splitTyped(text)).toEqual(parts);
  });

  it.each([
    ['/home/u', '/home/u/'],
    ['/', '/'],
    ['C:\\Users', 'C:\\Users\\'],
    ['', ''],
  ])('trailing separator %j -> %j', (path, expected) => {
    expect(withTrailingSeparator(path)).toBe(expected);
  });

  const folders = ['Documents', 'Downloads', 'Desktop', 'music'];
  it.each([
    ['/home/u/Doc', '/home/u/Documents/'],
    ['/home/u/Des', '/home/u/Desktop/'],
    ['/home/u/Do', null],
    ['/home/u/M', '/home/u/music/'],
    ['/home/u/x', null],
  ])('complete %j -> %j', (text, expected) => {
    expect(completeTyped(text, folders)).toBe(expected);
  });

  it('completes several matches to their common start', () => {
    expect(completeTyped('/p/a', ['alpha-one', 'alpha-two'])).toBe('/p/alpha-');
  });

  it('matches ignoring case, in listing order', () => {
    expect(matchFolders(folders, 'd')).toEqual(['Documents', 'Downloads', 'Desktop']);
  });
});
