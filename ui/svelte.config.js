import adapter from '@sveltejs/adapter-static';
import { vitePreprocess } from '@sveltejs/vite-plugin-svelte';
import { readFileSync } from 'node:fs';

// The build folder: tools/build-ui.sh points it into the CMake build tree, whose embedding step reads it.
const out = process.env.QD_UI_OUT || 'build';
// The program's one version, the one the window reports: a browser's about box says the same.
const identity = readFileSync(new URL('../src/platform/app_context.hpp', import.meta.url), 'utf8');
const version = /\bversion = "([^"]+)"/.exec(identity)?.[1];
if (!version) throw new Error('no version in src/platform/app_context.hpp');

/** @type {import('@sveltejs/kit').Config} */
export default {
  preprocess: vitePreprocess(),
  kit: {
    // One page for every route: the native side and the web server answer unknown paths with it.
    adapter: adapter({ pages: out, assets: out, fallback: 'index.html', strict: true }),
    // Absolute asset URLs, so the entry page works when served for a nested route ("/chat/abc").
    paths: { relative: false },
    // The program's version instead of a time stamp keeps the build output a function of the sources
    // alone, so an unchanged interface embeds to the same bytes.
    version: { name: version }
  }
};
