// @vitest-environment happy-dom
import { act } from 'preact/test-utils';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { PanelContext } from '../src/app/context';
import { FrameState } from '../src/app/frame';
import { absentBridge, type HostBridge, type HostCommand } from '../src/host/bridge';
import { ObsBar } from '../src/screens/obs-bar/ObsBar';
import { SettingsDialog } from '../src/screens/settings/SettingsDialog';
import { lang, setLanguage } from '../src/text/texts';
import { button, click, mount, step, type, unmountAll } from './dom';
import { pairing } from './fake-net';
import { localCore, requests, type Nodes } from './nodes';
import { configsEvent, source } from './records';

let nodes: Nodes;
let root: HTMLElement;

const obsState = (extra: Record<string, unknown> = {}) => ({
  type: 'obs',
  enabled: true,
  port: 0,
  has_password: true,
  connected: true,
  error: null,
  scenes: ['Intro', 'Game'],
  scene: 'Game',
  streaming: false,
  reconnecting: false,
  stream_ms: 0,
  recording: false,
  record_ms: 0,
  ...extra,
});

/** A shell that answers each command from a table, and records what it was asked. */
function shell(answers: Partial<Record<HostCommand, unknown>>): HostBridge & { calls: [string, unknown][] } {
  const calls: [string, unknown][] = [];
  return {
    present: true,
    calls,
    invoke: (command, args) => {
      calls.push([command, args]);
      const answer = answers[command];
      return answer instanceof Error ? Promise.reject(answer) : Promise.resolve(answer ?? null);
    },
    listen: () => Promise.resolve(() => {}),
  };
}

function open(bridge: HostBridge = absentBridge): void {
  const panel = { set: nodes.set, bridge, frame: new FrameState(nodes.set) };
  root = mount(
    <PanelContext.Provider value={panel}>
      <SettingsDialog local={nodes.set.local} nodes={nodes.set.nodes.value} onClose={() => {}} />
    </PanelContext.Provider>,
  );
}
const section = (name: string) => root.querySelector(`[data-section="${name}"]`);
const sent = () => requests(nodes.core);
const push = (event: Record<string, unknown>) => step(() => nodes.core.push(event));
/** Lets the shell's answers arrive. */
const settle = () =>
  act(async () => {
    for (let i = 0; i < 5; i++) await Promise.resolve();
  });

beforeEach(() => {
  nodes = localCore();
});
afterEach(() => {
  unmountAll();
  nodes.set.dispose();
  setLanguage('en');
  vi.useRealTimers();
});

