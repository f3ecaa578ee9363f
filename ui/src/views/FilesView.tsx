// The file list: game tabs, search, the merged table of local and friends'
// files, the action bar and the delete confirmation.
import { useEffect, useMemo, useRef } from 'preact/hooks';
import { headerCheckState, ownerLabel, selectionActions, summarizeSelection } from '../logic/library';
import { formatSize } from '../logic/size';
import type { AppState } from '../state/app';
import { GAMES, type LibraryEntry } from '../types';
import { useController } from './context';
import { memo } from './memo';

const GAME_KEYS = { ATS: 'games.ats', ETS2: 'games.ets2' } as const;

export function GameTabs({ s }: { s: AppState }) {
  const app = useController();
  return (
    <div class="tabs">
      {GAMES.map((game) => (
        <button key={game} class={s.activeGame === game ? 'active' : ''} onClick={() => app.setActiveGame(game)}>
          {app.t(GAME_KEYS[game])}
        </button>
      ))}
    </div>
  );
}

interface RowProps {
  entry: LibraryEntry;
  selected: boolean;
  progress: number | undefined;
  onToggle: (name: string) => void;
}

const sameEntry = (a: LibraryEntry, b: LibraryEntry) =>
  a === b ||
  (a.name === b.name &&
    a.state === b.state &&
    a.size === b.size &&
    a.owners.length === b.owners.length &&
    a.owners.every((o, i) => o === b.owners[i]));

/**
 * One table row; memoised so a progress update or a selection change redraws
 * only the rows it touches. Entries are compared by content: every merge makes
 * new entry objects, mostly equal to the old ones.
 */
const FileRow = memo(function FileRow({ entry, selected, progress, onToggle }: RowProps) {
  const local = entry.state === 'local';
  const showProgress = progress !== undefined && progress < 100;
  return (
    <div class={`frow${selected ? ' selected' : ''}`} role="row">
      <span class="check" role="cell">
        <input type="checkbox" checked={selected} onChange={() => onToggle(entry.name)} />
      </span>
      <span class="fcell" role="cell">
        <span class={`marker ${entry.state}`} />
        <span class={`fname ${entry.state}`}>{entry.name}</span>
        {showProgress && (
          <>
            <span class="progress pulse">{` >> ${Math.round(progress)}%`}</span>
            <span class="bar">
              <span style={{ width: `${Math.max(0, progress)}%` }} />
            </span>
          </>
        )}
        <div class="owners">
          {local && <span class="local">@LOCAL</span>}
          {entry.owners.map((tag) => (
            <span key={tag} class="remote">
              @{ownerLabel(tag)}
            </span>
          ))}
        </div>
      </span>
      <span class="size" role="cell">
        {formatSize(entry.size)}
      </span>
    </div>
  );
},
(a, b) => a.selected === b.selected && a.progress === b.progress && a.onToggle === b.onToggle && sameEntry(a.entry, b.entry));

function HeaderCheck({ shown, selected }: { shown: LibraryEntry[]; selected: string[] }) {
  const app = useController();
  const state = headerCheckState(shown, selected);
  const box = useRef<HTMLInputElement>(null);
  useEffect(() => {
    if (box.current) box.current.indeterminate = state === 'some';
  }, [state]);
  return <input ref={box} type="checkbox" checked={state === 'all'} onChange={() => app.toggleAllShown()} />;
}

export function FilesView({ s }: { s: AppState }) {
  const app = useController();
  const t = app.t;
  const all = app.modFiles();
  const shown = app.shownFiles();
  const selected = new Set(s.selectedFiles);
  // Stable across renders, so unchanged rows are skipped.
  const toggle = useMemo(() => (name: string) => app.toggleSelected(name), [app]);
  return (
    <section class="files">
      <div class="files-head">
        <div>
          <h2>
            {t(GAME_KEYS[s.activeGame])} / <span>{t('nav.main')}</span>
          </h2>
          <label class="search">
            <span class="label">{t('common.search_label')}</span>
            <input
              type="text"
              value={s.search}
              placeholder={t('common.search_placeholder')}
              onInput={(e) => app.setSearch((e.target as HTMLInputElement).value)}
            />
          </label>
        </div>
        <div class="count">
          {s.selectedFiles.length > 0 ? `${s.selectedFiles.length} / ` : ''}
          {all.length} MODS
        </div>
      </div>
      <div class="ftable" role="table">
        <div class="fhead" role="row">
          <span class="check" role="columnheader">
            <HeaderCheck shown={shown} selected={s.selectedFiles} />
          </span>
          <span role="columnheader">{t('files.table_header')}</span>
          <span class="size" role="columnheader">
            {t('files.size')}
          </span>
        </div>
        <div role="rowgroup">
          {shown.map((e) => (
            <FileRow
              key={`${e.state}:${e.name}:${e.hash}:${e.size}`}
              entry={e}
              selected={selected.has(e.name)}
              progress={s.downloadProgress[e.name]}
              onToggle={toggle}
            />
          ))}
        </div>
      </div>
      <div class="legend">
        <span>
          <span class="marker local" />
          {t('files.legend_local')}
        </span>
        <span>
          <span class="marker remote" />
          {t('files.legend_p2p')}
        </span>
      </div>
    </section>
  );
}

