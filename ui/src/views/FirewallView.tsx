// A static guide to opening the node's UDP port by hand in the Windows firewall.
import type { AppState } from '../state/app';
import { P2P_PORT } from '../types';
import { useController } from './context';

/** The title with the word PUERTOS, where it occurs, in amber. */
function GuideTitle({ text }: { text: string }) {
  const at = text.indexOf('PUERTOS');
  if (at < 0) return <h2>{text}</h2>;
  return (
    <h2>
      {text.slice(0, at)}
      <span class="amber">PUERTOS</span>
      {text.slice(at + 'PUERTOS'.length)}
    </h2>
  );
}

export function FirewallView(_: { s: AppState }) {
  const { t } = useController();
  const steps = [1, 2, 3, 4, 5, 6];
  return (
    <div class="guide">
      <div>
        <GuideTitle text={t('firewall.title')} />
        <div class="subtitle">{t('firewall.subtitle')}</div>
      </div>
      <div class="guide-cols">
        <div>
          <div class="tech">
            <div class="info">{t('firewall.tech_info')}</div>
            <div class="port">
              {t('firewall.port_label')} {P2P_PORT}
            </div>
          </div>
          <div class="why">
            <h4>{t('firewall.why_title')}</h4>
            <p>{t('firewall.why_desc')}</p>
          </div>
        </div>
        <div class="steps">
          <h4>{t('firewall.steps_title')}</h4>
          <ol>
            {steps.map((n) => (
              <li key={n}>
                <b>{n}</b>
                <span>{t(`firewall.step_${n}`)}</span>
              </li>
            ))}
          </ol>
        </div>
      </div>
      <div class="guide-note">
        <b>{t('firewall.note_title')}</b> {t('firewall.note_desc')}
      </div>
    </div>
  );
}
