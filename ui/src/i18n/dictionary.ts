// Translation of interface texts: one dictionary per language, looked up by
// "section.entry" keys, with {{name}} variables filled in.
import { en } from './en';
import { es } from './es';
import { pt } from './pt';

export type Dictionary = Record<string, Record<string, string>>;

export type Vars = Record<string, string | number>;

const dictionaries: Record<string, Dictionary> = { es, en, pt };

const own = (o: object, k: string) => Object.prototype.hasOwnProperty.call(o, k);

/** The dictionary of a language code; any code we have no texts for gets Spanish. */
export function dictionaryFor(language: string): Dictionary {
  return own(dictionaries, language) ? dictionaries[language] : es;
}

/**
 * The text of `key` in `dict`. A key that names no text is shown as it is, so
 * a missing translation is visible instead of blank. For each variable only
 * the first {{name}} is filled: later copies stay as written.
 */
export function lookup(dict: Dictionary, key: string, vars?: Vars): string {
  const dot = key.indexOf('.');
  if (dot < 0) return key;
  const section = key.slice(0, dot);
  const name = key.slice(dot + 1);
  // Own properties only: "common.toString" must not find Object's method.
  if (!own(dict, section)) return key;
  const entries = dict[section];
  if (typeof entries !== 'object' || entries === null || !own(entries, name)) return key;
  const value: unknown = entries[name];
  if (typeof value !== 'string') return key;
  let text = value;
  for (const [varName, varValue] of Object.entries(vars ?? {})) {
    const marker = `{{${varName}}}`;
    const at = text.indexOf(marker);
    // Spliced by hand: String.replace would read "$&" and the like in the value.
    if (at >= 0) text = text.slice(0, at) + String(varValue) + text.slice(at + marker.length);
  }
  return text;
}

/** The text of `key` in `language` (Spanish for a language we have no texts for). */
export const translate = (language: string, key: string, vars?: Vars): string => lookup(dictionaryFor(language), key, vars);

export type Translate = (key: string, vars?: Vars) => string;

export const translator =
  (language: string): Translate =>
  (key, vars) =>
    translate(language, key, vars);
