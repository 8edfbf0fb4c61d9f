// The one test of a JSON object that every reader of outside input shares:
// device files, stored records and the back end's answers all arrive as
// unknown values.

/** An object read from outside; its members are not checked yet. */
export type JsonObject = Record<string, unknown>;

export function isJsonObject(value: unknown): value is JsonObject {
  return typeof value === 'object' && value !== null && !Array.isArray(value);
}
