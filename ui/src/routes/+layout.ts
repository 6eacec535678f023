// The interface is a single page served from memory: no server rendering, no prerendered routes.
export const ssr = false;
export const prerender = false;
