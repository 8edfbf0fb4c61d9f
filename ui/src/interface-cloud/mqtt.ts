// The few MQTT 3.1.1 packets live control speaks, byte for byte: CONNECT
// with a clean session, PUBLISH at quality of service 0, PINGREQ and
// DISCONNECT, and the return code of the broker's CONNACK.

const utf8 = new TextEncoder();

/** A string: its UTF-8 byte count in 2 bytes big-endian, then the bytes. */
export function mqttString(text: string): Uint8Array {
  const bytes = utf8.encode(text);
  const out = new Uint8Array(2 + bytes.length);
  out[0] = (bytes.length >> 8) & 0xff;
  out[1] = bytes.length & 0xff;
  out.set(bytes, 2);
  return out;
}

/** The variable-length integer: 7 bits per byte, lowest group first, the high bit on every byte but the last. */
export function remainingLength(length: number): Uint8Array {
  const out: number[] = [];
  let rest = length;
  do {
    let byte = rest % 128;
    rest = Math.floor(rest / 128);
    if (rest > 0) byte |= 0x80;
    out.push(byte);
  } while (rest > 0);
  return Uint8Array.from(out);
}

function packet(first: number, parts: Uint8Array[]): Uint8Array {
  const bodyLength = parts.reduce((sum, p) => sum + p.length, 0);
  const length = remainingLength(bodyLength);
  const out = new Uint8Array(1 + length.length + bodyLength);
  out[0] = first;
  out.set(length, 1);
  let at = 1 + length.length;
  for (const part of parts) {
    out.set(part, at);
    at += part.length;
  }
  return out;
}

const KEEP_ALIVE_SECONDS = 60;

/** CONNECT: protocol "MQTT" level 4, clean session only, keep-alive 60 s, the client identifier. */
export function connectPacket(clientId: string): Uint8Array {
  return packet(0x10, [
    mqttString('MQTT'),
    Uint8Array.of(4, 0x02, (KEEP_ALIVE_SECONDS >> 8) & 0xff, KEEP_ALIVE_SECONDS & 0xff),
    mqttString(clientId),
  ]);
}

/** PUBLISH at quality of service 0, neither duplicate nor retained: the topic, then the payload. */
export function publishPacket(topic: string, payload: string): Uint8Array {
  return packet(0x30, [mqttString(topic), utf8.encode(payload)]);
}

export const PINGREQ = Uint8Array.of(0xc0, 0x00);
export const DISCONNECT = Uint8Array.of(0xe0, 0x00);

/** The return code of a CONNACK (first byte 0x20, code in the fourth), or null for any other message. */
export function connackReturnCode(message: Uint8Array): number | null {
  if (message.length < 4 || message[0] !== 0x20) return null;
  return message[3] ?? null;
}
