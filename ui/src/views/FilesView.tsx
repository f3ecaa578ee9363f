// The file list: game tabs, the first-run guide, the transfers panel, search,
// the merged table of local and friends' files, the action bar and the
// delete confirmation.
import { useEffect, useMemo, useRef, useState } from 'preact/hooks';
import { headerCheckState, ownerLabel, selectionActions, summarizeSelection } from '../logic/library';
import { peerIdProblem } from '../logic/peerId';
import { formatSize } from '../logic/size';
import { formatDuration, partialPercent, secondsLeft } from '../logic/transfers';
import type { AppState } from '../state/app';
import { GAMES, gameFolder, type LibraryEntry, type Notice, type Transfer } from '../types';
import { useController } from './context';
import { Dialog } from './Dialog';
import { useLatestState } from './latest';
import { memo } from './memo';

// File rows per group that the browser lays out or skips as one.
const ROW_GROUP = 50;

const GAME_KEYS = { ATS: 'games.ats', ETS2: 'games.ets2' } as const;

export function GameTabs({ s }: { s: AppState }) {
  const app = useController();
  return (
    <div class="tabs">
      {GAMES.map((game) => (
        <button
          key={game}
          class={s.activeGame === game ? 'active' : ''}
          aria-pressed={s.activeGame === game}
          onClick={() => app.setActiveGame(game)}
        >
          {app.t(GAME_KEYS[game])}
        </button>
      ))}
    </div>
  );
}

/** "Copied" beside a copy button for a moment after a successful copy. */
export function CopyIdButton({ label }: { label: string }) {
  const app = useController();
  const [copied, setCopied] = useState(false);
  useEffect(() => {
    if (!copied) return;
    const timer = setTimeout(() => setCopied(false), 2500);
    return () => clearTimeout(timer);
  }, [copied]);
  return (
    <span class="row copy">
      <button class="btn green" onClick={() => void app.copyPeerId().then((ok) => setCopied(ok))}>
        {label}
      </button>
      <span class="copied" role="status" aria-live="polite" data-testid="copied">
        {copied ? app.t('common.copied') : ''}
      </span>
    </span>
  );
}

/** First start, no friends yet: the id to hand out, where a friend's id goes, the game folders. */
function FirstRunGuide({ s }: { s: AppState }) {
  const app = useController();
  const t = app.t;
  const [nickname, setNickname, latestNickname] = useLatestState('');
  const [peerId, setPeerId, latestPeerId] = useLatestState('');
  const problem = peerIdProblem(peerId);
  const shownProblem = peerId === '' ? null : problem;
  const own = problem === null && peerId.trim().toLowerCase() === s.config.local_peer_id;
  const add = async () => {
    const id = latestPeerId();
    if (peerIdProblem(id) !== null || id.trim().toLowerCase() === s.config.local_peer_id) return;
    if (await app.addFriend(latestNickname(), id)) {
      setNickname('');
      setPeerId('');
    }
  };
  return (
    <section class="first-run card" aria-labelledby="first-run-title" data-testid="first-run">
      <h2 id="first-run-title" class="label">
        {t('guide.title')}
      </h2>
      <p>{t('guide.step_id')}</p>
      <div class="row wrap">
        <span class="peer-id" data-testid="guide-peer-id">
          {s.config.local_peer_id || t('common.loading')}
        </span>
        {!s.isNodeLoading && <CopyIdButton label={t('config.copy_id')} />}
      </div>
      <p>
        <label for="guide-friend-id">{t('guide.step_friend')}</label>
      </p>
      <div class="row wrap">
        <input
          class="nick"
          aria-label={t('guide.nickname')}
          placeholder={t('guide.nickname')}
          value={nickname}
          onInput={(e) => setNickname((e.target as HTMLInputElement).value)}
        />
        <input
          id="guide-friend-id"
          class={`pid${shownProblem || own ? ' invalid' : ''}`}
          placeholder={t('guide.friend_id')}
          spellcheck={false}
          value={peerId}
          aria-invalid={shownProblem !== null || own}
          aria-describedby="guide-id-problem"
          onInput={(e) => setPeerId((e.target as HTMLInputElement).value)}
          onKeyDown={(e) => {
            if (e.key === 'Enter') void add();
          }}
          data-testid="guide-friend-id"
        />
        <button
          class="btn green"
          disabled={problem !== null || own || !app.canSave}
          title={!app.canSave ? t('config.save_waits') : own ? t('config.id_own') : problem !== null ? t('config.id_invalid') : undefined}
          aria-describedby="guide-id-problem"
          onClick={() => void add()}
        >
          {t('guide.add_btn')}
        </button>
      </div>
      <div id="guide-id-problem" class="field-problem" role="status" data-testid="guide-id-problem">
        {own ? t('config.id_own') : shownProblem === 'invalid' ? t('config.id_invalid') : ''}
      </div>
      <p>{t('guide.step_folders')}</p>
      {GAMES.map((game) => {
        const folder = gameFolder(s.config, game);
        return (
          <div class="row wrap guide-folder" key={game}>
            <strong>{t(GAME_KEYS[game])}:</strong>
            <span class={`mono${folder ? '' : ' missing'}`}>{folder || t('guide.folder_missing')}</span>
            <button
              class="btn dark"
              disabled={!app.canSave}
              title={app.canSave ? undefined : t('config.save_waits')}
              onClick={() => void app.chooseGameFolder(game)}
            >
              {t('guide.choose')}
            </button>
          </div>
        );
      })}
      <p class="note">{t('guide.more_in_settings')}</p>
    </section>
  );
}

