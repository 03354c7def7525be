// @vitest-environment happy-dom
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { SourceList } from '../src/screens/source-list/SourceList';
import type { FakeSocket } from './fake-net';
import { button, click, key, mount, step, type, unmountAll } from './dom';
import { localCore, requests, trustedRemote, type Nodes } from './nodes';
import { configsEvent, source, status } from './records';

let nodes: Nodes;
let gpc: FakeSocket;
let root: HTMLElement;

const outputs = {
  type: 'outputs',
  audio_devices: [
    { name: 'MacBook Speakers', is_virtual: false, default: true },
    { name: 'Quellora Game', is_virtual: true, default: false },
  ],
  video_kinds: [
    { kind: 'window', label: 'Window', available: true },
    { kind: 'virtual_monitor', label: 'Virtual monitor', available: false },
  ],
  can_create_virtual: true,
  virtual_driver_installed: true,
};
const inventory = {
  type: 'sources',
  windows: [
    { id: 1, title: 'News', process: 'chrome.exe', pid: 10 },
    { id: 2, title: 'Clip', process: 'vlc.exe', pid: 11 },
  ],
  audio_apps: [{ pid: 11, process: 'vlc.exe', active: true }],
  audio_devices: [],
  foreground: null,
};

beforeEach(() => {
  nodes = localCore();
  gpc = trustedRemote(nodes, 'gpc', { name: 'Gaming PC', os: 'windows' }).socket;
  root = mount(<SourceList local={nodes.set.local} destination={nodes.set.local} nodes={nodes.set.nodes.value} />);
});
afterEach(() => {
  unmountAll();
  nodes.set.dispose();
});

const dialog = () => root.querySelector('[data-dialog="source"]');
const foot = () => dialog()?.querySelector('.problem')?.textContent;
const select = (el: Element | null | undefined, value: string) =>
  step(() => {
    const field = el as HTMLSelectElement;
    field.value = value;
    field.dispatchEvent(new Event('change', { bubbles: true }));
  });

