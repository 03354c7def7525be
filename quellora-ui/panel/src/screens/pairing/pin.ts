/** A PIN is six decimal digits once the spaces around it are gone. */
export function validPin(typed: string): boolean {
  return /^[0-9]{6}$/.test(typed.trim());
}

/** A PIN as two groups of three digits, leading zeros kept. */
export function pinGroups(pin: string): string {
  return `${pin.slice(0, 3)} ${pin.slice(3)}`;
}
