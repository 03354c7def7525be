// A dialog centred over a darkened overlay. Without `onDismiss` neither the
// Escape key nor a click beside it closes the dialog.
import type { ComponentChildren } from 'preact';
import { useEffect } from 'preact/hooks';
import { t } from '../text/texts';

export interface DialogProps {
  title: ComponentChildren;
  /** The head's close button; none when absent. */
  onClose?: () => void;
  closeDisabled?: boolean;
  /** Escape and a click on the overlay. */
  onDismiss?: () => void;
  /** Only Escape dismisses: a click beside the dialog does nothing. */
  escapeOnly?: boolean;
  narrow?: boolean;
  foot?: ComponentChildren;
  /** Names the dialog for tests and styles (`data-dialog`). */
  kind?: string;
  children?: ComponentChildren;
}

export function Dialog(props: DialogProps) {
  const { onDismiss } = props;
  useEffect(() => {
    if (!onDismiss) return;
    const onKey = (e: KeyboardEvent) => {
      if (e.key === 'Escape') onDismiss();
    };
    document.addEventListener('keydown', onKey);
    return () => document.removeEventListener('keydown', onKey);
  }, [onDismiss]);
  return (
    <div
      class="overlay"
      onClick={(e) => {
        if (onDismiss && !props.escapeOnly && e.target === e.currentTarget) onDismiss();
      }}
    >
      <div class={props.narrow ? 'dialog narrow' : 'dialog'} role="dialog" aria-modal="true" data-dialog={props.kind}>
        <div class="dialog-head">
          <h2>{props.title}</h2>
          {props.onClose && (
            <button
              type="button"
              class="icon"
              title={t('app.close')}
              aria-label={t('app.close')}
              disabled={props.closeDisabled}
              onClick={props.onClose}
            >
              ×
            </button>
          )}
        </div>
        <div class="dialog-body">{props.children}</div>
        {props.foot && <div class="dialog-foot">{props.foot}</div>}
      </div>
    </div>
  );
}
