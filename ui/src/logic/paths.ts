// Path text helpers for the in-page folder browser: where the typed folder
// ends, which sub-folders match what follows, how far Tab can complete.

const isSeparator = (c: string) => c === '/' || c === '\\';

/** The separator a path uses: "\" for a Windows path without any "/", else "/". */
export const separatorOf = (path: string): string => (path.includes('\\') && !path.includes('/') ? '\\' : '/');

export function withTrailingSeparator(path: string): string {
  if (path === '' || isSeparator(path[path.length - 1])) return path;
  return path + separatorOf(path);
}

/** The folder part of a typed path (up to and including the last separator) and the partial name after it. */
export function splitTyped(text: string): { dir: string; prefix: string } {
  const at = Math.max(text.lastIndexOf('/'), text.lastIndexOf('\\'));
  return at < 0 ? { dir: '', prefix: text } : { dir: text.slice(0, at + 1), prefix: text.slice(at + 1) };
}

/** Sub-folders whose names start with the prefix, ignoring letter case, in listing order. */
export function matchFolders(folders: readonly string[], prefix: string): string[] {
  const p = prefix.toLowerCase();
  return folders.filter((f) => f.toLowerCase().startsWith(p));
}

function commonPrefix(names: readonly string[]): string {
  if (names.length === 0) return '';
  let prefix = names[0];
  for (const n of names.slice(1)) {
    let i = 0;
    while (i < prefix.length && i < n.length && prefix[i] === n[i]) i++;
    prefix = prefix.slice(0, i);
  }
  return prefix;
}

/**
 * What Tab turns the typed text into: a single match becomes the whole folder
 * (with a separator, ready for the next level); several matches extend to
 * their common start. Null when there is nothing to add.
 */
export function completeTyped(text: string, folders: readonly string[]): string | null {
  const { dir, prefix } = splitTyped(text);
  const matches = matchFolders(folders, prefix);
  if (matches.length === 0) return null;
  if (matches.length === 1) return withTrailingSeparator(dir + matches[0]);
  const common = commonPrefix(matches);
  return common.length > prefix.length ? dir + common : null;
}
