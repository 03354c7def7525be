// What the source dialog's sections share.
import type { DialogState, Derived } from './rules';

/** What every section of the dialog reads and how it changes the dialog's state. */
export interface SectionProps {
  s: DialogState;
  d: Derived;
  update: (patch: Partial<DialogState>) => void;
}
