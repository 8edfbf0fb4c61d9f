// Small helpers that many screens share: device texts from protocol entries,
// output ids, and what a device's model text means for firmware and pictures.

import type { ProtocolCommand } from './types';

/**
 * The device text for a protocol entry and a value (trimmed). A shape
 * "COMMAND or …" takes the value only when there is one; any other shape but
 * "COMMAND" takes it always, except the binary shapes "[ver=…" that carry no
 * "[TLV" record.
 */
export function buildProtocolCommandText(entry: Pick<ProtocolCommand, 'name' | 'payloadShape'>, value: string): string {
  const v = value.trim();
  const shape = entry.payloadShape;
  if (shape.startsWith('COMMAND or ')) return v === '' ? entry.name : `${entry.name}:${v}`;
  const takesPayload = shape !== 'COMMAND' && (!shape.startsWith('[ver=') || shape.includes('[TLV'));
  return takesPayload ? `${entry.name}:${v}` : entry.name;
}

/** An output id without a leading "output" or "output-" (any case); never empty. */
export function stripOutputPrefix(id: string): string {
  const stripped = id.replace(/^output-?/i, '');
  return stripped === '' ? id : stripped;
}

const VARIANT_RULES: ReadonlyArray<readonly [readonly string[], string]> = [
  [['brivo', 'qro'], 'qorvi-v2-esp32s3-brivo'],
  [['tessid', 'qrm'], 'qorvi-tessid-esp32s3'],
  [['lumkin', 'qrn'], 'qorvi-lumkin-mp3'],
  [['vask', 'qrp', 'qorvi'], 'qorvi-v2-esp32s3-secure'],
];

/** The firmware variant of a device model, the first matching rule winning; none when nothing matches. */
export function firmwareVariantForModel(model: string | null | undefined): string | null {
  const text = (model ?? '').toLowerCase();
  for (const [words, variant] of VARIANT_RULES) {
    if (words.some((w) => text.includes(w))) return variant;
  }
  return null;
}

/** "qorvi-<variant>-v<version>.bin", the prefix not doubled. */
export function firmwareFileName(variant: string, version: string): string {
  const base = variant.startsWith('qorvi-') ? variant : `qorvi-${variant}`;
  return `${base}-v${version}.bin`;
}

/** The picture of a device card for a device model or name. */
export function modelPicture(model: string | null | undefined): string {
  const text = (model ?? '').toLowerCase();
  if (text.includes('brivo')) return '/qorvi-brivo.png';
  if (text.includes('lumkin') || text.includes('qrn')) return '/lumkin.png';
  return '/qorvi-dorn.png';
}
