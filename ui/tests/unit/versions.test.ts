import { describe, expect, it } from 'vitest';

import { createLatestFirmwareCache, followLatestFirmware } from '../../src/devices/firmware-latest';
import { compareVersions, isNewerVersion } from '../../src/devices/versions';

describe('firmware versions', () => {
  it.each([
    ['v1.2.10', '1.2.9-beta', 1],
    ['1.2', '1.2.0', 0],
    ['1.2.0+b7', 'V1.2', 0],
    ['1.x.3', '1.0.3', 0],
    ['2+b', '1.9.9', 1],
    ['1.9', '1.10', -1],
    ['', '0', 0],
  ])('%s against %s compares %i', (a, b, result) => {
    expect(compareVersions(a, b)).toBe(result);
  });

  it.each([
    ['v1.2.10', '1.2.9-beta', true],
    ['1.2', '1.2.0', false],
    ['v', '1.0.0', false],
    ['beta', '1.0.0', false],
    ['2.0.0', '', false],
    ['2.5.0', '2.4.1', true],
  ])('%s is newer than %s: %s', (candidate, current, newer) => {
    expect(isNewerVersion(candidate, current)).toBe(newer);
  });
});

describe('the latest-firmware cache', () => {
  function deferredLookup() {
    const calls: {
      variant: string;
      resolve: (v: { version?: unknown } | null) => void;
      reject: (e: unknown) => void;
    }[] = [];
    const lookup = (variant: string) =>
      new Promise<{ version?: unknown } | null>((resolve, reject) => calls.push({ variant, resolve, reject }));
    return { calls, cache: createLatestFirmwareCache(lookup) };
  }

  it('makes one call for two notices of one variant, and keeps a failure as none', async () => {
    const { calls, cache } = deferredLookup();
    const a = cache.latest('qorvi-vask');
    const b = cache.latest('qorvi-vask');
    const c = cache.latest('qorvi-tessid');
    expect(calls.map((x) => x.variant)).toEqual(['qorvi-vask', 'qorvi-tessid']);
    calls[0]!.resolve({ version: '2.5.0' });
    calls[1]!.reject(new Error('offline'));
    expect(await Promise.all([a, b, c])).toEqual(['2.5.0', '2.5.0', null]);
    expect(await cache.latest('qorvi-tessid')).toBeNull();
    expect(calls).toHaveLength(2);
  });

  it('drops an answer that arrives after the device changed', async () => {
    const { calls, cache } = deferredLookup();
    const seen: (string | null)[] = [];
    const follower = followLatestFirmware(cache, (v) => seen.push(v));
    follower.follow('slow-variant');
    follower.follow('fast-variant');
    calls[1]!.resolve({ version: '3.0.0' });
    await Promise.resolve();
    await Promise.resolve();
    calls[0]!.resolve({ version: '9.9.9' });
    await new Promise((r) => setTimeout(r, 0));
    expect(seen).toEqual([null, null, '3.0.0']);
  });
});
