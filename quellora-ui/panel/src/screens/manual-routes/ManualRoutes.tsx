// The send and receive routes that belong to no saved source, with their
// statistics; a send route can be stopped, and a receive route carries its
// node's base audio delay.
import type { NodeConnection } from '../../conn/node-connection';
import { nodeName } from '../../conn/nodes';
import type { RouteInfo, RouteState } from '../../conn/records';
import { t, type TextKey } from '../../text/texts';
import { BASE_DELAY_SAVE_MS, BaseDelay } from '../common/BaseDelay';
import { Figures } from '../common/Figures';
import { useOwned } from '../common/hooks';
import { KeyedDebounce } from '../common/timers';
import './manual-routes.css';

export interface ManualRoutesProps {
  nodes: readonly NodeConnection[];
}

const STATE_TEXT: Record<RouteState, TextKey> = {
  starting: 'routes.starting',
  running: 'routes.running',
  stopped: 'routes.stopped',
  failed: 'routes.failed',
};

/** Routes without a tag, with the node that reports them, in node and then route order. */
export function manualRoutes(nodes: readonly NodeConnection[]): { node: NodeConnection; route: RouteInfo }[] {
  return nodes.flatMap((node) => node.routes.value.filter((r) => r.tag === null || r.tag === undefined).map((route) => ({ node, route })));
}

export function ManualRoutes({ nodes }: ManualRoutesProps) {
  // One timer per node, however many of its receive routes show a slider.
  const timers = useOwned(() => new KeyedDebounce<string>(BASE_DELAY_SAVE_MS));
  const routes = manualRoutes(nodes);
  if (routes.length === 0) return null;
  return (
    <section class="card manual-routes">
      <h2>{t('routes.title')}</h2>
      <ul class="routes">
        {routes.map(({ node, route }) => (
          <RouteEntry key={`${node.key}/${route.id}`} node={node} route={route} timers={timers} />
        ))}
      </ul>
    </section>
  );
}

function RouteEntry({ node, route, timers }: { node: NodeConnection; route: RouteInfo; timers: KeyedDebounce<string> }) {
  const send = route.direction === 'send';
  const name = nodeName(node);
  const s = route.stats;
  const figures: [string, string][] = [
    [s.video_fps.toFixed(0), t('stat.fps')],
    [s.video_mbps.toFixed(1), t('stat.mbps')],
  ];
  if (send) {
    figures.push(
      [s.encode_ms.toFixed(1), t('stat.msEncode')],
      [String(s.frames_dropped), t('stat.dropped')],
      [s.audio_chunks_per_s.toFixed(0), t('stat.audioPerSec')],
    );
  } else {
    figures.push(
      [String(s.frames_lost), t('stat.framesLost')],
      [String(s.packets_reordered), t('stat.reordered')],
      [s.audio_buffer_ms.toFixed(0), t('stat.msBuffer')],
      [String(s.audio_underruns), t('stat.drops')],
    );
  }
  return (
    <li class="route" data-node={node.key} data-id={route.id}>
      <div class="route-head">
        <span class="kind">{t(send ? 'routes.send' : 'routes.receive')}</span>
        {send ? (
          <span>
            {route.label} <span class="muted">{t('routes.fromTo', { a: name, b: route.peer })}</span>
          </span>
        ) : (
          <span>
            {t('routes.on', { name })} <span class="muted">{t('routes.from', { p: route.peer })}</span>
          </span>
        )}
        <span class={`state ${route.state}`}>{t(STATE_TEXT[route.state])}</span>
        <span class="spacer" />
        {send && (
          <button type="button" class="btn small danger" onClick={() => node.send({ type: 'stop_route', id: route.id })}>
            {t('routes.stop')}
          </button>
        )}
      </div>
      {route.error && <p class="error">{route.error}</p>}
      <Figures items={figures} />
      {!send && node.info.value && <BaseDelay node={node} timers={timers} />}
    </li>
  );
}
