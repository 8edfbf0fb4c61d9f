import { afterEach, describe, expect, it, vi } from 'vitest';

type Settings = typeof import('../../src/constants/storage-keys');

/** The settings module as a build with the test switches on or off makes it. */
async function settingsOfBuild(testSwitches: boolean): Promise<Settings> {
  vi.resetModules();
  vi.stubGlobal('QORVI_TEST_SWITCHES', testSwitches);
  return import('../../src/constants/storage-keys');
}

afterEach(() => {
  vi.unstubAllGlobals();
  vi.resetModules();
});

const addresses = (s: Settings) => [s.CLOUD_AUTH_BASE, s.CLOUD_USER_POOL_ENDPOINT, s.PUBLIC_AUDIO_BASE];

describe('the cloud settings', () => {
  it('have the forms the services expect', async () => {
    const s = await settingsOfBuild(false);
    expect(s.CLOUD_REGION).toBe('us-east-1');
    expect(s.CLOUD_APP_CLIENT_ID).toMatch(/^[a-z0-9]{26}$/);
    expect(s.CLOUD_USER_POOL_ID).toMatch(/^us-east-1_[A-Za-z0-9]{9}$/);
    expect(s.CLOUD_IDENTITY_POOL_ID).toMatch(/^$|^us-east-1:[0-9a-f-]{36}$/);
    expect(new URL(s.CLOUD_AUTH_BASE).protocol).toBe('https:');
    expect(new URL(s.CLOUD_USER_POOL_ENDPOINT).pathname).toBe('/');
    expect(s.PUBLIC_AUDIO_BASE).toMatch(/^http:\/\/[^/]+\/mp3\/$/);
    expect([s.AUTH_CALLBACK_PORT, s.AUTH_CALLBACK_PATH, s.TOKEN_REFRESH_MARGIN_MS]).toEqual([
      43917,
      '/auth/callback',
      300000,
    ]);
  });

  it.each([
    [true, true],
    [false, false],
  ])('point every outside service under ".invalid" exactly in the test build (%s)', async (testSwitches, invalid) => {
    const s = await settingsOfBuild(testSwitches);
    for (const address of addresses(s)) expect(new URL(address).hostname.endsWith('.invalid'), address).toBe(invalid);
  });
});
