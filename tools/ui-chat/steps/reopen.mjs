import { expect, reopenedAlike } from '../lib.mjs';

// The tools step's run reopened and reloaded, the attached image shown again each time, read back from
// the file it was saved to.
async function reopenStep(page, base, args, findings) {
  const t = args.timeout;
  findings.reopen = await reopenedAlike(page, base, findings.runId, t, async (when) => {
    const thumbnail = page.locator('[data-testid="entry"][data-kind="user"] [data-testid="attachment-thumbnail"]').first();
    await thumbnail.waitFor({ timeout: t }).catch(() => undefined);
    const image = (await thumbnail.count()) ? await thumbnail.evaluate((img) => ({ alt: img.alt, width: img.naturalWidth, src: img.src.slice(0, 22) })) : null;
    expect(image?.alt === 'dot.png' && image.width === 1 && image.src === 'data:image/png;base64,', `${when}: the attached image shows as ${JSON.stringify(image)}`);
  });
}

export const step = { name: 'reopen', backend: 'url', namedOnly: true, needs: 'tools', run: (c) => reopenStep(c.page, c.base, c.args, c.findings) };
