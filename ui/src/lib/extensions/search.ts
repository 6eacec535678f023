// Search as the user types: 300 ms after the last keystroke, only for at least two characters (fewer
// clears the results), and only the answer to the latest query counts.
export const SEARCH_DELAY_MS = 300;
export const MIN_QUERY = 2;

export class TypedSearch<T> {
  private timer: ReturnType<typeof setTimeout> | null = null;
  private generation = 0;

  constructor(
    private readonly run: (query: string) => Promise<T>,
    private readonly deliver: (result: T | null, error: unknown) => void,
    private readonly delayMs = SEARCH_DELAY_MS
  ) {}

  type(text: string): void {
    if (this.timer) clearTimeout(this.timer);
    const generation = ++this.generation;
    const query = text.trim();
    if (query.length < MIN_QUERY) {
      this.timer = null;
      this.deliver(null, null);
      return;
    }
    this.timer = setTimeout(async () => {
      this.timer = null;
      try {
        const result = await this.run(query);
        if (generation === this.generation) this.deliver(result, null);
      } catch (err) {
        if (generation === this.generation) this.deliver(null, err);
      }
    }, this.delayMs);
  }

  cancel(): void {
    if (this.timer) clearTimeout(this.timer);
    this.timer = null;
    this.generation++;
  }
}
