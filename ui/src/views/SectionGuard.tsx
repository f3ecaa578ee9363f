// Keeps a failing view from taking the whole page down: shows a box with a
// retry button instead of the view.
import { Component, type ComponentChildren } from 'preact';

interface Props {
  children: ComponentChildren;
  /** The box's texts, in the page's language. */
  title: string;
  retry: string;
}

export class SectionGuard extends Component<Props, { failed: boolean }> {
  state = { failed: false };

  static getDerivedStateFromError() {
    return { failed: true };
  }

  componentDidCatch(error: unknown) {
    console.error('[UI] Uncaught error:', error);
  }

  render() {
    if (!this.state.failed) return this.props.children;
    return (
      <div class="guard" role="alert">
        <div class="square" />
        <h2>{this.props.title}</h2>
        <button onClick={() => this.setState({ failed: false })}>{this.props.retry}</button>
      </div>
    );
  }
}
