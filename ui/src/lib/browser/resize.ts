// A column whose width the user drags by a handle on one of its edges, or moves with the arrow keys
// while the handle has the focus (the ARIA window splitter), kept within bounds.

export interface WidthBounds {
  min: number;
  max: number;
}

// Which way the column grows: 1 when its handle is on its right edge (dragging right widens it), -1
// when the handle is on its left edge.
export type GrowDirection = 1 | -1;

const KEY_STEP = 20;

export const clampWidth = (width: number, b: WidthBounds) => Math.min(b.max, Math.max(b.min, width));

// Follows the pointer from a press on the handle until it is released; `onDone` gets the final width.
export function dragWidth(event: PointerEvent, start: number, b: WidthBounds, grow: GrowDirection, onWidth: (w: number) => void, onDone: (w: number) => void): void {
  const handle = event.currentTarget as HTMLElement;
  handle.setPointerCapture(event.pointerId);
  const startX = event.clientX;
  let width = start;
  const move = (e: PointerEvent) => {
    width = clampWidth(start + grow * (e.clientX - startX), b);
    onWidth(width);
  };
  const up = () => {
    handle.removeEventListener('pointermove', move);
    handle.removeEventListener('pointerup', up);
    onDone(width);
  };
  handle.addEventListener('pointermove', move);
  handle.addEventListener('pointerup', up);
}

// The width after an arrow key on the handle, or null for any other key.
export function keyWidth(event: KeyboardEvent, width: number, b: WidthBounds, grow: GrowDirection): number | null {
  const step = event.key === 'ArrowLeft' ? -KEY_STEP : event.key === 'ArrowRight' ? KEY_STEP : 0;
  if (!step) return null;
  event.preventDefault();
  return clampWidth(width + grow * step, b);
}
