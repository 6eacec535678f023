import { describe, expect, it } from 'vitest';
import { DebugLog, LOG_CAPACITY, redact, tagFilter, type LogEnvironment } from './log';

function makeLog(setting: string | null, debugParam = false) {
  const printed: string[] = [];
  const env: LogEnvironment = {
    readSetting: () => setting,
    hasDebugParam: () => debugParam,
    console: {
      debug: (...args: unknown[]) => printed.push(args.join(' ')),
      warn: (...args: unknown[]) => printed.push(args.join(' '))
    },
    now: () => new Date(2024, 0, 2, 3, 4, 5, 6)
  };
  return { log: new DebugLog(env), printed };
}

describe('tag filter', () => {
  it.each([
    ['1', ['api', 'bus', 'replay'], [true, true, true]],
    ['api,bus', ['api', 'BUS', 'replay'], [true, true, false]],
    ['-replay', ['api', 'bus', 'replay'], [true, true, false]],
    ['api,-api', ['api', 'bus'], [false, false]],
    ['', ['api'], [true]]
  ])('"%s"', (setting, tags, expected) => {
    const accepts = tagFilter(setting);
    expect(tags.map(accepts)).toEqual(expected);
  });
});

describe('debug log', () => {
  it('is off without the setting or the query parameter; warnings are kept anyway', () => {
    const { log, printed } = makeLog(null);
    log.debug('api', 'hidden');
    log.warn('api', 'shown');
    expect(log.list().map((e) => [e.level, e.text])).toEqual([['warn', 'shown']]);
    expect(printed).toEqual(['[qrl:api] shown']);
  });

  it('logs every tag with only the debug query parameter', () => {
    const { log } = makeLog(null, true);
    log.debug('bus', 'x');
    expect(log.count()).toBe(1);
  });

  it('keeps the newest 2,000 entries', () => {
    const { log } = makeLog('1');
    for (let i = 0; i <= LOG_CAPACITY; i++) log.debug('t', `entry ${i}`);
    expect(log.count()).toBe(LOG_CAPACITY);
    expect(log.list()[0].text).toBe('entry 1');
    expect(log.list().at(-1)?.text).toBe(`entry ${LOG_CAPACITY}`);
    log.clear();
    expect(log.count()).toBe(0);
  });

  it('copies as one line per entry and masks API keys', () => {
    const { log, printed } = makeLog('1');
    log.debug('api', 'settings', { apiKey: 'sk-secret', nested: { anthropic_api_key: 'k2' }, model: 'm' });
    log.warn('ws', 'closed', 1006);
    expect(log.text()).toBe(
      '[03:04:05.006] [api] settings {"apiKey":"***","nested":{"anthropic_api_key":"***"},"model":"m"}\n' +
        '[03:04:05.006] [WARN:ws] closed 1006'
    );
    expect(printed.join('\n')).not.toContain('sk-secret');
  });

  it('redacts every key name that holds an API key, inside lists too', () => {
    expect(redact([{ api_key: 'a', primaryApiKey: 'b', apiKeyHint: 'c' }])).toEqual([
      { api_key: '***', primaryApiKey: '***', apiKeyHint: 'c' }
    ]);
  });

  it('redacts the secrets of providers and MCP servers', () => {
    const config = { command: 'npx', env: { TOKEN: 's1' } };
    expect(
      redact({
        patch: { platform_credentials: [{ platform_id: 'x', api_key: 's2', extra_env: { K: 's3' } }] },
        add: { name: 'w', envVars: { K: 's4' }, headers: { Authorization: 's5' }, configJson: JSON.stringify(config) },
        codex: { config: { url: 'https://x', http_headers: { A: 's6' } } }
      })
    ).not.toSatisfy((v: unknown) => /s[1-6]/.test(JSON.stringify(v)));
  });
});
