// A minimal observable state holder: one immutable state object, replaced by
// partial updates, with synchronous change notification.

export type Listener = () => void;

export class Store<S extends object> {
  private state: S;
  private readonly listeners = new Set<Listener>();

  constructor(initial: S) {
    this.state = initial;
  }

  get(): S {
    return this.state;
  }

  /** Applies a partial update computed from the latest state; listeners run once per update. */
  update(patch: Partial<S> | ((s: S) => Partial<S> | null)): void {
    const change = typeof patch === 'function' ? patch(this.state) : patch;
    if (!change) return;
    this.state = { ...this.state, ...change };
    for (const listener of [...this.listeners]) listener();
  }

  subscribe(listener: Listener): () => void {
    this.listeners.add(listener);
    return () => void this.listeners.delete(listener);
  }
}

/** Recomputes a derived value only when one of its inputs changed (by identity). */
export function memoize<I extends readonly unknown[], R>(compute: (...inputs: I) => R): (...inputs: I) => R {
  let last: I | null = null;
  let value!: R;
  return (...inputs: I) => {
    if (!last || inputs.length !== last.length || inputs.some((x, i) => x !== last![i])) {
      value = compute(...inputs);
      last = inputs;
    }
    return value;
  };
}
