// Figures of the transfers panel: speed over a sliding window, time left,
// the batch's overall progress, how much of a part file is there.
import type { PartialFile, Transfer } from '../types';

/** How far back the speed looks. */
export const SPEED_WINDOW_MS = 5000;

/** Bytes per second over the last SPEED_WINDOW_MS, from (time, bytes done) samples. */
export class SpeedMeter {
  private samples: Array<[number, number]> = [];

  add(nowMs: number, bytes: number): void {
    this.samples.push([nowMs, bytes]);
    // Keep one sample older than the window, so the whole window is measured.
    while (this.samples.length > 2 && this.samples[1][0] <= nowMs - SPEED_WINDOW_MS) this.samples.shift();
  }

  speed(nowMs: number): number {
    if (this.samples.length < 2) return 0;
    const [t0, b0] = this.samples[0];
    const [t1, b1] = this.samples[this.samples.length - 1];
    // A download that has gone quiet slows down in the figure too.
    const span = Math.max(nowMs, t1) - t0;
    return span > 0 ? Math.max(0, ((b1 - b0) * 1000) / span) : 0;
  }
}

/** Seconds left at the current speed, or null when it cannot be told. */
export function secondsLeft(t: Pick<Transfer, 'bytesDone' | 'bytesTotal' | 'speed'>): number | null {
  if (t.speed <= 0 || t.bytesTotal <= 0) return null;
  return Math.max(0, Math.ceil((t.bytesTotal - t.bytesDone) / t.speed));
}

/** "1:05:09", "4:05", "0:09". */
export function formatDuration(seconds: number): string {
  const s = Math.floor(seconds % 60);
  const m = Math.floor(seconds / 60) % 60;
  const h = Math.floor(seconds / 3600);
  const two = (n: number) => String(n).padStart(2, '0');
  return h > 0 ? `${h}:${two(m)}:${two(s)}` : `${m}:${two(s)}`;
}

export const isActive = (t: Transfer): boolean => t.state === 'queued' || t.state === 'running' || t.state === 'verifying';

export interface BatchFigures {
  count: number;
  finished: number;
  failed: number;
  bytesDone: number;
  bytesTotal: number;
  percent: number;
}

/** The overall progress of a batch's transfers. */
export function batchFigures(transfers: readonly Transfer[]): BatchFigures {
  let bytesDone = 0;
  let bytesTotal = 0;
  let finished = 0;
  let failed = 0;
  for (const t of transfers) {
    bytesTotal += t.bytesTotal;
    bytesDone += t.state === 'done' ? t.bytesTotal : Math.min(t.bytesDone, t.bytesTotal);
    if (t.state === 'done') finished++;
    if (t.state === 'failed' || t.state === 'cancelled') failed++;
  }
  const percent = bytesTotal > 0 ? (bytesDone / bytesTotal) * 100 : transfers.length > 0 ? (finished / transfers.length) * 100 : 0;
  return { count: transfers.length, finished, failed, bytesDone, bytesTotal, percent };
}

/**
 * How much of an unfinished file is there, in percent: the blocks counted
 * good by a download or repair when known; else the part file's space on
 * disk against the complete file's size (a friend's, when one offers it).
 */
export function partialPercent(part: PartialFile, fullSize?: number): number {
  if (part.good_blocks !== null && part.total_blocks !== null) {
    return part.total_blocks > 0 ? (part.good_blocks / part.total_blocks) * 100 : 100;
  }
  const whole = fullSize && fullSize > 0 ? fullSize : part.size;
  if (whole <= 0) return 0;
  const present = part.bytes_present ?? 0;
  return Math.min(100, (present / whole) * 100);
}
