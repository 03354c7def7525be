// The pairing dialogs: the outgoing one while this computer pairs with
// another (the user types the PIN shown there), else the incoming one while
// another computer asks this one (this one shows the PIN). Both follow the
// local core's pushed pairing state.
import { useSignal } from '@preact/signals';
import { useEffect, useRef } from 'preact/hooks';
import type { NodeConnection } from '../../conn/node-connection';
import { nameOfId } from '../../conn/nodes';
import type { PairIncoming, PairOutgoing } from '../../conn/records';
import { t } from '../../text/texts';
import { Dialog } from '../../ui/Dialog';
import { pinGroups, validPin } from './pin';

export interface PairingDialogsProps {
  local: NodeConnection;
  nodes: readonly NodeConnection[];
}

export function PairingDialogs({ local, nodes }: PairingDialogsProps) {
  const pairing = local.pairing.value;
  if (pairing?.outgoing) return <OutgoingDialog local={local} nodes={nodes} outgoing={pairing.outgoing} />;
  if (pairing?.incoming) return <IncomingDialog local={local} incoming={pairing.incoming} />;
  return null;
}

function OutgoingDialog({ local, nodes, outgoing }: PairingDialogsProps & { outgoing: PairOutgoing }) {
  const pin = useSignal('');
  const field = useRef<HTMLInputElement>(null);
  const name = nameOfId(nodes, outgoing.peer_id);
  const state = outgoing.state;
  useEffect(() => {
    if (state === 'need_pin') field.current?.focus();
  }, [state]);

  const cancel = () => {
    pin.value = '';
    local.send({ type: 'pair_cancel' });
  };
  const submit = () => {
    if (validPin(pin.value)) local.send({ type: 'pair_pin', peer_id: outgoing.peer_id, pin: pin.value.trim() });
  };
  const retry = () => {
    pin.value = '';
    local.send({ type: 'pair_begin', peer_id: outgoing.peer_id });
  };
  const close = (
    <button type="button" class="btn" onClick={cancel}>
      {t('app.close')}
    </button>
  );

  let body;
  let foot;
  switch (state) {
    case 'asking':
      body = <p>{t('pair.asking', { name })}</p>;
      foot = close;
      break;
    case 'need_pin':
      body = (
        <label class="field">
          <span>{t('pair.enterPin', { name })}</span>
          <input
            ref={field}
            class="pin-input"
            inputMode="numeric"
            autocomplete="one-time-code"
            maxLength={6}
            value={pin.value}
            onInput={(e) => (pin.value = e.currentTarget.value)}
            onKeyDown={(e) => {
              if (e.key === 'Enter') submit();
            }}
          />
        </label>
      );
      foot = (
        <>
          <button type="button" class="btn" onClick={cancel}>
            {t('dlg.cancel')}
          </button>
          <button type="button" class="btn primary" disabled={!validPin(pin.value)} onClick={submit}>
            {t('pair.button')}
          </button>
        </>
      );
      break;
    case 'checking':
      body = <p>{t('pair.checking')}</p>;
      foot = close;
      break;
    case 'done':
      body = <p>{t('pair.done', { name })}</p>;
      foot = close;
      break;
    default:
      body = <p class="error">{t('pair.failed', { error: outgoing.error ?? '' })}</p>;
      foot = (
        <>
          {close}
          <button type="button" class="btn primary" onClick={retry}>
            {t('pair.retry')}
          </button>
        </>
      );
  }
  return (
    <Dialog narrow title={t('pair.title', { name })} kind="pair-outgoing" onClose={cancel} foot={foot}>
      {body}
    </Dialog>
  );
}

function IncomingDialog({ local, incoming }: { local: NodeConnection; incoming: PairIncoming }) {
  const name = incoming.from_name;
  return (
    <Dialog
      narrow
      title={t('pair.incomingTitle')}
      kind="pair-incoming"
      foot={
        <button type="button" class="btn danger" onClick={() => local.send({ type: 'pair_cancel' })}>
          {t('pair.decline')}
        </button>
      }
    >
      <p>{t('pair.incomingBody', { name })}</p>
      <p class="pin">{pinGroups(incoming.pin)}</p>
      <p class="hint">{t('pair.incomingHint')}</p>
    </Dialog>
  );
}
