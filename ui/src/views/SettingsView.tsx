// Settings: language, identity, port diagnostics, game folders, privacy,
// friends and blacklist. Edits go to a working copy that is saved as a whole.
import { useEffect, useRef, useState } from 'preact/hooks';
import { idsInBothLists, normalizePeerId, peerIdProblem, storableEntries } from '../logic/peerId';
import type { AppState } from '../state/app';
import { P2P_PORT, type Config, type Friend, type Game } from '../types';
import { useController } from './context';
import { Dialog } from './Dialog';
import { CopyIdButton } from './FilesView';
import { useLatestState } from './latest';

const LANGUAGES = ['es', 'en', 'pt'] as const;

const languageName = (code: string) => (code === 'es' ? 'ESPAÑOL' : code === 'en' ? 'ENGLISH' : 'PORTUGUÊS');

type ListName = 'friends' | 'blacklist';

/** One friend or blacklist row: its id checked as typed, marked and explained when it cannot be stored. */
function EntryRow({
  list,
  index,
  entry,
  warning,
  onEdit,
  onRemove,
}: {
  list: ListName;
  index: number;
  entry: Friend;
  warning: string | null;
  onEdit: (change: Partial<Friend>) => void;
  onRemove: () => void;
}) {
  const { t } = useController();
  const problem = peerIdProblem(entry.peer_id);
  const message = problem === 'empty' ? t('config.id_empty') : problem === 'invalid' ? t('config.id_invalid') : warning;
  const describe = `${list}-${index}-problem`;
  return (
    <div class="list-entry">
      <div class="list-row" data-testid={list === 'friends' ? 'friend-row' : 'blacklist-row'}>
        {list === 'friends' && <span class={`presence${entry.isOnline ? ' online' : ''}`} />}
        <input
          class={`nick${list === 'blacklist' ? ' amber' : ''}`}
          aria-label={t('config.nickname_label')}
          value={entry.nickname}
          onInput={(e) => onEdit({ nickname: (e.target as HTMLInputElement).value })}
        />
        <input
          class={`pid${problem ? ' invalid' : ''}`}
          aria-label={t('config.peer_id_label')}
          aria-invalid={problem !== null}
          aria-describedby={message ? describe : undefined}
          spellcheck={false}
          value={entry.peer_id}
          onInput={(e) => onEdit({ peer_id: (e.target as HTMLInputElement).value })}
        />
        <button class={`remove${list === 'blacklist' ? ' always' : ''}`} aria-label={t('config.remove_row')} title={t('config.remove_row')} onClick={onRemove}>
          X
        </button>
      </div>
      {message && (
        <div id={describe} class={`field-problem${problem ? '' : ' warn'}`} data-testid="id-problem">
          {message}
        </div>
      )}
    </div>
  );
}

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
  // Two edits can come in before the view is drawn again: each starts from
  // the copy as last edited, so none is lost.
  const [work, setWork, latestWork] = useLatestState(() => workingCopy(s.config));
  const edit = (change: (w: Config) => Config): Config => {
    const next = change(latestWork());
    setWork(next);
    return next;
  };
  // A copy taken while the page was still waiting for the stored configuration
  // holds placeholders; replace it as soon as the real one arrives.
  const wasLoading = useRef(s.isNodeLoading);
  useEffect(() => {
    if (wasLoading.current && !s.isNodeLoading) edit(() => workingCopy(s.config));
    wasLoading.current = s.isNodeLoading;
  }, [s.isNodeLoading]);

  const canSave = app.canSave;
  // Rows whose id cannot be stored stay in the form (marked) but are never saved.
  const storable = (c: Config): Config => ({ ...c, friends: storableEntries(c.friends), blacklist: storableEntries(c.blacklist) });
  const invalidRows = [...work.friends, ...work.blacklist].some((f) => peerIdProblem(f.peer_id) !== null);
  const save = (change: (w: Config) => Config) => {
    void app.saveConfig(storable(edit(change)));
  };
  const editList = (list: ListName, index: number, change: Partial<Friend>) =>
    edit((w) => ({ ...w, [list]: w[list].map((f, i) => (i === index ? { ...f, ...change } : f)) }));
  const removeFrom = (list: ListName, index: number) => edit((w) => ({ ...w, [list]: w[list].filter((_, i) => i !== index) }));
  const addTo = (list: ListName, nickname: string) =>
    edit((w) => ({ ...w, [list]: [...w[list], { nickname, peer_id: '' }] }));
  const inBoth = idsInBothLists(work.friends, work.blacklist);
  const warningFor = (f: Friend): string | null => {
    if (peerIdProblem(f.peer_id) !== null) return null;
    const id = normalizePeerId(f.peer_id);
    if (id === s.config.local_peer_id) return t('config.id_own');
    return inBoth.has(id) ? t('config.id_in_both') : null;
  };
  const [killing, setKilling] = useState<{ pid: number; name: string } | null>(null);
  const saveBlocked = !canSave ? t('config.save_waits') : invalidRows ? t('config.save_blocked') : null;
  const explore = async (game: Game, field: 'ats_path' | 'ets2_path') => {
    const path = await app.pickDirectory(game);
    // Read the copy afresh: it may have been edited while the picker was open.
    if (path) save((w) => ({ ...w, [field]: path }));
  };

  const reachable = s.engineReachable;
  const port = reachable ? s.portStatus : null;
  const available = port?.is_available === true;
  const direct = available && port!.active_port === port!.port;
  // The port is held by another Kalvreth that started first: this one runs on its own port.
  const otherInstance = port !== null && port.owner_is_kalvreth === true && port.owner_pid !== null && port.owner_pid !== 0;

  return (
    <div class="settings">
      <section class="card">
        <div class="row">
          <span class="label">{t('config.language')}</span>
          <strong lang={work.language === 'en' ? 'en' : work.language === 'es' ? 'es' : 'pt'}>{languageName(work.language)}</strong>
          <span class="spacer" />
          <span class="row lang-buttons">
            {LANGUAGES.map((code) => (
              <button
                key={code}
                class={work.language === code ? 'active' : ''}
                disabled={!canSave}
                title={canSave ? undefined : t('config.save_waits')}
                onClick={() => save((w) => ({ ...w, language: code }))}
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
          {!s.isNodeLoading && <CopyIdButton label={t('config.copy_id')} />}
        </div>
      </section>

      <section class={`card ${!reachable ? 'grey-edge' : available ? 'green-tint' : 'amber-edge'}`} data-testid="port-panel">
        <div class="row wrap">
          <div>
            <span class="label">{t('config.network_diag')}</span>
            <div class="big-status" data-testid="port-status">
              {t('config.status')}:{' '}
              {!reachable ? (
                <span class="muted">{t('config.status_unknown')}</span>
              ) : !available ? (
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
        {reachable &&
          !available &&
          (port && port.owner_pid ? (
            <div class="box row wrap">
              <span>{t('config.port_blocked_by')}</span>
              <b class="mono">{`${port.owner_name ?? t('chat.unknown')} (PID: ${port.owner_pid})`}</b>
              <span class="spacer" />
              {/* Never offered for another Kalvreth: ending it would stop that instance's transfers. */}
              {!otherInstance && (
                <button class="btn red" onClick={() => setKilling({ pid: port.owner_pid!, name: port.owner_name ?? t('chat.unknown') })}>
                  {t('config.liberate_btn')}
                </button>
              )}
            </div>
          ) : (
            <div class="box">{t('config.port_blocked_desc')}</div>
          ))}
        {available && !direct && (
          <div class="box green" data-testid="multi-instance">
            {otherInstance && (
              <p data-testid="other-instance">
                {t('config.other_instance', { pid: port!.owner_pid!, port: port!.port, active: port!.active_port })}
              </p>
            )}
            {t('config.multi_instance', { port: port!.active_port })}
          </div>
        )}
        {killing && (
          <Dialog title={t('config.kill_confirm_title')} onClose={() => setKilling(null)} testId="kill-dialog">
            <p>{t('config.kill_confirm_desc', { name: killing.name, pid: killing.pid, port: P2P_PORT })}</p>
            <div class="buttons">
              <button
                class="btn red"
                onClick={() => {
                  const pid = killing.pid;
                  setKilling(null);
                  void app.killProcess(pid);
                }}
              >
                {t('config.kill_confirm_btn')}
              </button>
              <button class="btn ghost" data-autofocus onClick={() => setKilling(null)}>
                {t('common.cancel_btn')}
              </button>
            </div>
          </Dialog>
        )}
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
              <input class="path-field" readOnly aria-label={label} value={work[field]} data-testid={`path-${game}`} />
              <button
                class="btn dark"
                disabled={!canSave}
                title={canSave ? undefined : t('config.save_waits')}
                onClick={() => void explore(game, field)}
              >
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
            title={canSave ? undefined : t('config.save_waits')}
            onClick={() => save((w) => ({ ...w, friends_only: !w.friends_only }))}
          >
            {work.friends_only ? t('config.activated') : t('config.deactivated')}
          </button>
        </div>
      </section>

      <section class="card">
        <div class="row">
          <span class="label">{t('config.friends')}</span>
          <span class="spacer" />
          <button class="btn green" onClick={() => addTo('friends', t('config.add'))}>
            {t('config.add')}
          </button>
        </div>
        {work.friends.map((f, i) => (
          <EntryRow
            key={i}
            list="friends"
            index={i}
            entry={f}
            warning={warningFor(f)}
            onEdit={(change) => editList('friends', i, change)}
            onRemove={() => removeFrom('friends', i)}
          />
        ))}
      </section>

      <section class="card amber-edge">
        <div class="row">
          <span class="label blacklist-label">{t('config.blacklist')}</span>
          <span class="spacer" />
          <button class="btn amber" onClick={() => addTo('blacklist', t('config.block'))}>
            {t('config.block')}
          </button>
        </div>
        {work.blacklist.map((f, i) => (
          <EntryRow
            key={i}
            list="blacklist"
            index={i}
            entry={f}
            warning={warningFor(f)}
            onEdit={(change) => editList('blacklist', i, change)}
            onRemove={() => removeFrom('blacklist', i)}
          />
        ))}
      </section>

      <button
        class="save-btn"
        disabled={saveBlocked !== null}
        title={saveBlocked ?? undefined}
        aria-describedby="save-why"
        onClick={() => void app.saveConfig(storable(latestWork()))}
      >
        {t('config.save_btn')}
      </button>
      {saveBlocked && (
        <small class="why-not" id="save-why" data-testid="save-why">
          {saveBlocked}
        </small>
      )}
    </div>
  );
}
