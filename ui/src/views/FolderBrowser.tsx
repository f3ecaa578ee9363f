// The folder browser shown in a web browser, which has no native picker that
// yields a path: a path field with completion and the list of sub-folders,
// fed by the engine's list_directories command.
import { useEffect, useRef, useState } from 'preact/hooks';
import { errorText, type FolderBrowserPresenter, type FolderListing } from '../bridge';
import { completeTyped, matchFolders, splitTyped, withTrailingSeparator } from '../logic/paths';
import { useController } from './context';
import { Dialog } from './Dialog';
import { useLatestState } from './latest';

interface Request {
  title: string;
  list: (path: string) => Promise<FolderListing>;
  start: FolderListing;
  resolve: (path: string | null) => void;
}

let show: ((request: Request) => void) | null = null;

/**
 * Opens the browser at `start`, or at the user's home folder when that cannot
 * be listed (say it was removed). Rejects, without showing anything, when not
 * even the home folder can be listed.
 */
export const presentFolderBrowser: FolderBrowserPresenter = async (title, list, start) => {
  if (!show) throw '[UI] The folder browser is not available';
  let first: FolderListing | null = null;
  if (start) first = await list(start).catch(() => null);
  first ??= await list('');
  return new Promise((resolve) => show!({ title, list, start: first!, resolve }));
};

export function FolderBrowserHost() {
  const [request, setRequest] = useState<Request | null>(null);
  useEffect(() => {
    show = setRequest;
    return () => {
      show = null;
    };
  }, []);
  if (!request) return null;
  const finish = (path: string | null) => {
    setRequest(null);
    request.resolve(path);
  };
  return <FolderBrowser request={request} finish={finish} />;
}

function FolderBrowser({ request, finish }: { request: Request; finish: (path: string | null) => void }) {
  const { t } = useController();
  const [listing, setListing] = useState<FolderListing>(request.start);
  const [text, setText, latestText] = useLatestState(withTrailingSeparator(request.start.path));
  const [error, setError] = useState('');
  const asked = useRef(0);
  const input = useRef<HTMLInputElement>(null);

  /** Lists a folder; answers to earlier requests that arrive late are dropped. */
  const load = async (path: string): Promise<FolderListing | null> => {
    const ticket = ++asked.current;
    try {
      const result = await request.list(path);
      if (ticket !== asked.current) return null;
      setListing(result);
      setError('');
      return result;
    } catch (e) {
      if (ticket === asked.current) setError(errorText(e));
      return null;
    }
  };

  const open = async (path: string) => {
    const result = await load(path);
    if (result) setText(withTrailingSeparator(result.path));
  };

  // While typing, list the folder the text points into, so its sub-folders can be offered.
  const { dir, prefix } = splitTyped(text);
  useEffect(() => {
    if (dir === '' || withTrailingSeparator(listing.path) === dir) return;
    const timer = setTimeout(() => void load(dir), 150);
    return () => clearTimeout(timer);
  }, [dir]);
  const showsTypedFolder = dir !== '' && withTrailingSeparator(listing.path) === dir;
  const folders = showsTypedFolder ? matchFolders(listing.folders, prefix) : listing.folders;

  const choose = async () => {
    // The typed path is checked (and normalised) by the engine before it is used.
    const result = await load(latestText());
    if (result) finish(result.path);
  };

  const onKey = (e: KeyboardEvent) => {
    if (e.key === 'Enter') {
      e.preventDefault();
      void open(latestText());
    } else if (e.key === 'Tab' && showsTypedFolder) {
      const completed = completeTyped(latestText(), listing.folders);
      e.preventDefault();
      if (completed !== null) setText(completed);
    }
  };

  return (
    <Dialog title={request.title} onClose={() => finish(null)} boxClass="picker" testId="folder-browser">
        <div class="path-row">
          <button class="btn dark" disabled={!listing.parent} onClick={() => listing.parent && void open(listing.parent)}>
            {t('common.picker_up')}
          </button>
          <input
            ref={input}
            data-autofocus
            aria-label={request.title}
            type="text"
            spellcheck={false}
            value={text}
            onInput={(e) => setText((e.target as HTMLInputElement).value)}
            onKeyDown={onKey}
          />
        </div>
        {error && <div class="error">{error}</div>}
        <ul>
          {folders.length === 0 ? (
            <li class="centered">{t('common.picker_empty')}</li>
          ) : (
            folders.map((name) => (
              <li key={name}>
                <button onClick={() => void open(withTrailingSeparator(listing.path) + name)}>{name}</button>
              </li>
            ))
          )}
        </ul>
        <footer>
          <button class="btn green" onClick={() => void choose()}>
            {t('common.picker_choose')}
          </button>
          <button class="btn ghost" style={{ color: '#333', borderColor: '#ccc' }} onClick={() => finish(null)}>
            {t('common.cancel_btn')}
          </button>
        </footer>
    </Dialog>
  );
}
