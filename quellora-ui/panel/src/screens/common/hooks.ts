// Objects with timers that live exactly as long as the component that made them.
import { useEffect, useMemo } from 'preact/hooks';

export function useOwned<T extends { dispose(): void }>(make: () => T): T {
  const owned = useMemo(make, []);
  useEffect(() => () => owned.dispose(), [owned]);
  return owned;
}