describe('settings dialog', () => {
  it('asks the local core for its outputs, phone and OBS state once on opening', () => {
    open();
    push(obsState());
    expect(sent()).toEqual([
      { type: 'list_outputs' },
      { type: 'set_remote', enabled: null, reset: false },
      { type: 'set_obs', enabled: null, port: null, password: null },
    ]);
  });

  it('fills the OBS port with 4455 for a stored 0 and saves only a usable port and a typed password', () => {
    open();
    push(obsState());
    const port = section('obs')!.querySelector<HTMLInputElement>('.obs-port')!;
    const password = section('obs')!.querySelector<HTMLInputElement>('.obs-password')!;
    expect(port.value).toBe('4455');
    expect(password.placeholder).toBe('saved; type to change it');
    expect(password.type).toBe('password');
    type(port, '70000');
    click(button(section('obs')!, 'Save'));
    type(port, '12.5');
    type(password, 'hunter2');
    click(button(section('obs')!, 'Save'));
    expect(password.value).toBe('');
    type(port, '4460');
    click(button(section('obs')!, 'Save'));
    expect(sent().slice(3)).toEqual([
      { type: 'set_obs', enabled: true, port: null, password: null },
      { type: 'set_obs', enabled: true, port: null, password: 'hunter2' },
      { type: 'set_obs', enabled: true, port: 4460, password: null },
    ]);
    expect(section('obs')?.textContent).toContain('Connected to OBS');
  });

  it('keeps a request the core does not offer yet in its section instead of a toast', () => {
    open();
    push({ type: 'error', message: 'set_obs is not available on this node yet' });
    expect(nodes.set.local.error.value).toBeNull();
    expect(section('obs')?.querySelector('.error')?.textContent).toBe('set_obs is not available on this node yet');
    expect(section('obs')?.querySelector('[role="switch"]')?.getAttribute('aria-checked')).toBe('false');
    push({ type: 'error', message: 'something else' });
    expect(nodes.set.local.error.value).toBe('something else');
  });

  it('shows the phone code as a picture and the addresses without their token', () => {
    open();
    const svg = '<svg xmlns="http://www.w3.org/2000/svg"><script>alert(1)</script><rect/></svg>';
    push({ type: 'remote', enabled: true, urls: ['http://192.168.1.5:47800/remote#k=SECRET'], qr_svg: svg });
    const img = section('phone')!.querySelector('img')!;
    expect(img.getAttribute('src')).toBe(`data:image/svg+xml;charset=utf-8,${encodeURIComponent(svg)}`);
    expect(root.querySelector('svg, script')).toBeNull();
    expect(section('phone')?.querySelector('.urls')?.textContent).toBe('http://192.168.1.5:47800/remote');
    expect(root.textContent).not.toContain('SECRET');
    click(button(section('phone')!, 'Make a new link (the old one stops working)'));
    expect(sent().at(-1)).toEqual({ type: 'set_remote', enabled: true, reset: true });
  });

  it('lists the virtual devices of a Mac with the driver and removes one on a second click within 3 s', () => {
    vi.useFakeTimers();
    open();
    push({ type: 'outputs', audio_devices: [], video_kinds: [], can_create_virtual: true, virtual_driver_installed: true, quellora_devices: ['Quellora Game', 'Quellora Chat'] });
    const remove = (i: number) => section('audio')!.querySelectorAll('.devices button')[i]!;
    click(remove(0));
    step(() => vi.advanceTimersByTime(3000));
    click(remove(0));
    click(remove(1));
    expect(remove(0).textContent).toBe('Remove');
    click(remove(1));
    expect(sent().slice(3)).toEqual([{ type: 'remove_virtual_device', name: 'Quellora Chat' }]);
  });

  it.each([
    ['macos', true],
    ['linux', true],
    ['windows', false],
  ])('on a %s node shows the driver and its devices: %s', (os, driver) => {
    unmountAll();
    nodes.set.dispose();
    nodes = localCore({ os });
    open();
    push({ type: 'outputs', audio_devices: [], video_kinds: [], can_create_virtual: true, virtual_driver_installed: true, quellora_devices: ['Quellora Game'] });
    const audio = section('audio')!.textContent!;
    expect(audio.includes('is not a Mac')).toBe(!driver);
    expect(section('audio')!.querySelectorAll('.devices button').length).toBe(driver ? 1 : 0);
    push({ type: 'outputs', audio_devices: [], video_kinds: [], can_create_virtual: true, virtual_driver_installed: false, quellora_devices: [] });
    expect(button(section('audio')!, 'Install driver') !== undefined).toBe(driver);
  });

  it.each([
    ['obs', 'set_obs', (enabled: boolean) => ({ type: 'set_obs', enabled, port: null, password: null })],
    ['phone', 'set_remote', (enabled: boolean) => ({ type: 'set_remote', enabled, reset: false })],
  ] as const)('switches %s control on and off through the core', (name, _kind, request) => {
    open();
    const toggle = () => section(name)!.querySelector('[role="switch"]') as HTMLElement;
    expect(toggle().getAttribute('aria-checked')).toBe('false');
    click(toggle());
    expect(sent().at(-1)).toEqual(request(true));
    if (name === 'obs') push(obsState({ enabled: true }));
    else push({ type: 'remote', enabled: true, urls: [], qr_svg: null });
    expect(toggle().getAttribute('aria-checked')).toBe('true');
    click(toggle());
    expect(sent().at(-1)).toEqual(request(false));
  });

  it('lists paired computers with unpair, and the versions of all nodes', () => {
    open();
    push(pairing(['gpc']));
    click(button(section('paired')!, 'Unpair'));
    expect(sent().at(-1)).toEqual({ type: 'unpair', peer_id: 'gpc' });
    expect(section('about')?.querySelector('.set-row')?.textContent).toBe('Studiocore 0.0.0, protocol 3');
  });

  it('in an ordinary browser shows no login item and no backup', () => {
    open();
    expect(section('backup')).toBeNull();
    expect(section('general')?.querySelector('[role="switch"]')).toBeNull();
  });
});

