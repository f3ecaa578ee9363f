// State that event handlers read as last set, not as last drawn. The page
// draws at most once a frame, so a key pressed or a button clicked right after
// an edit would otherwise act on the value of the previous drawing (a chat
// line without its last letters, a friend row without its new name).
import { useRef, useState } from 'preact/hooks';

export function useLatestState<T>(initial: T | (() => T)): [T, (next: T) => void, () => T] {
  const [value, setValue] = useState(initial);
  const latest = useRef(value);
  const set = useRef((next: T) => {
    latest.current = next;
    setValue(next);
  }).current;
  const current = useRef(() => latest.current).current;
  return [value, set, current];
}
