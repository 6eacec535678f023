// The one keyboard-shortcut registry of the interface, with a version counter that components read
// so that they show the bindings again after an override changes.
import * as api from '$lib/api/commands';
import { homeDir, isDesktop } from '$lib/api/desktop-shell';
import { isMacPlatform } from '$lib/browser/keys';
import { log } from '$lib/debug/log';
import { KeybindingManager } from './keybindings';

class Shortcuts {
  version = $state(0);
  manager = new KeybindingManager({
    mac: isMacPlatform(),
    osHotkeys: (() => {
      try {
        return isDesktop();
      } catch {
        return false;
      }
    })(),
    saveOverrides: async (list) => {
      await api.updateUserSettings({ keybinding_overrides: list });
    },
    registerOsHotkey: async (key) => {
      await api.updateScreenshotHotkey(key);
    }
  });

  constructor() {
    this.manager.onChange = () => this.version++;
  }

  // The overrides from the user settings and the Claude CLI's own bindings from its home folder (a
  // browser does not know that folder and shows the CLI's defaults).
  async load(overrides: unknown): Promise<void> {
    this.manager.loadOverrides(overrides);
    try {
      const home = await homeDir();
      const text = home ? await api.readTextFile(`${home}/.claude/keybindings.json`) : null;
      this.manager.loadCliBindings(text);
    } catch (err) {
      log.debug('shell', 'no CLI keybindings file', err);
    }
  }
}

export const shortcuts = new Shortcuts();
