// Addresses outside the program. The project's web site is a build setting
// (VITE_SITE_URL); while it is empty the page makes no update check and shows
// no links into the site.

export const SITE_URL: string = (import.meta.env.VITE_SITE_URL ?? '').trim().replace(/\/+$/, '');

/** The peer-to-peer transport library the engine is built on. */
export const TRANSPORT_LIBRARY = { name: 'ngtcp2', url: 'https://github.com/ngtcp2/ngtcp2' };

export const TESTER_NAME = 'Ingrid Solvang';
