import { describe, expect, it, vi } from 'vitest';

import { loadCloudSession, loadStoredHardwareToken, saveCloudSession } from '../../src/interface-cloud/session-storage';
import { memoryStorage } from '../../src/storage/local';
import { createProtectedRecords, type SealingHost } from '../../src/storage/protected';

const KEYS = 'qorvi_lan_keys';
const SESSION = 'qorvi_cloud_session';
const TOKEN = 'qorvi_hardware_token';

/** A host that seals reversibly under the record's name, and can be made slow or refusing. */
function fakeHost() {
  const calls: string[] = [];
  const host: SealingHost & { delays: number[] } = {
    delays: [],
    async seal(key, text) {
      calls.push(`seal ${key}`);
      const delay = host.delays.shift() ?? 0;
      if (delay) await new Promise((r) => setTimeout(r, delay));
      return `sealed(${key}):${Buffer.from(text).toString('base64')}`;
    },
    async unseal(key, sealed) {
      calls.push(`unseal ${key}`);
      const prefix = `sealed(${key}):`;
      if (!sealed.startsWith(prefix)) throw 'the sealed record does not open';
      return Buffer.from(sealed.slice(prefix.length), 'base64').toString();
    },
  };
  return { host, calls };
}

const sealedValue = (key: string, text: string) =>
  JSON.stringify({ qorviSealed: `sealed(${key}):${Buffer.from(text).toString('base64')}` });

describe('protected records', () => {
  it('unseal at start and answer reads at once', async () => {
    const { host } = fakeHost();
    const storage = memoryStorage({ [KEYS]: sealedValue(KEYS, '{"a":"k"}') });
    const records = createProtectedRecords(storage, host);
    expect(records.read(KEYS)).toBeNull();
    await records.prime();
    expect(records.read(KEYS)).toBe('{"a":"k"}');
    expect(records.read(SESSION)).toBeNull();
  });

  it('read a record from before sealing, then store it sealed at once', async () => {
    const { host } = fakeHost();
    const storage = memoryStorage({ [TOKEN]: '{"token_id":"t1","token":"secret","label":"Lab"}' });
    const records = createProtectedRecords(storage, host);
    await records.prime();
    expect(records.read(TOKEN)).toBe('{"token_id":"t1","token":"secret","label":"Lab"}');
    expect(storage.dump()[TOKEN]).toBe(sealedValue(TOKEN, '{"token_id":"t1","token":"secret","label":"Lab"}'));
    expect(storage.dump()[TOKEN]).not.toContain('secret');
  });

  it.each([
    ['sealed under another record', sealedValue(SESSION, '{"a":"k"}')],
    ['a tampered text', JSON.stringify({ qorviSealed: 'sealed(qorvi_lan_kays):e30=' })],
  ])('read %s as absent, log no content, and keep it until a write', async (_, stored) => {
    const { host } = fakeHost();
    const storage = memoryStorage({ [KEYS]: stored });
    const warn = vi.fn();
    const records = createProtectedRecords(storage, host, { warn });
    await records.prime();
    expect(records.read(KEYS)).toBeNull();
    expect(warn).toHaveBeenCalledTimes(1);
    expect(String(warn.mock.calls[0]?.[0])).toMatch(/^\[secure-store\]/);
    expect(JSON.stringify(warn.mock.calls)).not.toContain('"a"');
    expect(storage.dump()[KEYS]).toBe(stored);
    await records.write(KEYS, '{"b":"k2"}');
    expect(storage.dump()[KEYS]).toBe(sealedValue(KEYS, '{"b":"k2"}'));
  });

  it("keep one key's writes in call order, whatever each seal takes", async () => {
    const { host } = fakeHost();
    host.delays = [30, 0, 0];
    const storage = memoryStorage();
    const records = createProtectedRecords(storage, host);
    void records.write(KEYS, '{"n":1}');
    void records.write(KEYS, null);
    void records.write(KEYS, '{"n":3}');
    expect(records.read(KEYS)).toBe('{"n":3}');
    await records.settled();
    expect(storage.dump()[KEYS]).toBe(sealedValue(KEYS, '{"n":3}'));

    host.delays = [30];
    void records.write(KEYS, '{"n":4}');
    void records.write(KEYS, null);
    await records.settled();
    expect(storage.dump()).toEqual({});
  });

  it('write nothing without a host, yet still read a record from before', async () => {
    const storage = memoryStorage({ [SESSION]: '{"accessToken":"t"}', [KEYS]: sealedValue(KEYS, '{}') });
    const records = createProtectedRecords(storage, null, { warn() {} });
    await records.prime();
    expect(records.read(SESSION)).toBe('{"accessToken":"t"}');
    expect(records.read(KEYS)).toBeNull();
    await records.write(TOKEN, '{"token":"x"}');
    expect(storage.dump()[TOKEN]).toBeUndefined();
    expect(storage.dump()[SESSION]).toBe('{"accessToken":"t"}');
  });

  it('store nothing when sealing fails', async () => {
    const { host } = fakeHost();
    host.seal = async () => {
      throw 'no storage key';
    };
    const storage = memoryStorage();
    const records = createProtectedRecords(storage, host, { warn() {} });
    await records.write(KEYS, '{"a":"k"}');
    expect(storage.dump()).toEqual({});
  });
});

describe('the cloud session record', () => {
  const recordsWith = (text: string | null) => {
    const writes: [string, string | null][] = [];
    return {
      writes,
      read: () => text,
      write: async (key: string, value: string | null) => void writes.push([key, value]),
    };
  };

  it.each([
    ['nothing stored', null, null],
    ['not JSON', '{"accessToken":', null],
    ['a blank token', '{"accessToken":"  "}', null],
    ['a token that is not text', '{"accessToken":5}', null],
    [
      'a full record',
      '{"accessToken":"a","refreshToken":"r","idToken":"i","expiresAt":5000,"updatedAt":4000}',
      { accessToken: 'a', refreshToken: 'r', idToken: 'i', expiresAt: 5000, updatedAt: 4000 },
    ],
    [
      'blank and ill-typed fields',
      '{"accessToken":"a","refreshToken":" ","idToken":3,"expiresAt":"5000","updatedAt":null}',
      { accessToken: 'a', refreshToken: null, idToken: null, expiresAt: null, updatedAt: 777 },
    ],
  ])('reads %s', (_, text, want) => {
    expect(loadCloudSession(recordsWith(text), () => 777)).toEqual(want);
  });

  it('is written with its five fields in order, or removed', () => {
    const records = recordsWith(null);
    saveCloudSession(records, { updatedAt: 2, expiresAt: null, idToken: null, refreshToken: 'r', accessToken: 'a' });
    saveCloudSession(records, null);
    expect(records.writes).toEqual([
      [SESSION, '{"accessToken":"a","refreshToken":"r","idToken":null,"expiresAt":null,"updatedAt":2}'],
      [SESSION, null],
    ]);
  });

  it('reads the hardware token when it is JSON', () => {
    expect(loadStoredHardwareToken(recordsWith('{"token_id":"t","token":"x","label":"L"}'))).toEqual({
      token_id: 't',
      token: 'x',
      label: 'L',
    });
    expect(loadStoredHardwareToken(recordsWith('token'))).toBeNull();
    expect(loadStoredHardwareToken(recordsWith(null))).toBeNull();
  });
});
