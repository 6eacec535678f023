// Runs once as the interface starts, before the router loads the first page.
import type { ClientInit } from '@sveltejs/kit';
import { openRunEarly } from '$lib/session/opening';

// A run's address: its first requests (and with them the connection) start now rather than once the
// page has loaded and mounted, which takes a few hundred milliseconds.
export const init: ClientInit = () => {
  openRunEarly(location.pathname, new URLSearchParams(location.search));
};
