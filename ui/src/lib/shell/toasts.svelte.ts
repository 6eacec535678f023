// Short notices that disappear by themselves (2.5 s unless told otherwise).
export const TOAST_MS = 2500;

export interface Toast {
  id: number;
  text: string;
  tone: 'info' | 'error';
}

class Toasts {
  list = $state.raw<Toast[]>([]);
  private next = 1;

  show(text: string, tone: Toast['tone'] = 'info', ms = TOAST_MS): void {
    const id = this.next++;
    this.list = [...this.list, { id, text, tone }];
    setTimeout(() => this.dismiss(id), ms);
  }

  dismiss(id: number): void {
    this.list = this.list.filter((t) => t.id !== id);
  }
}

export const toasts = new Toasts();
