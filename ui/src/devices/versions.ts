// Firmware version texts compared part by part ("v1.2.10" after "1.2.9-beta").

/** The numeric parts of a version: trimmed, one leading "v" dropped, cut at "-" or "+". */
function versionParts(text: string): number[] {
  let v = text.trim();
  if (v.startsWith('v') || v.startsWith('V')) v = v.slice(1);
  const cut = v.search(/[-+]/);
  if (cut >= 0) v = v.slice(0, cut);
  return v.split('.').map((part) => {
    const digits = /^\d+/.exec(part);
    return digits ? Number(digits[0]) : 0;
  });
}

/** 1 when `a` is the later version, -1 when `b` is, 0 when they compare equal (a missing part is 0). */
export function compareVersions(a: string, b: string): 1 | -1 | 0 {
  const pa = versionParts(a);
  const pb = versionParts(b);
  for (let i = 0; i < Math.max(pa.length, pb.length); i++) {
    const x = pa[i] ?? 0;
    const y = pb[i] ?? 0;
    if (x !== y) return x > y ? 1 : -1;
  }
  return 0;
}

const versionLike = (v: unknown): v is string => typeof v === 'string' && v.trim() !== '' && /\d/.test(v);

/** Whether `candidate` is a later version than `current`; false unless both hold a digit. */
export function isNewerVersion(candidate: string | null | undefined, current: string | null | undefined): boolean {
  return versionLike(candidate) && versionLike(current) && compareVersions(candidate, current) === 1;
}
