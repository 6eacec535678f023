// The load generation that every long operation of the session store checks after each await: a newer
// load, a route change or the page going away overtakes it, and it ends as "cancelled".
export class Cancelled extends Error {
  constructor() {
    super('cancelled');
  }
}

export class LoadGenerations {
  private generation = 0;
  private mounted = true;

  get now(): number {
    return this.generation;
  }

  // Overtakes every operation under way; answers the new generation.
  next(): number {
    this.generation += 1;
    return this.generation;
  }

  unmount(): void {
    this.mounted = false;
    this.generation += 1;
  }

  current(generation: number): boolean {
    return generation === this.generation && this.mounted;
  }

  check(generation: number): void {
    if (!this.current(generation)) throw new Cancelled();
  }
}

export function errorText(err: unknown): string {
  return err instanceof Error ? err.message : String(err);
}
