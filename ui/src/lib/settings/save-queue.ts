// Applying a value that may be asked for faster than it applies (the web view's zoom while a slider
// moves): one application runs at a time, and a request made meanwhile replaces the one waiting.
export class LatestOnly<T> {
  private running = false;
  private waiting: { value: T } | null = null;

  constructor(private readonly apply: (value: T) => Promise<void>, private readonly onError: (err: unknown) => void = () => undefined) {}

  request(value: T): Promise<void> {
    this.waiting = { value };
    return this.drain();
  }

  private async drain(): Promise<void> {
    if (this.running) return;
    this.running = true;
    try {
      while (this.waiting) {
        const { value } = this.waiting;
        this.waiting = null;
        try {
          await this.apply(value);
        } catch (err) {
          this.onError(err);
        }
      }
    } finally {
      this.running = false;
    }
  }
}
