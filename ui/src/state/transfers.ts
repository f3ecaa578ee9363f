// The transfers of this run as the panel shows them: kept in a map that
// progress events update as they come, and handed to the page state at most
// every PUBLISH_MS (at once when a transfer changes its state), so that many
// downloads reporting at once redraw only the rows that changed, a few times
// a second.
import { SpeedMeter } from '../logic/transfers';
import type { Transfer } from '../types';

export const PUBLISH_MS = 150;

interface Timers {
  now(): number;
  setTimeout(fn: () => void, ms: number): ReturnType<typeof setTimeout>;
  clearTimeout(id: ReturnType<typeof setTimeout>): void;
}

export class TransferBook {
  private readonly byId = new Map<string, Transfer>();
  private readonly order: string[] = [];
  private readonly meters = new Map<string, SpeedMeter>();
  private timer: ReturnType<typeof setTimeout> | null = null;

  constructor(
    private readonly timers: Timers,
    private readonly publish: (transfers: Transfer[]) => void,
  ) {}

  get(id: string): Transfer | undefined {
    return this.byId.get(id);
  }

  list(): Transfer[] {
    return this.order.map((id) => this.byId.get(id)!);
  }

  /** Adds a transfer (or replaces one of the same id, keeping its place) and shows it at once. */
  put(transfer: Transfer): void {
    if (!this.byId.has(transfer.id)) this.order.push(transfer.id);
    this.byId.set(transfer.id, transfer);
    this.meters.delete(transfer.id);
    this.flush();
  }

  /** Changes a transfer; a change of state is shown at once, anything else with the next publication. */
  change(id: string, patch: Partial<Transfer>): Transfer | undefined {
    const old = this.byId.get(id);
    if (!old) return undefined;
    const next = { ...old, ...patch };
    if (next.state !== 'running') next.speed = 0;
    this.byId.set(id, next);
    if (patch.state !== undefined && patch.state !== old.state) this.flush();
    else this.schedule();
    return next;
  }

  /** Bytes done of a running transfer: moves its speed figure. */
  progress(id: string, bytesDone: number, bytesTotal: number): void {
    const old = this.byId.get(id);
    if (!old) return;
    let meter = this.meters.get(id);
    if (!meter) this.meters.set(id, (meter = new SpeedMeter()));
    const now = this.timers.now();
    meter.add(now, bytesDone);
    this.byId.set(id, {
      ...old,
      bytesDone: Math.max(old.bytesDone, bytesDone),
      bytesTotal: bytesTotal > 0 ? bytesTotal : old.bytesTotal,
      speed: old.state === 'running' ? meter.speed(now) : 0,
    });
    this.schedule();
  }

  /** Lets the speed of quiet downloads fall; called now and then while something runs. */
  refreshSpeeds(): void {
    const now = this.timers.now();
    let changed = false;
    for (const [id, meter] of this.meters) {
      const t = this.byId.get(id);
      if (!t || t.state !== 'running') continue;
      const speed = meter.speed(now);
      if (speed !== t.speed) {
        this.byId.set(id, { ...t, speed });
        changed = true;
      }
    }
    if (changed) this.schedule();
  }

  /** Forgets the transfers that ended; running and queued ones stay. */
  removeWhere(ended: (t: Transfer) => boolean): void {
    for (let i = this.order.length - 1; i >= 0; i--) {
      const id = this.order[i];
      if (!ended(this.byId.get(id)!)) continue;
      this.order.splice(i, 1);
      this.byId.delete(id);
      this.meters.delete(id);
    }
    this.flush();
  }

  private schedule(): void {
    if (this.timer !== null) return;
    this.timer = this.timers.setTimeout(() => {
      this.timer = null;
      this.publish(this.list());
    }, PUBLISH_MS);
  }

  flush(): void {
    if (this.timer !== null) {
      this.timers.clearTimeout(this.timer);
      this.timer = null;
    }
    this.publish(this.list());
  }

  dispose(): void {
    if (this.timer !== null) this.timers.clearTimeout(this.timer);
    this.timer = null;
  }
}
