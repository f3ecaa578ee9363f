/// <reference types="vite/client" />

interface ImportMetaEnv {
  /** The project's web site, e.g. "https://example.org"; empty turns the update check off. */
  readonly VITE_SITE_URL?: string;
}
