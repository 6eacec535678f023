#!/usr/bin/env node
// Prepares a home for the browser checks of the application frame: runs in several project folders
// (two runs of one agent session, a run of a folder that the sidebar will have removed, a run on an
// SSH host), an agent
// team, a git repository with changes, memory files, and a Claude CLI transcript not imported yet.
// With --runs N it writes N runs spread over 40 folders instead (the run-list benchmark).
//
//   ui-shell-home.mjs --home <folder> [--runs N] [--transcript <Claude transcript with "/WORK">]
// Prints one JSON line: the folders, the run ids, the transcript's session id and that of the beta run's.
import { execFileSync } from 'node:child_process';
import { randomUUID } from 'node:crypto';
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';

function parseArgs(argv) {
  const args = { runs: 0, transcript: null };
  for (let i = 0; i < argv.length; i += 2) {
    const [key, value] = [argv[i], argv[i + 1]];
    if (key === '--home') args.home = value;
    else if (key === '--runs') args.runs = Number(value);
    else if (key === '--transcript') args.transcript = value;
    else throw new Error(`unknown option ${key}`);
  }
  if (!args.home) throw new Error('--home is required');
  return args;
}

const iso = (minutesAgo) => new Date(Date.now() - minutesAgo * 60_000).toISOString();

// One run folder as the program keeps it: its record and an event log of one exchange.
function writeRun(home, { cwd, prompt, name = null, sessionId = null, minutesAgo, agent = 'claude', remoteHost = null }) {
  const id = randomUUID();
  const dir = join(home, '.da-deva-gui', 'runs', id);
  mkdirSync(dir, { recursive: true });
  const meta = { id, prompt, cwd, agent, status: 'completed', started_at: iso(minutesAgo), session_id: sessionId, name };
  if (remoteHost) meta.remote_host_name = remoteHost;
  writeFileSync(join(dir, 'meta.json'), JSON.stringify(meta, null, 2));
  const ts = iso(minutesAgo);
  const lines = [
    { _bus: true, event: { run_id: id, text: prompt, type: 'user_message' }, seq: 1, ts },
    { _bus: true, event: { run_id: id, text: `Done: ${prompt}`, type: 'message_complete' }, seq: 2, ts }
  ];
  writeFileSync(join(dir, 'events.jsonl'), lines.map((l) => JSON.stringify(l)).join('\n') + '\n');
  return id;
}

function git(cwd, ...args) {
  execFileSync('git', ['-c', 'user.name=Test', '-c', 'user.email=test@example.invalid', ...args], { cwd, stdio: 'ignore' });
}

