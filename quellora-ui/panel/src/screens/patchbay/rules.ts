// What the patchbay offers for one source: its label, the picture and sound
// choices with the current one, and the configuration each choice saves.
import type { Outputs, SourceConfig } from '../../conn/records';
import { t } from '../../text/texts';
import { withoutExe } from '../source-dialog/rules';

export type Picture = 'window' | 'monitor' | 'monitor-portrait';

/** The value of the sound entry that names the current output and changes nothing. */
export const CURRENT_OUTPUT = '';

export function sourceLabel(config: SourceConfig): string {
  const kind = config.kind;
  if (kind.type === 'app') return withoutExe(kind.process);
  if (kind.type === 'game') return t('pb.game');
  return kind.from.kind === 'app' ? withoutExe(kind.from.process) : kind.from.device;
}

export function pictureChoices(config: SourceConfig, outputs: Outputs | null): Picture[] {
  const offered = (outputs?.video_kinds ?? []).some((k) => k.kind === 'virtual_monitor' && k.available);
  return offered || config.video_out?.kind === 'virtual_monitor' ? ['window', 'monitor', 'monitor-portrait'] : ['window'];
}

export function currentPicture(config: SourceConfig): Picture {
  const video = config.video_out;
  if (video?.kind !== 'virtual_monitor') return 'window';
  return video.portrait ? 'monitor-portrait' : 'monitor';
}

export function withPicture(config: SourceConfig, picture: Picture): SourceConfig {
  return {
    ...config,
    video_out: picture === 'window' ? { kind: 'window' } : { kind: 'virtual_monitor', portrait: picture === 'monitor-portrait' },
  };
}

export interface SoundChoice {
  value: string;
  label: string;
}

export function soundChoices(config: SourceConfig, outputs: Outputs | null): SoundChoice[] {
  const audio = config.audio_out;
  const names = (outputs?.audio_devices ?? []).map((d) => d.name);
  const choices: SoundChoice[] = [];
  if (audio && audio.kind !== 'device') {
    choices.push({ value: CURRENT_OUTPUT, label: audio.kind === 'default' ? t('out.defaultSpeaker') : audio.name });
  }
  choices.push(...names.map((name) => ({ value: name, label: name })));
  if (audio?.kind === 'device' && !names.includes(audio.name)) choices.push({ value: audio.name, label: audio.name });
  return choices;
}

/** The selected sound entry: the chosen or made device by name, else the entry of the current output. */
export function currentSound(config: SourceConfig, outputs: Outputs | null): string {
  const audio = config.audio_out;
  if (audio?.kind === 'device') return audio.name;
  if (audio?.kind === 'new_virtual' && (outputs?.audio_devices ?? []).some((d) => d.name === audio.name)) return audio.name;
  return CURRENT_OUTPUT;
}

/** The configuration a sound choice saves, or null for the entry that changes nothing. */
export function withSound(config: SourceConfig, value: string): SourceConfig | null {
  if (value === CURRENT_OUTPUT) return null;
  return { ...config, audio_out: { kind: 'device', name: value } };
}
