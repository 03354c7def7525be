// What every screen may reach besides its props: the connections, the shell
// bridge and the frame.
import { createContext } from 'preact';
import { useContext } from 'preact/hooks';
import type { ConnectionSet } from '../conn/connection-set';
import type { HostBridge } from '../host/bridge';
import type { FrameState } from './frame';

export interface Panel {
  set: ConnectionSet;
  bridge: HostBridge;
  frame: FrameState;
}

export const PanelContext = createContext<Panel | null>(null);

export function usePanel(): Panel {
  const panel = useContext(PanelContext);
  if (!panel) throw new Error('usePanel outside the panel');
  return panel;
}