function scenarioHome(home, transcript) {
  const projects = join(home, 'projects');
  const alpha = join(projects, 'alpha');
  const beta = join(projects, 'beta');
  const gone = join(projects, 'gone');
  const pinned = join(projects, 'pinned-empty');
  const remote = '/srv/remote-service';
  for (const dir of [alpha, join(alpha, 'src'), beta, gone, pinned]) mkdirSync(dir, { recursive: true });

  // A git repository with one committed file changed, one added and one untracked.
  writeFileSync(join(alpha, 'README.md'), '# Alpha\n');
  writeFileSync(join(alpha, 'src', 'main.c'), 'int main(void) { return 0; }\n');
  writeFileSync(join(alpha, 'naïve doc.txt'), 'first line\n');
  git(alpha, 'init', '-q');
  git(alpha, 'add', '.');
  git(alpha, 'commit', '-q', '-m', 'start');
  // A submodule with an edit inside, whose own configuration names a filter that must not run, and a
  // file routed to a filter that only the repository's configuration defines.
  const libOrigin = join(home, 'origins', 'lib');
  mkdirSync(libOrigin, { recursive: true });
  writeFileSync(join(libOrigin, 'lib.c'), 'int lib;\n');
  writeFileSync(join(libOrigin, '.gitattributes'), '*.c filter=ran\n');
  git(libOrigin, 'init', '-q');
  git(libOrigin, 'add', '.');
  git(libOrigin, 'commit', '-q', '-m', 'lib');
  git(alpha, '-c', 'protocol.file.allow=always', 'submodule', 'add', '-q', libOrigin, 'lib');
  writeFileSync(join(alpha, '.gitattributes'), '*.secret filter=crypt\n');
  writeFileSync(join(alpha, 'vault.secret'), 'sealed\n');
  git(alpha, 'add', '.');
  git(alpha, 'commit', '-q', '-m', 'lib and vault');
  const marker = join(home, 'filter-ran');
  git(join(alpha, 'lib'), 'config', 'filter.ran.clean', `touch '${marker}'; cat`);
  git(alpha, 'config', 'filter.crypt.clean', `touch '${marker}'; cat`);
  writeFileSync(join(alpha, 'lib', 'lib.c'), 'int lib = 1;\n');
  writeFileSync(join(alpha, 'vault.secret'), 'opened\n');
  writeFileSync(join(alpha, 'README.md'), '# Alpha\n\nNow with a second line.\n');
  writeFileSync(join(alpha, 'notes.txt'), 'untracked\n');
  writeFileSync(join(alpha, 'naïve doc.txt'), 'first line\na second line\n');
  // Memory: the project's own instructions and the user's.
  writeFileSync(join(alpha, 'CLAUDE.md'), '# Alpha project rules\n');
  mkdirSync(join(home, '.claude'), { recursive: true });
  writeFileSync(join(home, '.claude', 'CLAUDE.md'), '# My global rules\n');

  const betaSession = randomUUID();
  const runs = {
    alphaFirst: writeRun(home, { cwd: alpha, prompt: 'Add a login form to the alpha app', sessionId: 'sess-alpha', minutesAgo: 50 }),
    alphaResumed: writeRun(home, { cwd: alpha, prompt: 'continue', name: 'Alpha login form', sessionId: 'sess-alpha', minutesAgo: 30 }),
    alphaSolo: writeRun(home, { cwd: alpha + '/', prompt: 'Explain the zebra-striped table code', minutesAgo: 20 }),
    beta: writeRun(home, { cwd: beta, prompt: 'Write release notes for beta', sessionId: betaSession, minutesAgo: 10 }),
    gone: writeRun(home, { cwd: gone, prompt: 'A run of a removed folder', minutesAgo: 5 }),
    loose: writeRun(home, { cwd: '', prompt: 'A question without a folder', minutesAgo: 60 }),
    // Its folder exists only on the host.
    remote: writeRun(home, { cwd: remote, prompt: 'Deploy the service on the build box', minutesAgo: 40, remoteHost: 'build-box' })
  };

  // An agent team with one task.
  const team = join(home, '.claude', 'teams', 'reviewers');
  mkdirSync(team, { recursive: true });
  writeFileSync(
    join(team, 'config.json'),
    JSON.stringify({
      name: 'reviewers',
      description: 'Code review crew',
      createdAt: Date.now(),
      leadAgentId: 'lead@reviewers',
      members: [{ agentId: 'lead@reviewers', name: 'lead' }, { agentId: 'ana@reviewers', name: 'ana' }]
    })
  );
  const tasks = join(home, '.claude', 'tasks', 'reviewers');
  mkdirSync(tasks, { recursive: true });
  writeFileSync(join(tasks, '1.json'), JSON.stringify({ id: '1', subject: 'Review the login form', status: 'pending' }));

  // Two Claude CLI sessions of the beta folder: one never imported, and the CLI's own record of the
  // beta run's session (this program ran it).
  let sessionId = null;
  if (transcript) {
    sessionId = randomUUID();
    const source = readFileSync(transcript, 'utf8');
    const original = JSON.parse(source.split('\n').find((l) => l.includes('"sessionId"'))).sessionId;
    const dir = join(home, '.claude', 'projects', beta.replace(/[/\\]/g, '-'));
    mkdirSync(dir, { recursive: true });
    for (const id of [sessionId, betaSession])
      writeFileSync(join(dir, `${id}.jsonl`), source.split(original).join(id).split('"/WORK"').join(JSON.stringify(beta)));
  }
  return { folders: { alpha, beta, gone, pinned, remote }, filterMarker: marker, runs, sessionId, ownSessionId: transcript ? betaSession : null };
}

// Many runs for the list benchmark: 40 folders, every third run continuing the session before it.
function manyRuns(home, count) {
  const folders = Array.from({ length: 40 }, (_, i) => join(home, 'projects', `p${String(i).padStart(2, '0')}`));
  let session = null;
  for (let i = 0; i < count; i++) {
    if (i % 3 !== 2) session = `sess-${i}`;
    writeRun(home, { cwd: folders[i % folders.length], prompt: `Task number ${i}: tidy module ${i % 97}`, sessionId: session, minutesAgo: count - i });
  }
  return { folders, runs: count };
}

const args = parseArgs(process.argv.slice(2));
const out = args.runs > 0 ? manyRuns(args.home, args.runs) : scenarioHome(args.home, args.transcript);
console.log(JSON.stringify(out));
