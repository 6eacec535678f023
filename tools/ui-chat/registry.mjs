// The chat check's steps, in the order they run. A step is `{ name, run(context), backend?, namedOnly?,
// needs?, internal?, when? }`: `backend` "url" or "embedded" when only that backend can do it (the served
// run's tools step and what builds on it need the real server, the seeded conversations exist only
// behind the scripted backend); `namedOnly` when it runs only if named; `needs` the step it builds on;
// `internal` when it is never named and runs whenever its `when(steps)` holds (always without one).
import { step as always } from './steps/always.mjs';
import { step as bash, queueStep as queue } from './steps/bash.mjs';
import { step as burst } from './steps/burst.mjs';
import { step as codex } from './steps/codex.mjs';
import { step as doctor } from './steps/doctor.mjs';
import { step as files } from './steps/files.mjs';
import { step as follow } from './steps/follow.mjs';
import { step as imported } from './steps/imported.mjs';
import { step as keys } from './steps/keys.mjs';
import { step as markdown } from './steps/markdown.mjs';
import { step as narrow } from './steps/narrow.mjs';
import { step as panels } from './steps/panels.mjs';
import { step as pipe } from './steps/pipe.mjs';
import { step as reload } from './steps/reload.mjs';
import { step as reopen } from './steps/reopen.mjs';
import { step as restart } from './steps/restart.mjs';
import { step as serverExtras } from './steps/server-extras.mjs';
import { step as shortcuts } from './steps/shortcuts.mjs';
import { step as target } from './steps/target.mjs';
import { step as themes } from './steps/themes.mjs';
import { step as tools } from './steps/tools.mjs';
import { step as trust } from './steps/trust.mjs';
import { step as windowed } from './steps/window.mjs';

export const STEPS = [bash, queue, markdown, themes, reload, keys, shortcuts, tools, reopen, imported, serverExtras, always, doctor, restart, codex, narrow, target, burst, windowed, follow, files, panels, pipe, trust];
// The steps that work on the start's project, which is removed after them; they come first.
export const ON_PROJECT = new Set(['bash', 'queue', 'markdown', 'themes', 'reload', 'keys', 'shortcuts', 'tools', 'reopen', 'imported', 'server-extras']);

const nameable = STEPS.filter((s) => !s.internal);

// The step of a name; a name that is no step is refused, never dropped (a mistyped one would otherwise
// leave its step out while the check still passes).
export function stepNamed(name) {
  const found = nameable.find((s) => s.name === name);
  if (!found) throw new Error(`unknown step ${JSON.stringify(name)}; the steps are ${nameable.map((s) => s.name).join(', ')}`);
  return found;
}

// The names a check does for `--steps` (null: the default ones) with `mode` "url" or "embedded": every
// named one must be a step, named once, that the backend can do and whose base step is named too.
export function chosenSteps(value, mode) {
  if (value === null) return nameable.filter((s) => !s.namedOnly && (!s.backend || s.backend === mode)).map((s) => s.name);
  const names = value.split(',');
  const twice = names.filter((name, i) => names.indexOf(name) !== i);
  if (twice.length > 0) throw new Error(`step(s) named twice: ${twice.join(', ')}`);
  const steps = names.map(stepNamed);
  const unfit = steps.filter((s) => s.backend && s.backend !== mode);
  if (unfit.length > 0) throw new Error(`step(s) ${unfit.map((s) => s.name).join(', ')} cannot run with --${mode}`);
  const orphans = steps.filter((s) => s.needs && !names.includes(s.needs));
  if (orphans.length > 0) throw new Error(`step(s) ${orphans.map((s) => `${s.name} (builds on ${s.needs})`).join(', ')}: name the step it builds on too`);
  return names;
}

// The steps to run for the chosen names, in their order, with the internal ones that go with them.
export function stepsToRun(names, mode) {
  return STEPS.filter((s) => s.run && (!s.backend || s.backend === mode) && (s.internal ? !s.when || s.when(names) : names.includes(s.name)));
}
