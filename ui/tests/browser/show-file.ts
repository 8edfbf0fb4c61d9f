// A show file on this computer read back apart from the application: the
// sealed container opened with the key material of the C++ suite's vectors.

import { createDecipheriv, hkdfSync } from 'node:crypto';
import { readFile } from 'node:fs/promises';
import { fileURLToPath } from 'node:url';

import { expect } from 'vitest';

/** The show text of a sealed show file, opened with the key material the C++ suite's vectors hold. */
export async function unsealShowFile(path: string): Promise<string> {
  const vectors = JSON.parse(
    await readFile(fileURLToPath(new URL('../../../tests/show_container/vectors.json', import.meta.url)), 'utf8'),
  ) as { keyMaterial: string; label: string };
  const file = await readFile(path);
  expect(file.subarray(0, 9).toString('latin1')).toBe('QORVISHW\x01');
  const header = file.subarray(0, 37);
  const salt = header.subarray(9, 25);
  const nonce = header.subarray(25, 37);
  const key = Buffer.from(hkdfSync('sha256', Buffer.from(vectors.keyMaterial, 'hex'), salt, vectors.label, 32));
  const decipher = createDecipheriv('aes-256-gcm', key, nonce);
  decipher.setAAD(header);
  decipher.setAuthTag(file.subarray(file.length - 16));
  return Buffer.concat([decipher.update(file.subarray(37, file.length - 16)), decipher.final()]).toString('utf8');
}
