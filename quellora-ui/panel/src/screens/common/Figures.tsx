// Statistics as value and label pairs, as the source and route entries show them.
import './common.css';

export function Figures({ items }: { items: readonly [value: string, label: string][] }) {
  return (
    <div class="stats">
      {items.map(([value, label]) => (
        <span key={label} class="stat">
          <b>{value}</b> {label}
        </span>
      ))}
    </div>
  );
}