describe('with the shell', () => {
  it('shows the login item once the shell answers and switches it', async () => {
    const bridge = shell({ autostart_enabled: false, set_autostart: true });
    open(bridge);
    await settle();
    click(section('general')!.querySelector('[role="switch"]'));
    await settle();
    expect(bridge.calls.at(-1)).toEqual(['set_autostart', { enabled: true }]);
    expect(section('general')!.querySelector('[role="switch"]')?.getAttribute('aria-checked')).toBe('true');
  });

  it('exports this computer without any secret', async () => {
    vi.useFakeTimers({ now: new Date('2025-01-31T09:15:02.123Z') });
    const bridge = shell({ export_settings: '/home/u/quellora-2025-01-31.json' });
    open(bridge);
    push(obsState());
    push(configsEvent([source('a')]));
    type(section('obs')!.querySelector('.obs-password'), 'hunter2');
    click(button(section('backup')!, 'Export…'));
    await settle();
    const [command, args] = bridge.calls.at(-1) as [string, { name: string; contents: string }];
    expect(command).toBe('export_settings');
    expect(args.name).toBe('quellora-2025-01-31.json');
    expect(JSON.parse(args.contents)).toEqual({
      format: 'quellora-settings',
      version: 1,
      exported_at: '2025-01-31T09:15:02.123Z',
      from_pc: 'Studio',
      language: 'en',
      audio_buffer_ms: 120,
      sources: [source('a')],
    });
    expect(args.contents).not.toContain('hunter2');
    expect(section('backup')?.querySelector('.notice-line')?.textContent).toBe('Saved to /home/u/quellora-2025-01-31.json');
  });

  it('imports the sources it can read, the delay and the language', async () => {
    const { from: _f, ...fromless } = source('c');
    const text = JSON.stringify({ format: 'quellora-settings', version: 1, audio_buffer_ms: 160, language: 'id', sources: [source('a'), fromless, source('b')] });
    open(shell({ import_settings: text }));
    click(button(section('backup')!, 'Import…'));
    await settle();
    expect(sent().slice(3)).toEqual([
      { type: 'save_source', source: source('a') },
      { type: 'save_source', source: source('b') },
      { type: 'set_audio_buffer', ms: 160 },
    ]);
    expect(lang.value).toBe('id');
    expect(section('backup')?.querySelector('.notice-line')?.textContent).toBe('2 sumber diimpor.');
  });

  it.each([
    ['a file that is not an export', 'not json', 'That file is not a Quellora export.'],
    ['a cancelled choice', null, undefined],
  ])('imports nothing from %s', async (_n, answer, notice) => {
    open(shell({ import_settings: answer }));
    click(button(section('backup')!, 'Import…'));
    await settle();
    expect(sent().slice(3)).toEqual([]);
    expect(section('backup')?.querySelector('.notice-line')?.textContent).toBe(notice);
  });

  it('turns a failing shell into a toast', async () => {
    open(shell({ import_settings: new Error('berkas terlalu besar untuk ekspor Quellora') }));
    click(button(section('backup')!, 'Import…'));
    await settle();
    expect(nodes.set.local.error.value).toBe('berkas terlalu besar untuk ekspor Quellora');
  });
});

describe('OBS bar', () => {
  const bar = () => root.querySelector('.obs-bar')!;
  beforeEach(() => {
    vi.useFakeTimers();
    root = mount(<ObsBar node={nodes.set.local} />);
  });

  it('shows the live and recording clocks', () => {
    push(obsState({ streaming: true, stream_ms: 3_725_000, recording: true, record_ms: 59_000 }));
    expect(bar().querySelector('.obs-live')?.textContent).toBe('LIVE 1:02:05');
    expect(bar().querySelector('.obs-rec')?.textContent).toBe('REC 00:59');
    push(obsState({ streaming: true, reconnecting: true }));
    expect(bar().querySelector('.obs-live')?.textContent).toBe('LIVE, reconnecting');
  });

  it('stops streaming only on a second click within 3 s, and recording on one', () => {
    push(obsState({ streaming: true, recording: true }));
    click(button(bar(), 'Stop streaming'));
    step(() => vi.advanceTimersByTime(3000));
    click(button(bar(), 'Stop streaming'));
    step(() => vi.advanceTimersByTime(2900));
    click(button(bar(), 'Click again to stop'));
    click(button(bar(), 'Stop recording'));
    click(button(bar(), 'Intro'));
    expect(sent()).toEqual([
      { type: 'obs_command', action: { kind: 'stop_stream' } },
      { type: 'obs_command', action: { kind: 'stop_record' } },
      { type: 'obs_command', action: { kind: 'scene', name: 'Intro' } },
    ]);
    expect(button(bar(), 'Game')?.classList.contains('primary')).toBe(true);
  });

  it('shows nothing while OBS control is off, and waits for OBS while it is on', () => {
    push(obsState({ enabled: false }));
    expect(root.querySelector('.obs-bar')).toBeNull();
    push(obsState({ connected: false, error: 'connection refused' }));
    expect(bar().textContent).toBe('OBSConnecting to OBS...connection refused');
  });
});
