// Settings: language, identity, port diagnostics, game folders, privacy,
// friends and blacklist. Edits go to a working copy that is saved as a whole.
import { useEffect, useRef, useState } from 'preact/hooks';
import type { AppState } from '../state/app';
import { P2P_PORT, type Config, type Friend, type Game } from '../types';
import { useController } from './context';

const LANGUAGES = ['es', 'en', 'pt'] as const;

const languageName = (code: string) => (code === 'es' ? 'ESPAÑOL' : code === 'en' ? 'ENGLISH' : 'PORTUGUÊS');

/** A copy the view can edit freely: the lists and their entries are its own. */
const workingCopy = (c: Config): Config => ({
  ...c,
  friends: c.friends.map((f) => ({ ...f })),
  blacklist: c.blacklist.map((f) => ({ ...f })),
});

const GAME_FOLDERS: Array<{ game: Game; label: string; field: 'ats_path' | 'ets2_path'; hint: string }> = [
  { game: 'ATS', label: 'AMERICAN TRUCK SIMULATOR', field: 'ats_path', hint: '.../Documents/American Truck Simulator/mod' },
  { game: 'ETS2', label: 'EURO TRUCK SIMULATOR 2', field: 'ets2_path', hint: '.../Documents/Euro Truck Simulator 2/mod' },
];

