import { readFileSync } from 'node:fs';
import { describe, expect, it } from 'vitest';
import { manualCheckOutcome } from './update-check';

describe("the about box's update check", () => {
  it.each([
    ['a failed call', null, { kind: 'failed' }],
    // The native check's answer when the release service could not be reached or read.
    ['an unreachable service', { hasUpdate: false, latestVersion: '', currentVersion: '0.162.6', downloadUrl: '' }, { kind: 'failed' }],
    ['the same version', { hasUpdate: false, latestVersion: '0.162.6', currentVersion: '0.162.6' }, { kind: 'latest', version: '0.162.6' }],
    ['a tag that is no version', { hasUpdate: false, latestVersion: 'release-5', currentVersion: '0.162.6' }, { kind: 'latest', version: '0.162.6' }],
    ['an answer without the running version', { hasUpdate: false, latestVersion: '0.1.0' }, { kind: 'latest', version: '9.9.9' }],
    ['a newer release', { hasUpdate: true, latestVersion: '0.163.0', downloadUrl: 'https://x/y.deb' }, { kind: 'update', version: '0.163.0', url: 'https://x/y.deb' }]
  ])('%s', (_what, info, outcome) => {
    expect(manualCheckOutcome(info, '9.9.9')).toEqual(outcome);
  });
});

describe('the version', () => {
  // The interface's build takes its version from the program's identity (svelte.config.js).
  it('is one: the build project names the number the window reports', () => {
    const read = (path: string) => readFileSync(new URL(path, import.meta.url), 'utf8');
    const identity = /\bversion = "([^"]+)"/.exec(read('../../../../src/platform/app_context.hpp'))?.[1];
    const project = /project\(quillmoor_desktop VERSION (\S+)/.exec(read('../../../../CMakeLists.txt'))?.[1];
    expect(identity).toMatch(/^\d+\.\d+\.\d+$/);
    expect(project).toBe(identity);
  });
});
