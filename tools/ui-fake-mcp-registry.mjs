#!/usr/bin/env node
// A stand-in for the outside catalogues on 127.0.0.1, so that nothing a test does reaches the internet.
// The public MCP registry: GET /v0/servers?search=…&limit=… answers the servers whose name or
// description holds the search text, in the registry's own reply form. One server runs from an npm
// package at a listed version (with a secret variable), one from PyPI, one only as a remote endpoint.
// The community skill catalogue: GET /api/search?q=…&limit=… (the popular list asks for "skill") and
// GET /skills/<owner>/<repo>/<skill> with the skill's SKILL.md. Writes its port to the file given with
// --port-file; runs until killed.
import { createServer } from 'node:http';
import { writeFileSync } from 'node:fs';

const SERVERS = [
  {
    name: 'io.example/weather',
    title: 'Weather',
    description: 'Forecasts for a place, a test server',
    version: '1.2.0',
    packages: [
      {
        registryType: 'npm',
        identifier: '@example/weather-mcp',
        version: '1.2.0',
        environmentVariables: [{ name: 'WEATHER_API_KEY', description: 'API key', isRequired: true, isSecret: true }]
      }
    ]
  },
  {
    name: 'io.example/notes',
    description: 'Notes kept in a folder, a test server',
    version: '0.4.1',
    packages: [{ registryType: 'pypi', identifier: 'example-notes-mcp', version: '0.4.1' }]
  },
  {
    name: 'io.example/search',
    description: 'Search over HTTP, a test server',
    version: '2.0.0',
    remotes: [{ type: 'streamable-http', url: 'https://search.example.test/mcp' }]
  }
];

const SKILLS = [
  {
    source: 'example-org/agent-skills',
    skillId: 'changelog-writer',
    installs: 1520,
    description: 'Writes a changelog entry from the commits since the last tag',
    content: '---\nname: changelog-writer\ndescription: Writes a changelog entry from the commits since the last tag\n---\n\nRead `git log` since the last tag and group the changes.\n'
  },
  {
    source: 'example-org/agent-skills',
    skillId: 'test-triage',
    installs: 310,
    description: 'Sorts failing tests by their likely cause',
    content: null
  }
];

function skillCatalogue(url, res) {
  if (url.pathname === '/api/search') {
    const query = (url.searchParams.get('q') ?? '').toLowerCase();
    const limit = Number(url.searchParams.get('limit') ?? '30');
    const found = SKILLS.filter((s) => query === 'skill' || `${s.skillId} ${s.description}`.toLowerCase().includes(query)).slice(0, limit);
    const skills = found.map((s) => ({ id: `${s.source}/${s.skillId}`, skillId: s.skillId, name: s.skillId, installs: s.installs, source: s.source }));
    res.writeHead(200, { 'content-type': 'application/json' }).end(JSON.stringify({ skills, count: skills.length }));
    return true;
  }
  const detail = url.pathname.match(/^\/skills\/([^/]+\/[^/]+)\/([^/]+)$/);
  const skill = detail && SKILLS.find((s) => s.source === detail[1] && s.skillId === detail[2]);
  if (!skill) return false;
  const body = { id: `${skill.source}/${skill.skillId}`, title: skill.skillId, description: skill.description, source: skill.source, install_count: skill.installs, content: skill.content, refs: {} };
  res.writeHead(200, { 'content-type': 'application/json' }).end(JSON.stringify(body));
  return true;
}

const portFile = process.argv[process.argv.indexOf('--port-file') + 1];
const server = createServer((req, res) => {
  const url = new URL(req.url ?? '/', 'http://127.0.0.1');
  if (req.method === 'GET' && skillCatalogue(url, res)) return;
  if (req.method !== 'GET' || url.pathname !== '/v0/servers') {
    res.writeHead(404).end();
    return;
  }
  const query = (url.searchParams.get('search') ?? '').toLowerCase();
  const limit = Number(url.searchParams.get('limit') ?? '30');
  const everything = query === 'server' || query === 'test';
  const found = SERVERS.filter((s) => everything || `${s.name} ${s.description}`.toLowerCase().includes(query)).slice(0, limit);
  const body = JSON.stringify({
    servers: found.map((s) => ({ server: s, _meta: { 'io.modelcontextprotocol.registry/official': { isLatest: true } } })),
    metadata: { count: found.length }
  });
  res.writeHead(200, { 'content-type': 'application/json' }).end(body);
});
server.listen(0, '127.0.0.1', () => {
  if (portFile) writeFileSync(portFile, String(server.address().port));
});