export function ActionBar({ s }: { s: AppState }) {
  const app = useController();
  const t = app.t;
  const summary = summarizeSelection(app.modFiles(), s.selectedFiles);
  const busy = app.isBusy;
  const count = s.selectedFiles.length;
  if (count > 0) {
    const actions = selectionActions(summary);
    return (
      <footer class="actionbar">
        <div class="selected-info">
          <strong>{count === 1 ? t('files.selected_single') : t('files.selected_plural', { count })}</strong>
          <small>{t('files.p2p_ready')}</small>
        </div>
        <div class="bar-right">
          {actions.verifyDelta && (
            <button class="btn ghost" onClick={() => void app.verifyDelta()}>
              {t('files.verify_delta')}
            </button>
          )}
          {actions.syncSelection && (
            <button class="btn green" onClick={() => void app.syncSelection()}>
              {t('files.sync_selection')}
            </button>
          )}
          {actions.deleteLocal && (
            <button class="btn red" onClick={() => app.openDeleteDialog()}>
              {t('files.delete_local')}
            </button>
          )}
          <span class="divider" />
          <button class="btn ghost" onClick={() => app.clearSelection()}>
            {t('files.discard')}
          </button>
        </div>
      </footer>
    );
  }
  const available = s.portStatus?.is_available === true;
  const p2pLine = s.isSyncing
    ? 'files.downloading'
    : s.isRepairing
      ? 'files.repairing'
      : s.isP2PSyncing
        ? 'files.p2p_searching'
        : 'files.p2p_standby';
  const p2pActive = s.isSyncing || s.isRepairing || s.isP2PSyncing;
  return (
    <footer class="actionbar">
      <span
        class={`indicator ${available ? 'ok' : 'warn'}`}
        title={available ? 'Direct Connection' : 'Relays Active'}
      />
      <div class="lines">
        <span>
          <i class={`dot ${s.isLoading ? 'amber blink' : 'green'}`} />
          {s.isLoading ? t('files.local_scanning') : t('files.local_ready')}
        </span>
        <span>
          <i class={`dot ${p2pActive ? 'green blink' : 'idle'}`} />
          {t(p2pLine)}
        </span>
      </div>
      <button class="btn ghost" disabled={busy} onClick={() => app.restartSystem()}>
        {t('files.restart_system')}
      </button>
      <div class="bar-right">
        {summary.remoteTotal > 0 && (
          <button class="btn amber" disabled={busy} onClick={() => void app.syncAll()}>
            {t('files.sync_all', { count: summary.remoteTotal })}
          </button>
        )}
      </div>
    </footer>
  );
}

export function DeleteDialog({ s }: { s: AppState }) {
  const app = useController();
  const t = app.t;
  const { selectedLocal } = summarizeSelection(app.modFiles(), s.selectedFiles);
  return (
    <div class="overlay" role="dialog" aria-modal="true">
      <div class="dialog">
        <h3>{t('common.confirm_delete_title')}</h3>
        <p>{t('common.confirm_delete_desc', { count: selectedLocal })}</p>
        <div class="buttons">
          <button class="btn amber" onClick={() => void app.confirmDelete()}>
            {t('common.confirm_delete_btn')}
          </button>
          <button class="btn ghost" onClick={() => app.cancelDelete()}>
            {t('common.cancel_btn')}
          </button>
        </div>
      </div>
    </div>
  );
}