const STATE_KEYS: Record<Transfer['state'], string> = {
  queued: 'transfers.state_queued',
  running: 'transfers.state_running',
  verifying: 'transfers.state_verifying',
  done: 'transfers.state_done',
  failed: 'transfers.state_failed',
  cancelled: 'transfers.state_cancelled',
};

interface TransferRowProps {
  transfer: Transfer;
  retryBlocked: string | null;
  onRetry: (id: string) => void;
  language: string;
}

/** One download; memoised, so an event for one file redraws that row only. */
const TransferRow = memo(function TransferRow({ transfer: tr, retryBlocked, onRetry }: TransferRowProps) {
  const { t } = useController();
  const percent = tr.bytesTotal > 0 ? Math.min(100, (tr.bytesDone / tr.bytesTotal) * 100) : tr.state === 'done' ? 100 : 0;
  const left = tr.state === 'running' ? secondsLeft(tr) : null;
  const canRetry = tr.ours && (tr.state === 'failed' || tr.state === 'cancelled');
  return (
    <li class={`transfer ${tr.state}`} data-testid="transfer" data-state={tr.state} data-name={tr.name}>
      <div class="transfer-main">
        <span class="tname">{tr.name}</span>
        <span class={`tstate ${tr.state}`} data-testid="transfer-state">
          {t(STATE_KEYS[tr.state])}
        </span>
      </div>
      <div class="transfer-figures">
        <span data-testid="transfer-bytes">
          {t('transfers.of', { done: formatSize(tr.state === 'done' ? tr.bytesTotal : tr.bytesDone), total: formatSize(tr.bytesTotal) })}
        </span>
        {tr.state === 'running' && <span data-testid="transfer-speed">{`${formatSize(tr.speed)}/s`}</span>}
        {left !== null && <span>{t('transfers.left', { time: formatDuration(left) })}</span>}
        {tr.friends.length > 0 && <span class="tfriends">{t('transfers.from', { names: tr.friends.join(', ') })}</span>}
      </div>
      <div
        class="tbar"
        role="progressbar"
        aria-label={tr.name}
        aria-valuemin={0}
        aria-valuemax={100}
        aria-valuenow={Math.round(percent)}
      >
        <span style={{ width: `${percent}%` }} />
      </div>
      {(tr.error || tr.errorKey) && (
        <div class="terror" data-testid="transfer-error">
          {tr.errorKey ? t(tr.errorKey) : tr.error}
        </div>
      )}
      {canRetry && (
        <button
          class="btn ghost-light"
          disabled={retryBlocked !== null}
          title={retryBlocked ?? undefined}
          onClick={() => onRetry(tr.id)}
        >
          {t('transfers.retry')}
        </button>
      )}
    </li>
  );
});

function NoticeLine({ n }: { n: Notice }) {
  const { t } = useController();
  return (
    <li class={`notice ${n.kind}`}>
      <time>{n.time}</time> {t(n.key, n.vars)}
    </li>
  );
}

