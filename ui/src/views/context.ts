// Gives views the controller and re-renders them when the page state changes.
import { createContext } from 'preact';
import { useContext, useEffect, useReducer } from 'preact/hooks';
import type { AppController, AppState } from '../state/app';

export const AppContext = createContext<AppController | null>(null);

export function useController(): AppController {
  const app = useContext(AppContext);
  if (!app) throw new Error('[UI] No controller in context');
  return app;
}

/** The current state; the calling component re-renders on every change. */
export function useAppState(): AppState {
  const app = useController();
  const [, bump] = useReducer((n: number, _: void) => n + 1, 0);
  const rendered = app.store.get();
  useEffect(() => {
    const unsubscribe = app.store.subscribe(() => bump());
    // A change between this render and the subscription would otherwise be missed.
    if (app.store.get() !== rendered) bump();
    return unsubscribe;
  }, [app]);
  return rendered;
}
