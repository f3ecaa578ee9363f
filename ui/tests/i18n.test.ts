import { describe, expect, it } from 'vitest';
import { dictionaryFor, lookup, translate, type Dictionary } from '../src/i18n/dictionary';
import { en } from '../src/i18n/en';
import { es } from '../src/i18n/es';
import { pt } from '../src/i18n/pt';

describe('translate', () => {
  it.each([
    ['en', 'common.status_connected', { count: 3 }, 'CONNECTED: 3 PEERS'],
    ['es', 'common.status_connected', { count: 3 }, 'CONECTADO: 3 PARES'],
    ['pt', 'files.selected_plural', { count: 12 }, '12 ARQUIVOS SELECIONADOS'],
    ['en', 'nav.nothing', undefined, 'nav.nothing'],
    ['en', 'nothing.main', undefined, 'nothing.main'],
    ['en', 'nav', undefined, 'nav'],
    ['en', 'nav.', undefined, 'nav.'],
    ['en', 'nav.main.extra', undefined, 'nav.main.extra'],
    // Inherited properties are not texts.
    ['en', 'common.toString', undefined, 'common.toString'],
    ['en', 'constructor.name', undefined, 'constructor.name'],
    ['fr', 'nav.main', undefined, 'ARCHIVOS'],
    ['', 'common.loading', undefined, 'CARGANDO...'],
    ['EN', 'nav.main', undefined, 'ARCHIVOS'],
    ['en', 'common.select_folder_title', { game: 'ETS2' }, 'SELECT ETS2 MOD FOLDER'],
    // A value is inserted as written, even with replacement patterns in it.
    ['en', 'common.verifying_log', { name: "a$&b$'.scs" }, "Verifying integrity: a$&b$'.scs..."],
    // A variable the text does not use changes nothing.
    ['en', 'common.id_copied', { count: 1 }, 'ID COPIED TO CLIPBOARD'],
  ])('%s %s %j -> %s', (lang, key, vars, expected) => {
    expect(translate(lang, key, vars)).toBe(expected);
  });
});

describe('lookup', () => {
  const dict = {
    s: { twice: '{{n}} and {{n}}', two: '{{a}}-{{b}}' },
    odd: { notText: 5 },
  } as unknown as Dictionary;

  it.each([
    ['s.twice', { n: 1 }, '1 and {{n}}'],
    ['s.two', { b: 'B', a: 'A' }, 'A-B'],
    ['odd.notText', undefined, 'odd.notText'],
  ])('%s %j -> %s', (key, vars, expected) => {
    expect(lookup(dict, key, vars)).toBe(expected);
  });
});

describe('dictionaries', () => {
  const keys = (d: Dictionary) =>
    Object.entries(d)
      .flatMap(([section, entries]) => Object.keys(entries).map((name) => `${section}.${name}`))
      .sort();
  const markers = (text: string) => (text.match(/\{\{\w+\}\}/g) ?? []).sort();

  it('have the same keys in every language', () => {
    expect(keys(en)).toEqual(keys(es));
    expect(keys(pt)).toEqual(keys(es));
  });

  it('use the same variables for a key in every language, and no text is empty', () => {
    for (const key of keys(es)) {
      const [section, name] = key.split('.');
      const texts = [es, en, pt].map((d) => d[section][name]);
      for (const text of texts) expect(text, key).not.toBe('');
      expect(markers(texts[1]), key).toEqual(markers(texts[0]));
      expect(markers(texts[2]), key).toEqual(markers(texts[0]));
    }
  });

  it('fall back to Spanish for unknown codes only', () => {
    expect(dictionaryFor('pt')).toBe(pt);
    expect(dictionaryFor('de')).toBe(es);
    expect(dictionaryFor('__proto__')).toBe(es);
  });
});

describe('no text falls back to another language', () => {
  const keys = (d: Dictionary) => Object.entries(d).flatMap(([section, entries]) => Object.keys(entries).map((n) => `${section}.${n}`));
  const text = (d: Dictionary, key: string) => {
    const [section, name] = key.split('.');
    return d[section][name];
  };
  // Names, codes and loanwords that read the same in both languages.
  const SAME_IN_ENGLISH = new Set(['nav.chat', 'common.offline', 'games.ats', 'games.ets2', 'about.developer']);
  // Words Spanish and Portuguese share.
  const SAME_IN_PORTUGUESE = new Set([
    'nav.config', 'nav.chat', 'nav.about', 'common.initializing', 'common.status_connected', 'common.status_connected_single',
    'common.status_scanning', 'common.search_label', 'common.cancel_btn', 'common.offline', 'common.picker_up', 'common.copied',
    'games.ats', 'games.ets2', 'files.local_scanning', 'files.restart_system', 'files.verify_delta', 'files.discard',
    'files.partial', 'files.cancelling', 'config.status', 'config.explore', 'config.friends', 'config.blacklist',
    'config.block', 'chat.disconnected', 'chat.block_btn', 'chat.send_btn', 'chat.sent_to', 'chat.sending', 'chat.sent',
    'debug.status_label', 'firewall.note_title', 'firewall.subtitle', 'about.for', 'about.developer',
    'transfers.state_verifying', 'transfers.state_cancelled', 'transfers.from', 'transfers.of', 'transfers.notices',
  ]);

  it.each([
    ['en', en, SAME_IN_ENGLISH],
    ['pt', pt, SAME_IN_PORTUGUESE],
  ] as const)('%s has its own text for every key but the known shared words', (_, dict, shared) => {
    const copied = keys(es).filter((k) => text(dict, k) === text(es, k) && !shared.has(k));
    expect(copied).toEqual([]);
  });

  it('the shared-word lists name only keys that really are the same', () => {
    for (const k of SAME_IN_ENGLISH) expect(text(en, k), k).toBe(text(es, k));
    for (const k of SAME_IN_PORTUGUESE) expect(text(pt, k), k).toBe(text(es, k));
  });

  // Spanish words that have slipped into the other tables before.
  const SPANISH = /\b(DEL|ACCESO|DESACTIVADO|BIENVENIDO|AUTOREPARACIÓN|pueden|Reglas|Nueva|la comunidade|test continuar)\b/;
  it.each([
    ['en', en],
    ['pt', pt],
  ] as const)('%s has no Spanish words', (_, dict) => {
    expect(keys(dict).filter((k) => SPANISH.test(text(dict, k)))).toEqual([]);
  });
});
