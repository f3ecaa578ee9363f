// A memoised component wrapper without pulling in preact/compat: the wrapped
// component re-renders only when a prop changes by identity.
import { Component, h, type FunctionComponent } from 'preact';

export function shallowEqual(a: object, b: object): boolean {
  const ka = Object.keys(a);
  if (ka.length !== Object.keys(b).length) return false;
  return ka.every((k) => (a as Record<string, unknown>)[k] === (b as Record<string, unknown>)[k]);
}

export function memo<P extends object>(render: FunctionComponent<P>, equal: (a: P, b: P) => boolean = shallowEqual) {
  return class Memo extends Component<P> {
    shouldComponentUpdate(next: P) {
      return !equal(this.props as P, next);
    }
    render() {
      return h(render, this.props as P);
    }
  };
}
