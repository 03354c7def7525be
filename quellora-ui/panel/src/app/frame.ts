// The frame's own state: which node is selected, which view shows, whether
// the settings dialog is open, and whether the patchbay is worth offering.
import { computed, signal, type ReadonlySignal } from '@preact/signals';
import type { ConnectionSet } from '../conn/connection-set';
import type { NodeConnection } from '../conn/node-connection';

export type View = 'sources' | 'patchbay';

export class FrameState {
  readonly selectedKey = signal('local');
  readonly view = signal<View>('sources');
  readonly settingsOpen = signal(false);
  /** The node with the selected key, or the local one when that node has gone. */
  readonly selected: ReadonlySignal<NodeConnection>;
  readonly patchbayOffered: ReadonlySignal<boolean>;
  readonly patchbayShown: ReadonlySignal<boolean>;

  constructor(set: ConnectionSet) {
    this.selected = computed(
      () => set.nodes.value.find((n) => n.key === this.selectedKey.value) ?? set.local,
    );
    this.patchbayOffered = computed(() => {
      const counts = set.nodes.value
        .filter((n) => n.trusted.value)
        .map((n) => n.configs.value.length)
        .filter((c) => c > 0);
      return counts.length > 1 || counts.reduce((a, b) => a + b, 0) > 3;
    });
    this.patchbayShown = computed(() => this.view.value === 'patchbay' && this.patchbayOffered.value);
  }

  select(key: string): void {
    this.selectedKey.value = key;
  }

  /** From the patchbay: that node's sources. */
  open(key: string): void {
    this.selectedKey.value = key;
    this.view.value = 'sources';
  }
}
