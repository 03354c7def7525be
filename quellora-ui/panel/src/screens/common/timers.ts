// Timers that screens share: a save that waits for the last of a burst of
// moves (one timer per key, so keys never delay each other), and a button
// that asks for a second click within a few seconds.
import { signal } from '@preact/signals';

export class KeyedDebounce<K> {
  private readonly timers = new Map<K, ReturnType<typeof setTimeout>>();

  constructor(private readonly delayMs: number) {}

  /** Runs `fn` once `delayMs` has passed without another call for this key. */
  schedule(key: K, fn: () => void): void {
    this.cancel(key);
    this.timers.set(
      key,
      setTimeout(() => {
        this.timers.delete(key);
        fn();
      }, this.delayMs),
    );
  }

  cancel(key: K): void {
    const timer = this.timers.get(key);
    if (timer !== undefined) clearTimeout(timer);
    this.timers.delete(key);
  }

  dispose(): void {
    for (const timer of this.timers.values()) clearTimeout(timer);
    this.timers.clear();
  }
}

/** One pending confirmation at a time; it runs out after `windowMs`. */
export class Confirmation<K> {
  readonly pending = signal<K | null>(null);
  private timer: ReturnType<typeof setTimeout> | null = null;

  constructor(private readonly windowMs: number) {}

  /** True on the second press of the same key within the window; else (re)starts the window for `key`. */
  press(key: K): boolean {
    this.stopTimer();
    if (this.pending.value === key) {
      this.pending.value = null;
      return true;
    }
    this.pending.value = key;
    this.timer = setTimeout(() => {
      this.timer = null;
      this.pending.value = null;
    }, this.windowMs);
    return false;
  }

  dispose(): void {
    this.stopTimer();
  }

  private stopTimer(): void {
    if (this.timer !== null) clearTimeout(this.timer);
    this.timer = null;
  }
}