export function SettingsView({ s }: { s: AppState }) {
  const app = useController();
  const t = app.t;
  const [work, setWork] = useState(() => workingCopy(s.config));
  const latest = useRef(work);
  latest.current = work;
  // A copy taken while the page was still waiting for the stored configuration
  // holds placeholders; replace it as soon as the real one arrives.
  const wasLoading = useRef(s.isNodeLoading);
  useEffect(() => {
    if (wasLoading.current && !s.isNodeLoading) setWork(workingCopy(s.config));
    wasLoading.current = s.isNodeLoading;
  }, [s.isNodeLoading]);

  const canSave = app.canSave;
  const save = (next: Config) => {
    setWork(next);
    void app.saveConfig(next);
  };
  const editList = (list: 'friends' | 'blacklist', index: number, change: Partial<Friend>) =>
    setWork({ ...work, [list]: work[list].map((f, i) => (i === index ? { ...f, ...change } : f)) });
  const removeFrom = (list: 'friends' | 'blacklist', index: number) =>
    setWork({ ...work, [list]: work[list].filter((_, i) => i !== index) });
  const explore = async (game: Game, field: 'ats_path' | 'ets2_path') => {
    const path = await app.pickDirectory(game);
    // Read the copy afresh: it may have been edited while the picker was open.
    if (path) save({ ...latest.current, [field]: path });
  };

  const port = s.portStatus;
  const available = port?.is_available === true;
  const direct = available && port!.active_port === port!.port;

  return (
    <div class="settings">
      <section class="card">
        <div class="row">
          <span class="label">{t('config.language')}</span>
          <strong>{languageName(work.language)}</strong>
          <span class="spacer" />
          <span class="row lang-buttons">
            {LANGUAGES.map((code) => (
              <button
                key={code}
                class={work.language === code ? 'active' : ''}
                disabled={!canSave}
                onClick={() => save({ ...work, language: code })}
              >
                {code}
              </button>
            ))}
          </span>
        </div>
      </section>

      <section class="card">
        <span class="label">{t('config.p2p_identity')}</span>
        <div class="row">
          <span class="peer-id" data-testid="peer-id">
            {s.config.local_peer_id || t('common.loading')}
          </span>
          <span class="spacer" />
          {!s.isNodeLoading && (
            <button class="btn green" onClick={() => void app.copyPeerId()}>
              {t('config.copy_id')}
            </button>
          )}
        </div>
      </section>

      <section class={`card ${available ? 'green-tint' : 'amber-edge'}`}>
        <div class="row">
          <div>
            <span class="label">{t('config.network_diag')}</span>
            <div class="big-status">
              {t('config.status')}:{' '}
              {!available ? (
                <span class="amber">{t('config.status_limited')}</span>
              ) : direct ? (
                <span class="green">{t('config.status_direct')}</span>
              ) : (
                <span class="green">{t('config.status_active')}</span>
              )}
            </div>
            <div class="small-mono">
              {t('config.target_port')}: {port ? port.port : P2P_PORT} | {t('config.current_port')}:{' '}
              <b>{port ? port.active_port : '...'}</b>
            </div>
          </div>
          <span class="spacer" />
          <button class="btn dark" onClick={() => app.navigate('firewall')}>
            {t('config.firewall_btn')}
          </button>
        </div>
        {!available &&
          (port && port.owner_pid ? (
            <div class="box row">
              <span>{t('config.port_blocked_by')}</span>
              <b class="mono">{`${port.owner_name ?? t('chat.unknown')} (PID: ${port.owner_pid})`}</b>
              <span class="spacer" />
              <button class="btn red" onClick={() => void app.killProcess(port.owner_pid!)}>
                {t('config.liberate_btn')}
              </button>
            </div>
          ) : (
            <div class="box">{t('config.port_blocked_desc')}</div>
          ))}
        {available && !direct && <div class="box green">{t('config.multi_instance', { port: port!.active_port })}</div>}
        <div class="row">
          <button class="btn dark" onClick={() => void app.checkPort()}>
            {t('config.test_port_btn')}
          </button>
          <span class="note">{t('config.port_note')}</span>
        </div>
      </section>

      <section class="card">
        <span class="label">{t('config.file_paths')}</span>
        {GAME_FOLDERS.map(({ game, label, field, hint }) => (
          <div class="path-block" key={game}>
            <strong>{label}</strong>
            <div class="row">
              <input class="path-field" readOnly value={work[field]} data-testid={`path-${game}`} />
              <button class="btn dark" disabled={!canSave} onClick={() => void explore(game, field)}>
                {t('config.explore')}
              </button>
            </div>
            <span class="note">
              {t('config.reference')}: {hint}
            </span>
          </div>
        ))}
      </section>

      <section class="card dark-edge">
        <span class="label">{t('config.privacy_mode')}</span>
        <div class="row">
          <div>
            <div>
              <b>{t('config.restrinc_p2p')}</b>:{' '}
              {work.friends_only ? (
                <b class="green">{t('config.only_friends')}</b>
              ) : (
                <b class="amber">{t('config.public')}</b>
              )}
            </div>
            <span class="note">{t('config.friends_note')}</span>
          </div>
          <span class="spacer" />
          <button
            class={`toggle${work.friends_only ? ' on' : ''}`}
            disabled={!canSave}
            onClick={() => save({ ...work, friends_only: !work.friends_only })}
          >
            {work.friends_only ? t('config.activated') : t('config.deactivated')}
          </button>
        </div>
      </section>

      <section class="card">
        <div class="row">
          <span class="label">{t('config.friends')}</span>
          <span class="spacer" />
          <button
            class="btn green"
            onClick={() => setWork({ ...work, friends: [...work.friends, { nickname: t('config.add'), peer_id: '' }] })}
          >
            {t('config.add')}
          </button>
        </div>
        {work.friends.map((f, i) => (
          <div class="list-row" key={i} data-testid="friend-row">
            <span class={`presence${f.isOnline ? ' online' : ''}`} />
            <input class="nick" value={f.nickname} onInput={(e) => editList('friends', i, { nickname: (e.target as HTMLInputElement).value })} />
            <input class="pid" value={f.peer_id} onInput={(e) => editList('friends', i, { peer_id: (e.target as HTMLInputElement).value })} />
            <button class="remove" title="X" onClick={() => removeFrom('friends', i)}>
              X
            </button>
          </div>
        ))}
      </section>

      <section class="card amber-edge">
        <div class="row">
          <span class="label blacklist-label">{t('config.blacklist')}</span>
          <span class="spacer" />
          <button
            class="btn amber"
            onClick={() =>
              setWork({ ...work, blacklist: [...work.blacklist, { nickname: t('config.block'), peer_id: '' }] })
            }
          >
            {t('config.block')}
          </button>
        </div>
        {work.blacklist.map((f, i) => (
          <div class="list-row" key={i} data-testid="blacklist-row">
            <input class="nick amber" value={f.nickname} onInput={(e) => editList('blacklist', i, { nickname: (e.target as HTMLInputElement).value })} />
            <input class="pid" value={f.peer_id} onInput={(e) => editList('blacklist', i, { peer_id: (e.target as HTMLInputElement).value })} />
            <button class="remove" style={{ visibility: 'visible' }} onClick={() => removeFrom('blacklist', i)}>
              X
            </button>
          </div>
        ))}
      </section>

      <button class="save-btn" disabled={!canSave} onClick={() => void app.saveConfig(work)}>
        {t('config.save_btn')}
      </button>
    </div>
  );
}
