// Lets through at most one download-progress update per interval across all
// files, so a fast download does not redraw the file table for every block.

export class ProgressThrottle {
  private lastApplied = Number.NEGATIVE_INFINITY;

  constructor(private readonly intervalMs = 100) {}

  /** Whether an event with this progress, arriving at `nowMs`, is applied. A finished file always is. */
  accept(progress: number, nowMs: number): boolean {
    if (progress >= 100 || nowMs - this.lastApplied > this.intervalMs) {
      this.lastApplied = nowMs;
      return true;
    }
    return false;
  }
}
