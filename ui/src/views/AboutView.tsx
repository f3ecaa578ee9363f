// About: logo, credits, version, the update link when a newer release exists.
import logoUrl from '../assets/logo.png';
import { SITE_URL, TESTER_NAME, TRANSPORT_LIBRARY } from '../site';
import type { AppState } from '../state/app';
import { APP_VERSION } from '../types';
import { useController } from './context';

export function AboutView({ s }: { s: AppState }) {
  const app = useController();
  const t = app.t;
  return (
    <div class="about">
      <div class="about-left">
        <img src={logoUrl} alt="Kalvreth" width={192} height={192} />
        <hr />
        <small>
          {t('about.special_thanks')} <b>{TESTER_NAME}</b> ({t('about.testing_feedback')})
        </small>
        <small>
          {t('about.powered_by')}{' '}
          <button class="linklike" onClick={() => app.openUrl(TRANSPORT_LIBRARY.url)}>
            {TRANSPORT_LIBRARY.name}
          </button>
        </small>
      </div>
      <div class="about-right">
        <h2>{`Kalvreth v${APP_VERSION} "Skerrafin 2"`}</h2>
        {s.hasUpdate && SITE_URL && (
          <button class="linklike update" onClick={() => app.openUrl(`${SITE_URL}/kalvreth.html`)}>
            {t('about.update_available')}
          </button>
        )}
        <p class="motto">{t('about.motto')}</p>
        <p>{t('about.description')}</p>
        <hr />
        <div>
          {t('about.developed_by')} <b class="green">{t('about.developer')}</b> {t('about.for')}{' '}
          {SITE_URL ? (
            <button class="linklike sky" onClick={() => app.openUrl(`${SITE_URL}/`)}>
              QUARVELUND
            </button>
          ) : (
            <b style={{ color: 'var(--sky-text)' }}>QUARVELUND</b>
          )}
        </div>
        <div class="engine-type">{t('about.engine_type')}</div>
      </div>
    </div>
  );
}
