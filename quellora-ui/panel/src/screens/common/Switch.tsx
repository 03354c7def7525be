// An on/off switch: a button that says its state to assistive tools too.
import './common.css';

export interface SwitchProps {
  on: boolean;
  title?: string;
  disabled?: boolean;
  onChange: (next: boolean) => void;
}

export function Switch({ on, title, disabled, onChange }: SwitchProps) {
  return (
    <button
      type="button"
      role="switch"
      aria-checked={on}
      class={on ? 'switch on' : 'switch'}
      title={title}
      aria-label={title}
      disabled={disabled}
      onClick={() => onChange(!on)}
    >
      <span class="knob" />
    </button>
  );
}
