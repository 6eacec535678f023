// The short "Saved" confirmation that follows a successful save.
export const SAVED_MS = 1500;

export class SavedFlash {
  visible = $state(false);
  private timer: ReturnType<typeof setTimeout> | null = null;

  show(): void {
    this.visible = true;
    if (this.timer) clearTimeout(this.timer);
    this.timer = setTimeout(() => {
      this.visible = false;
      this.timer = null;
    }, SAVED_MS);
  }
}

export const saved = new SavedFlash();
