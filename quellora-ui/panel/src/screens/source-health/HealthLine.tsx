// A running source's verdict with its round trip, and one tip per issue.
import type { RouteStats } from '../../conn/records';
import { t, type TextKey } from '../../text/texts';
import type { Assessment, IssueKind, Level } from './history';

const LEVEL_TEXT: Record<Level, TextKey> = { 0: 'health.good', 1: 'health.fair', 2: 'health.bad' };
const LEVEL_CLASS: Record<Level, string> = { 0: 'good', 1: 'fair', 2: 'bad' };
const TIP_TEXT: Record<IssueKind, TextKey> = {
  framesLost: 'health.framesLost',
  audioDrops: 'health.audioDrops',
  encoder: 'health.encoder',
  rtt: 'health.rttSlow',
};

/** The round trip as shown: "<1" below a millisecond. */
export function rttText(ms: number): string {
  return ms < 1 ? '<1' : String(Math.round(ms));
}

export function HealthLine({ result, stats, sender }: { result: Assessment; stats: RouteStats; sender: string }) {
  return (
    <div class="health">
      <div class={`health-level ${LEVEL_CLASS[result.level]}`}>
        <span class="dot" />
        <span>{t(LEVEL_TEXT[result.level])}</span>
        {typeof stats.rtt_ms === 'number' && <span class="muted">{t('health.rtt', { ms: rttText(stats.rtt_ms) })}</span>}
      </div>
      {result.issues.map((issue) => (
        <p key={issue.kind} class={issue.level === 2 ? 'tip' : 'tip muted'}>
          {t(TIP_TEXT[issue.kind], { n: issue.n, pc: sender })}
        </p>
      ))}
    </div>
  );
}
