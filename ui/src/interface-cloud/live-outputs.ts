// The outputs a device's controller description lists, as live control and
// the remote commands name them.

export interface LiveOutput {
  /** The entry's `id` as text. */
  id: string;
  /** The name the device's control topic takes: "output<N>" for a numbered output, else the id. */
  wireId: string;
  name: string | null;
  motor: boolean;
}

const isRecord = (value: unknown): value is Record<string, unknown> =>
  typeof value === 'object' && value !== null && !Array.isArray(value);

const asText = (value: unknown): string =>
  typeof value === 'string' ? value : typeof value === 'object' ? JSON.stringify(value) : String(value);

/** "output" + N for an id that is N in digits, optionally after "output" or "output-" in any case; else the id. */
export function wireIdOf(id: string): string {
  const numbered = /^(?:output-?)?([0-9]+)$/i.exec(id);
  return numbered ? `output${numbered[1]}` : id;
}

/** Every entry of `peripherals.outputs` that has an `id`, in order. */
export function outputsFromController(controller: unknown): LiveOutput[] {
  const peripherals = isRecord(controller) ? controller.peripherals : undefined;
  const outputs = isRecord(peripherals) ? peripherals.outputs : undefined;
  if (!Array.isArray(outputs)) return [];
  return outputs.flatMap((entry): LiveOutput[] => {
    if (!isRecord(entry) || entry.id === undefined || entry.id === null) return [];
    const id = asText(entry.id);
    const name = entry.name === undefined || entry.name === null ? null : asText(entry.name);
    return [{ id, wireId: wireIdOf(id), name, motor: entry.type === 'motor' }];
  });
}