/** Every download of this run, and the notices that went by as toasts. */
function TransfersPanel({ s }: { s: AppState }) {
  const app = useController();
  const t = app.t;
  const retry = useMemo(() => (id: string) => void app.retryTransfer(id), [app]);
  if (s.transfers.length === 0 && s.notices.length === 0) return null;
  const blocked = s.batch || s.isSyncing ? t('files.why_batch_running') : !s.engineReachable ? t('files.why_engine_down') : null;
  const figures = app.batchFigures();
  const ended = s.transfers.some((tr) => tr.state === 'done' || tr.state === 'failed' || tr.state === 'cancelled');
  return (
    <section class="transfers card" aria-labelledby="transfers-title" data-testid="transfers">
      <div class="row wrap">
        <h2 id="transfers-title" class="label">
          {t('transfers.title')}
        </h2>
        {figures && (
          <span class="batch-line" data-testid="batch-line">
            {t('files.batch_progress', {
              done: figures.finished + figures.failed,
              count: figures.count,
              percent: Math.floor(figures.percent),
            })}
          </span>
        )}
        <span class="spacer" />
        {s.batch && (
          <button class="btn red" disabled={s.batch.cancelling} onClick={() => app.cancelBatch()}>
            {s.batch.cancelling ? t('files.cancelling') : t('files.cancel_sync')}
          </button>
        )}
        {ended && (
          <button class="btn ghost-light" onClick={() => app.clearFinishedTransfers()}>
            {t('transfers.clear')}
          </button>
        )}
      </div>
      {s.transfers.length === 0 ? (
        <p class="note">{t('transfers.empty')}</p>
      ) : (
        <ul class="transfer-list">
          {s.transfers.map((tr) => (
            <TransferRow key={tr.id} transfer={tr} retryBlocked={blocked} onRetry={retry} language={s.config.language} />
          ))}
        </ul>
      )}
      {s.notices.length > 0 && (
        <details class="notices">
          <summary>{`${t('transfers.notices')} (${s.notices.length})`}</summary>
          <ul>
            {s.notices
              .slice()
              .reverse()
              .map((n) => (
                <NoticeLine key={n.id} n={n} />
              ))}
          </ul>
        </details>
      )}
    </section>
  );
}

interface RowProps {
  entry: LibraryEntry;
  selected: boolean;
  progress: number | undefined;
  partial: number | null;
  onToggle: (name: string) => void;
  language: string;
}

const sameEntry = (a: LibraryEntry, b: LibraryEntry) =>
  a === b ||
  (a.name === b.name &&
    a.state === b.state &&
    a.size === b.size &&
    a.partial === b.partial &&
    a.owners.length === b.owners.length &&
    a.owners.every((o, i) => o === b.owners[i]));

/**
 * One table row; memoised so a progress update or a selection change redraws
 * only the rows it touches. Entries are compared by content: every merge makes
 * new entry objects, mostly equal to the old ones.
 */
