// Rendering into happy-dom's document, with every state change flushed at once.
import { render, type ComponentChild } from 'preact';
import { act } from 'preact/test-utils';

export function mount(node: ComponentChild): HTMLElement {
  const root = document.createElement('div');
  document.body.append(root);
  act(() => render(node, root));
  return root;
}

export function unmountAll(): void {
  for (const child of [...document.body.children]) {
    act(() => render(null, child as HTMLElement));
    child.remove();
  }
}

export function step(fn: () => void): void {
  act(fn);
}

export function click(el: Element | null | undefined): void {
  if (!el) throw new Error('nothing to click');
  act(() => (el as HTMLElement).click());
}

export function type(input: Element | null | undefined, value: string): void {
  const field = input as HTMLInputElement;
  act(() => {
    field.value = value;
    field.dispatchEvent(new Event('input', { bubbles: true }));
  });
}

export function key(el: Element | null | undefined, k: string): void {
  act(() => {
    el?.dispatchEvent(new KeyboardEvent('keydown', { key: k, bubbles: true }));
  });
}

export function button(root: ParentNode, text: string): HTMLButtonElement | undefined {
  return [...root.querySelectorAll('button')].find((b) => b.textContent === text);
}