describe('source dialog', () => {
  it('adds an app source step by step, asking both computers for what they have', () => {
    click(button(root, 'Add source'));
    expect(dialog()?.querySelector('h2')?.textContent).toBe('Add source to Studio');
    expect(foot()).toBe('Pick a source type.');
    expect(requests(nodes.core)).toEqual([{ type: 'list_outputs' }]);
    click(dialog()?.querySelector('.type'));
    expect(requests(gpc)).toEqual([{ type: 'list_sources' }]);
    step(() => {
      nodes.core.push(outputs);
      gpc.push(inventory);
    });
    expect(foot()).toBe('Pick the app\'s window.');
    // The Mac cannot send a picture: it is named, and Gaming PC is the sender.
    expect(dialog()?.textContent).toContain('Studio cannot send a window picture yet.');
    const [fromPc, windowList, device] = [...dialog()!.querySelectorAll('select')];
    expect([...fromPc!.options].map((o) => o.textContent)).toEqual(['Gaming PC']);
    select(windowList, '1');
    expect(dialog()?.textContent).toContain('· sound from vlc.exe detected');
    expect((device as HTMLSelectElement).selectedOptions[0]?.textContent).toBe('Quellora Game');
    expect(foot()).toBe('');
    type(dialog()?.querySelector('.source-name'), '  Clip (work) ');
    click(button(dialog()!, '120'));
    click(button(dialog()!, 'Add'));
    expect(dialog()).toBeNull();
    expect(requests(nodes.core).at(-1)).toEqual({
      type: 'save_source',
      source: {
        id: '',
        name: 'Clip (work)',
        enabled: true,
        from: 'gpc',
        kind: { type: 'app', process: 'vlc.exe', title: 'Clip', include_audio: true },
        video_out: { kind: 'window' },
        audio_out: { kind: 'device', name: 'Quellora Game' },
        bitrate_mbps: 80,
        fps: 120,
        sync_offset_ms: 0,
      },
    });
  });

  it('forgets the window of the old sender when another one is chosen', () => {
    step(() => nodes.core.push(outputs));
    click(button(root, 'Add source'));
    click(button(dialog()!, 'AudioSound only: from an app, an output device or an input device'));
    step(() => gpc.push(inventory));
    const [fromPc, sound] = [...dialog()!.querySelectorAll('select')];
    select(sound, 'vlc.exe');
    expect(foot()).toBe('');
    select(fromPc, 'studio');
    expect(([...dialog()!.querySelectorAll('select')][1] as HTMLSelectElement).value).toBe('');
    expect(foot()).toBe('Pick where the audio comes from.');
    expect(button(dialog()!, 'Add')?.disabled).toBe(true);
  });

  it('shows a virtual device named "" as a name and settles on it', () => {
    step(() => nodes.core.push({ ...outputs, audio_devices: [{ name: '', is_virtual: true, default: false }] }));
    click(button(root, 'Add source'));
    click(button(dialog()!, 'GameWhichever fullscreen game is in front'));
    const device = [...dialog()!.querySelectorAll('select')].at(-1) as HTMLSelectElement;
    expect(device.selectedOptions[0]?.textContent).toBe('""');
    expect(foot()).toBe('');
  });

  it('shows the device an edited source plays on though it is no virtual device', () => {
    const edited = source('s2', { kind: { type: 'game', include_audio: true }, audio_out: { kind: 'device', name: 'MacBook Speakers' } });
    step(() => nodes.core.push(configsEvent([edited], [status('s2')])).push(outputs));
    click(button(root, 'Edit'));
    const device = [...dialog()!.querySelectorAll('select')].at(-1) as HTMLSelectElement;
    expect(device.selectedOptions[0]?.textContent).toBe('MacBook Speakers');
    click(button(dialog()!, 'Save'));
    expect(requests(nodes.core).at(-1)).toEqual({ type: 'save_source', source: edited });
  });

  it('edits a source whose window is closed and keeps it', () => {
    const edited = source('s1', { kind: { type: 'app', process: 'obs.exe', title: 'OBS', include_audio: false }, audio_out: null });
    step(() => nodes.core.push(configsEvent([edited], [status('s1')])).push(outputs));
    click(button(root, 'Edit'));
    step(() => gpc.push(inventory));
    expect(dialog()?.querySelector('h2')?.textContent).toBe('Edit source to Studio');
    const windowList = dialog()!.querySelectorAll('select')[1] as HTMLSelectElement;
    expect(windowList.selectedOptions[0]?.textContent).toBe('OBS · obs.exe (currently closed)');
    expect(dialog()?.querySelector<HTMLInputElement>('.source-name')?.value).toBe('s1');
    click(button(dialog()!, 'Save'));
    expect(requests(nodes.core).at(-1)).toEqual({ type: 'save_source', source: edited });
  });

  it('switches to a new device where the destination has none, and asks for the driver', () => {
    step(() => nodes.core.push({ ...outputs, audio_devices: [], virtual_driver_installed: false }));
    click(button(root, 'Add source'));
    click(button(dialog()!, 'GameWhichever fullscreen game is in front'));
    const fresh = dialog()?.querySelector<HTMLInputElement>('.new-device');
    expect(fresh?.placeholder).toBe('Quellora Game');
    expect(foot()).toBe('Install the Quellora virtual audio driver first.');
    // The second notice is the sound's; the first one asks for the monitor driver.
    click([...dialog()!.querySelectorAll('.notice button')].at(-1));
    expect(requests(nodes.core).at(-1)).toEqual({ type: 'install_audio_driver' });
  });

  it('keeps the monitor driver button disabled while it installs, until the monitor is there or an error comes', () => {
    step(() => nodes.core.push(outputs));
    click(button(root, 'Add source'));
    click(dialog()?.querySelector('.type'));
    const install = () => button(dialog()!, 'Install driver')!;
    click(install());
    expect(requests(nodes.core).at(-1)).toEqual({ type: 'install_monitor_driver' });
    expect(install().disabled).toBe(true);
    expect(dialog()?.textContent).toContain('Installing the driver on Studio.');
    step(() => nodes.core.push({ type: 'error', message: 'admin refused' }));
    expect(install().disabled).toBe(false);
    // Refused again with the text its toast still shows: that is an answer too.
    click(install());
    expect(install().disabled).toBe(true);
    step(() => nodes.core.push({ type: 'error', message: 'admin refused' }));
    expect(install().disabled).toBe(false);
  });

  it('preselects the destination when it is the only computer that can send, and says so', () => {
    unmountAll();
    const remote = nodes.set.remotes.value.get('gpc')!;
    root = mount(<SourceList local={nodes.set.local} destination={remote} nodes={nodes.set.nodes.value} />);
    click(button(root, 'Add source'));
    click(button(dialog()!, 'GameWhichever fullscreen game is in front'));
    const fromPc = dialog()!.querySelector('select')!;
    expect([...fromPc.options].map((o) => o.textContent)).toEqual(['Gaming PC (destination itself, for testing)']);
    expect(dialog()?.textContent).toContain('The source comes from the destination PC itself.');
  });

  it('closes on Escape and sends nothing', () => {
    click(button(root, 'Add source'));
    const before = requests(nodes.core).length;
    key(document.body, 'Escape');
    expect(dialog()).toBeNull();
    expect(requests(nodes.core).length).toBe(before);
  });
});