const FileRow = memo(
  function FileRow({ entry, selected, progress, partial, onToggle }: RowProps) {
    const { t } = useController();
    const local = entry.state === 'local';
    const showProgress = progress !== undefined && progress < 100;
    return (
      <div class={`frow${selected ? ' selected' : ''}`} role="row">
        <span class="check" role="cell">
          <input
            type="checkbox"
            checked={selected}
            aria-label={t('files.select_file', { name: entry.name })}
            onChange={() => onToggle(entry.name)}
          />
        </span>
        <span class="fcell" role="cell">
          <span class={`marker ${entry.state}`} />
          <span class={`fname ${entry.state}`}>{entry.name}</span>
          {showProgress && (
            <>
              <span class="progress">{` >> ${Math.round(progress)}%`}</span>
              <span class="bar pulse">
                <span style={{ width: `${Math.max(0, progress)}%` }} />
              </span>
            </>
          )}
          {!showProgress && partial !== null && (
            <span class="partial" data-testid="partial">
              {` ${t('files.partial', { percent: Math.floor(partial) })}`}
            </span>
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
  (a, b) =>
    a.selected === b.selected &&
    a.progress === b.progress &&
    a.partial === b.partial &&
    a.onToggle === b.onToggle &&
    a.language === b.language &&
    sameEntry(a.entry, b.entry),
);

interface FileRowsProps {
  shown: LibraryEntry[];
  selectedFiles: string[];
  downloadProgress: Record<string, number>;
  onToggle: (name: string) => void;
  language: string;
}

/**
 * The table body; skipped as a whole when none of its inputs changed (the
 * transfers panel above it redraws several times a second while downloads
 * run, and a list of thousands of files need not follow).
 */
const FileRows = memo(function FileRows({ shown, selectedFiles, downloadProgress, onToggle, language }: FileRowsProps) {
  const selected = new Set(selectedFiles);
  const row = (e: LibraryEntry) => (
    <FileRow
      key={`${e.state}:${e.name}:${e.hash}:${e.size}`}
      entry={e}
      selected={selected.has(e.name)}
      progress={downloadProgress[e.name]}
      partial={e.partial ? partialPercent(e.partial, e.owners.length > 0 ? e.size : undefined) : null}
      onToggle={onToggle}
      language={language}
    />
  );
  // Rows go in groups that skip layout while off screen: the browser then
  // watches a few dozen groups rather than every row, which would cost a
  // long frame whenever anything on the page moves.
  const groups = [];
  for (let start = 0; start < shown.length; start += ROW_GROUP) {
    groups.push(
      <div role="rowgroup" class="fgroup" key={start}>
        {shown.slice(start, start + ROW_GROUP).map(row)}
      </div>,
    );
  }
  return <>{groups}</>;
});

function HeaderCheck({ shown, selected }: { shown: LibraryEntry[]; selected: string[] }) {
  const app = useController();
  const state = headerCheckState(shown, selected);
  const box = useRef<HTMLInputElement>(null);
  useEffect(() => {
    if (box.current) box.current.indeterminate = state === 'some';
  }, [state]);
  return (
    <input
      ref={box}
      type="checkbox"
      checked={state === 'all'}
      aria-label={app.t('files.select_all')}
      onChange={() => app.toggleAllShown()}
    />
  );
}

export function FilesView({ s }: { s: AppState }) {
  const app = useController();
  const t = app.t;
  const all = app.modFiles();
  const shown = app.shownFiles();
  // Stable across renders, so unchanged rows are skipped.
  const toggle = useMemo(() => (name: string) => app.toggleSelected(name), [app]);
  const firstRun = !s.isNodeLoading && s.config.friends.length === 0;
  return (
    <section class="files">
      {firstRun && <FirstRunGuide s={s} />}
      <TransfersPanel s={s} />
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
      <div class="ftable" role="table" aria-label={t('files.table_header')}>
        <div class="fhead" role="row">
          <span class="check" role="columnheader">
            <HeaderCheck shown={shown} selected={s.selectedFiles} />
          </span>
          <span role="columnheader">{t('files.table_header')}</span>
          <span class="size" role="columnheader">
            {t('files.size')}
          </span>
        </div>
        <FileRows
          shown={shown}
          selectedFiles={s.selectedFiles}
          downloadProgress={s.downloadProgress}
          onToggle={toggle}
          language={s.config.language}
        />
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

/** A disabled button's reason, shown beside it and told to assistive technology. */
function Why({ id, text }: { id: string; text: string | null }) {
  if (!text) return null;
  return (
    <small class="why-not" id={id} data-testid="why">
      {text}
    </small>
  );
}

export function ActionBar({ s }: { s: AppState }) {
  const app = useController();
  const t = app.t;
  const summary = summarizeSelection(app.modFiles(), s.selectedFiles);
  const blocked = app.syncBlockedReason();
  const count = s.selectedFiles.length;
  const figures = app.batchFigures();
  if (figures && s.batch) {
    return (
      <footer class="actionbar" data-testid="actionbar">
        <div class="selected-info">
          <strong data-testid="batch-summary">
            {t('files.batch_progress', { done: figures.finished + figures.failed, count: figures.count, percent: Math.floor(figures.percent) })}
          </strong>
          <small>
            {figures.current ?? ''}
            {figures.speed > 0 ? ` · ${formatSize(figures.speed)}/s` : ''}
            {` · ${formatSize(figures.bytesDone)} / ${formatSize(figures.bytesTotal)}`}
          </small>
        </div>
        <div class="bar-right">
          <button class="btn red" disabled={s.batch.cancelling} onClick={() => app.cancelBatch()}>
            {s.batch.cancelling ? t('files.cancelling') : t('files.cancel_sync')}
          </button>
        </div>
      </footer>
    );
  }
  if (count > 0) {
    const actions = selectionActions(summary);
    return (
      <footer class="actionbar" data-testid="actionbar">
        <div class="selected-info">
          <strong>{count === 1 ? t('files.selected_single') : t('files.selected_plural', { count })}</strong>
          <small data-testid="selection-size">
            {summary.selectedRemote > 0
              ? t('files.to_download', { count: summary.selectedRemote, size: formatSize(summary.selectedRemoteBytes) })
              : t('files.p2p_ready')}
          </small>
        </div>
        <div class="bar-right">
          <Why id="sync-why" text={actions.syncSelection || actions.verifyDelta ? blocked : null} />
          {actions.verifyDelta && (
            <button class="btn ghost" disabled={blocked !== null} aria-describedby="sync-why" onClick={() => void app.verifyDelta()}>
              {t('files.verify_delta')}
            </button>
          )}
          {actions.syncSelection && (
            <button
              class="btn green"
              disabled={blocked !== null}
              title={blocked ?? undefined}
              aria-describedby="sync-why"
              onClick={() => void app.syncSelection()}
            >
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
  const reachable = s.engineReachable;
  const available = reachable && s.portStatus?.is_available === true;
  const p2pLine = s.isSyncing
    ? 'files.downloading'
    : s.isRepairing
      ? 'files.repairing'
      : s.isP2PSyncing
        ? 'files.p2p_searching'
        : 'files.p2p_standby';
  const p2pActive = s.isSyncing || s.isRepairing || s.isP2PSyncing;
  const indicatorTitle = !reachable ? t('common.unknown') : available ? t('files.direct_connection') : t('files.relays_active');
  return (
    <footer class="actionbar" data-testid="actionbar">
      <span class={`indicator ${!reachable ? 'unknown' : available ? 'ok' : 'warn'}`} title={indicatorTitle} role="img" aria-label={indicatorTitle} />
      <div class="lines">
        {reachable ? (
          <>
            <span>
              <i class={`dot ${s.isLoading ? 'amber blink' : 'green'}`} />
              {s.isLoading ? t('files.local_scanning') : t('files.local_ready')}
            </span>
            <span>
              <i class={`dot ${p2pActive ? 'green blink' : 'idle'}`} />
              {t(p2pLine)}
            </span>
          </>
        ) : (
          <span data-testid="actionbar-unknown">
            <i class="dot idle" />
            {t('common.status_engine_down')}
          </span>
        )}
      </div>
      <button
        class="btn ghost"
        disabled={blocked !== null}
        title={blocked ?? undefined}
        aria-describedby="restart-why"
        onClick={() => app.restartSystem()}
      >
        {t('files.restart_system')}
      </button>
      <Why id="restart-why" text={blocked} />
      <div class="bar-right">
        {summary.remoteTotal > 0 && (
          <>
            <small class="to-download">{formatSize(summary.remoteBytes)}</small>
            <button
              class="btn amber"
              disabled={blocked !== null}
              title={blocked ?? undefined}
              aria-describedby="restart-why"
              onClick={() => void app.syncAll()}
            >
              {t('files.sync_all', { count: summary.remoteTotal })}
            </button>
          </>
        )}
      </div>
    </footer>
  );
}

export function DeleteDialog({ s }: { s: AppState }) {
  const app = useController();
  const t = app.t;
  const names = app
    .modFiles()
    .filter((e) => e.state === 'local' && s.selectedFiles.includes(e.name))
    .map((e) => e.name);
  return (
    <Dialog title={t('common.confirm_delete_title')} onClose={() => app.cancelDelete()} testId="delete-dialog">
      <p>{t('common.confirm_delete_desc', { count: names.length })}</p>
      <p class="label">{t('common.confirm_delete_files')}</p>
      <ul class="delete-list" data-testid="delete-list">
        {names.map((name) => (
          <li key={name}>{name}</li>
        ))}
      </ul>
      <div class="buttons">
        <button class="btn amber" onClick={() => void app.confirmDelete()}>
          {t('common.confirm_delete_btn')}
        </button>
        <button class="btn ghost" data-autofocus onClick={() => app.cancelDelete()}>
          {t('common.cancel_btn')}
        </button>
      </div>
    </Dialog>
  );
}
