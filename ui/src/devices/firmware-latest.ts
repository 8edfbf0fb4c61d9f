// The latest firmware of each hardware variant, asked of the cloud once per
// page: requests for one variant share one call, and a failed lookup stays
// "none" until the page reloads.

export type LatestFirmwareLookup = (variant: string) => Promise<{ version?: unknown } | null | undefined>;

export function createLatestFirmwareCache(lookup: LatestFirmwareLookup) {
  const byVariant = new Map<string, Promise<string | null>>();
  return {
    /** The latest version text of a variant, or null when the lookup failed or named none. */
    latest(variant: string): Promise<string | null> {
      let found = byVariant.get(variant);
      if (!found) {
        found = lookup(variant).then(
          (answer) => (typeof answer?.version === 'string' ? answer.version : null),
          () => null,
        );
        byVariant.set(variant, found);
      }
      return found;
    },
  };
}

export type LatestFirmwareCache = ReturnType<typeof createLatestFirmwareCache>;

/**
 * Follows the open device's variant: each change asks the cache again, and an
 * answer that arrives after a newer change is dropped.
 */
export function followLatestFirmware(cache: LatestFirmwareCache, onLatest: (version: string | null) => void) {
  let generation = 0;
  return {
    follow(variant: string | null) {
      const mine = ++generation;
      onLatest(null);
      if (!variant) return;
      void cache.latest(variant).then((version) => {
        if (mine === generation) onLatest(version);
      });
    },
    stop() {
      generation++;
    },
  };
}
