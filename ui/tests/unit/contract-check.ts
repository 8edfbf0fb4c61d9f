// The checks of the page against the back end's contract (written by
// `qorvi-harness --list-contract`): the arguments a wrapper sends against the
// command table's kinds, the record types of the bridge against the declared
// records, and the page's event map against the event table. Each check
// answers the faults it finds as texts, so that a test can also hand it a
// fabricated wrapper or source and see it refused.

import { readFileSync } from 'node:fs';

import ts from 'typescript';

export interface ContractParam {
  name: string;
  kind: string;
  optional: boolean;
}
export interface ContractCommand {
  name: string;
  runs: 'in_place' | 'task';
  params: ContractParam[];
}
export interface ContractMember {
  name: string;
  kind: string;
  nullable: boolean;
}
export interface ContractRecord {
  name: string;
  members: ContractMember[];
  open: boolean;
}
export interface ContractEvent {
  name: string;
  payload: string | null;
}
export interface Contract {
  commands: ContractCommand[];
  records: ContractRecord[];
  events: ContractEvent[];
}

export function readContract(): Contract {
  const path = process.env.QORVI_CONTRACT;
  if (!path) throw new Error('QORVI_CONTRACT names no contract file (CTest sets it)');
  return JSON.parse(readFileSync(path, 'utf8')) as Contract;
}

// ---- Arguments ----

const INTEGER_MAX: Record<string, number> = { u16: 0xffff, u32: 0xffffffff, u64: Number.MAX_SAFE_INTEGER };

/** A value of each argument kind, at the edge of its range where it has one. */
export const KIND_SAMPLES: Record<string, unknown> = {
  text: 'text sample',
  u16: INTEGER_MAX.u16,
  u32: INTEGER_MAX.u32,
  u64: INTEGER_MAX.u64,
  f32: 2.5,
  boolean: false,
  json: { list: [1, 'a', null], on: true },
  status_peers: [{ deviceId: 'AA', ip: '10.0.0.2', keyB64: 'a2V5' }],
};

const isRecord = (v: unknown): v is Record<string, unknown> => typeof v === 'object' && v !== null && !Array.isArray(v);

function isJson(v: unknown): boolean {
  if (v === null || typeof v === 'string' || typeof v === 'boolean') return true;
  if (typeof v === 'number') return Number.isFinite(v);
  if (Array.isArray(v)) return v.every(isJson);
  return isRecord(v) && Object.values(v).every(isJson);
}

/** Why `value` cannot be sent for an argument of `kind`, or null when it can. */
export function argumentFault(param: ContractParam, value: unknown): string | null {
  const shown = typeof value === 'number' ? String(value) : JSON.stringify(value);
  if (value === undefined) return `${param.name} is left out; an absent argument is sent as null`;
  if (value === null) return param.optional ? null : `${param.name} is required and sent as null`;
  const wrong = `${param.name} is ${param.kind} and sent as ${shown}`;
  switch (param.kind) {
    case 'text':
      return typeof value === 'string' ? null : wrong;
    case 'boolean':
      return typeof value === 'boolean' ? null : wrong;
    case 'f32':
      return typeof value === 'number' && Number.isFinite(value) ? null : wrong;
    case 'json':
      return isJson(value) ? null : wrong;
    case 'u16':
    case 'u32':
    case 'u64':
      return Number.isInteger(value) && (value as number) >= 0 && (value as number) <= INTEGER_MAX[param.kind]!
        ? null
        : wrong;
    case 'status_peers':
      return Array.isArray(value) &&
        value.every(
          (p) =>
            isRecord(p) &&
            Object.keys(p).sort().join() === 'deviceId,ip,keyB64' &&
            Object.values(p).every((f) => typeof f === 'string'),
        )
        ? null
        : wrong;
    default:
      return `${param.name} has the kind ${param.kind}, which this check has no sample of`;
  }
}

export type Sent = Array<[string, Record<string, unknown>]>;
export type Wrapper = (...args: unknown[]) => Promise<unknown>;
/** Calls the wrapper with these arguments and answers the commands it sent. */
export type Drive = (wrapper: Wrapper, args: unknown[]) => Promise<Sent>;

/** A marker text per position, to find which argument a position becomes. */
const marker = (i: number) => `\u0001position ${i}`;

/**
 * Drives one wrapper three times: with a marker per position (which position
 * becomes which argument), with a sample of each argument's kind in its
 * position (each sent unchanged and of its kind), and with the positions its
 * caller may leave out left out (each becomes an optional argument, sent as
 * null). `optional` says which positions the wrapper's own signature lets a
 * caller leave out; `fixed` gives the arguments of a wrapper that takes
 * records rather than one value per argument.
 */
export async function wrapperFaults(
  name: string,
  wrapper: Wrapper,
  commands: Map<string, ContractCommand>,
  drive: Drive,
  optional: readonly boolean[],
  fixed?: unknown[],
): Promise<string[]> {
  const faults: string[] = [];
  const markers = fixed ?? Array.from({ length: wrapper.length }, (_, i) => marker(i));
  const probed = await drive(wrapper, markers);
  if (probed.length === 0) return [`${name} calls no command`];

  // Which position each page argument came from.
  const positionOf = new Map<string, { position: number; param: ContractParam }>();
  for (const [cmd, given] of probed) {
    const command = commands.get(cmd);
    if (!command) {
      faults.push(`${name} calls ${cmd}, which the back end does not have`);
      continue;
    }
    const sentNames = Object.keys(given).sort().join(', ');
    const wanted = command.params
      .map((p) => p.name)
      .sort()
      .join(', ');
    if (sentNames !== wanted) faults.push(`${name} sends ${cmd} the arguments [${sentNames}], not [${wanted}]`);
    for (const param of command.params) {
      const position = markers.indexOf(given[param.name]);
      if (fixed === undefined && position >= 0) positionOf.set(`${cmd}.${param.name}`, { position, param });
    }
  }
  if (faults.length > 0) return faults;

  const check = (sent: Sent, run: string, expected: (cmd: string, param: ContractParam) => unknown) => {
    for (const [cmd, given] of sent) {
      for (const param of commands.get(cmd)?.params ?? []) {
        const value = given[param.name];
        const fault = argumentFault(param, value);
        if (fault) {
          faults.push(`${name} ${run}: ${cmd}: ${fault}`);
          continue;
        }
        const want = expected(cmd, param);
        if (want !== undefined && JSON.stringify(value) !== JSON.stringify(want))
          faults.push(`${name} ${run}: ${cmd}.${param.name} is sent as ${JSON.stringify(value)}, not as given`);
      }
    }
  };

  const typed = [...markers];
  for (const { position, param } of positionOf.values())
    typed[position] = KIND_SAMPLES[param.kind] ?? markers[position];
  check(await drive(wrapper, typed), 'with a sample of each kind', (cmd, param) =>
    positionOf.has(`${cmd}.${param.name}`) ? KIND_SAMPLES[param.kind] : undefined,
  );

  const leftOut = [...positionOf.values()].filter(({ position }) => optional[position]);
  for (const { position, param } of leftOut)
    if (!param.optional) faults.push(`${name} lets its caller leave out ${param.name}, which the back end requires`);
  if (leftOut.length > 0) {
    const absent = [...typed];
    for (const { position } of leftOut) absent[position] = undefined;
    check(await drive(wrapper, absent), 'with its optional arguments left out', () => undefined);
  }
  return faults;
}

// ---- Wrappers, records and events, read from the bridge's own sources ----

/**
 * For every function-valued property of an object literal in the sources
 * (the wrappers), which of its parameters a caller may leave out: marked
 * optional, given a default, or typed to admit undefined or null.
 */
export function optionalParameters(sources: string[]): Map<string, boolean[]> {
  const out = new Map<string, boolean[]>();
  const mayBeLeftOut = (p: ts.ParameterDeclaration) =>
    p.questionToken !== undefined ||
    p.initializer !== undefined ||
    (p.type !== undefined &&
      ts.isUnionTypeNode(p.type) &&
      p.type.types.some(
        (t) =>
          t.kind === ts.SyntaxKind.UndefinedKeyword ||
          (ts.isLiteralTypeNode(t) && t.literal.kind === ts.SyntaxKind.NullKeyword),
      ));
  for (const [i, text] of sources.entries()) {
    const file = ts.createSourceFile(`wrappers-${i}.ts`, text, ts.ScriptTarget.Latest, true);
    const visit = (node: ts.Node) => {
      if (ts.isMethodDeclaration(node) && ts.isObjectLiteralExpression(node.parent))
        out.set(propertyName(node.name), node.parameters.map(mayBeLeftOut));
      else if (
        ts.isPropertyAssignment(node) &&
        (ts.isArrowFunction(node.initializer) || ts.isFunctionExpression(node.initializer))
      )
        out.set(propertyName(node.name), node.initializer.parameters.map(mayBeLeftOut));
      ts.forEachChild(node, visit);
    };
    visit(file);
  }
  return out;
}

interface Declared {
  interfaces: Map<string, ts.InterfaceDeclaration>;
  aliases: Map<string, ts.TypeNode>;
}

function declarations(sources: string[]): Declared {
  const out: Declared = { interfaces: new Map(), aliases: new Map() };
  for (const [i, text] of sources.entries()) {
    const file = ts.createSourceFile(`source-${i}.ts`, text, ts.ScriptTarget.Latest, true);
    for (const statement of file.statements) {
      if (ts.isInterfaceDeclaration(statement)) out.interfaces.set(statement.name.text, statement);
      else if (ts.isTypeAliasDeclaration(statement)) out.aliases.set(statement.name.text, statement.type);
    }
  }
  return out;
}

const propertyName = (name: ts.PropertyName): string =>
  ts.isIdentifier(name) || ts.isStringLiteral(name) ? name.text : name.getText();

/** The union's members with null and undefined taken out, and whether null was among them. */
function nonNull(type: ts.TypeNode): { types: ts.TypeNode[]; nullable: boolean } {
  const types = ts.isUnionTypeNode(type) ? [...type.types] : [type];
  const isNull = (t: ts.TypeNode) => ts.isLiteralTypeNode(t) && t.literal.kind === ts.SyntaxKind.NullKeyword;
  const isUndefined = (t: ts.TypeNode) => t.kind === ts.SyntaxKind.UndefinedKeyword;
  return { types: types.filter((t) => !isNull(t) && !isUndefined(t)), nullable: types.some(isNull) };
}

/** The type admits null, itself or through an alias (JsonValue) or as unknown. */
function admitsNull(type: ts.TypeNode, declared: Declared): boolean {
  if (nonNull(type).nullable || type.kind === ts.SyntaxKind.UnknownKeyword) return true;
  const parts = ts.isUnionTypeNode(type) ? [...type.types] : [type];
  return parts.some((t) => {
    const alias = ts.isTypeReferenceNode(t) ? declared.aliases.get(t.typeName.getText()) : undefined;
    return alias !== undefined && admitsNull(alias, declared);
  });
}

const INTEGER_KINDS = new Set(['u8', 'u16', 'u32', 'u64', 'i32', 'i64', 'f64']);

/** Why the page's type cannot hold the back end's kind, or null when it can. */
function typeFault(type: ts.TypeNode, kind: string, declared: Declared): string | null {
  const text = type.getText();
  const parts = nonNull(type).types;
  if (parts.length === 0) return `${text} holds no ${kind}`;
  const list = /^list<(.+)>$/.exec(kind);
  const map = /^map<(.+)>$/.exec(kind);
  for (const part of parts) {
    let fault: string | null = null;
    const reference = ts.isTypeReferenceNode(part) ? part.typeName.getText() : undefined;
    if (kind === 'json' && (reference === 'JsonValue' || reference === 'JsonObject')) {
      continue;
    } else if (list) {
      const element = ts.isArrayTypeNode(part)
        ? part.elementType
        : ts.isTypeReferenceNode(part) && part.typeName.getText() === 'Array'
          ? part.typeArguments?.[0]
          : undefined;
      fault = element ? typeFault(element, list[1]!, declared) : `${text} is not a list`;
    } else if (map) {
      const value =
        ts.isTypeReferenceNode(part) && part.typeName.getText() === 'Record' ? part.typeArguments?.[1] : undefined;
      fault = value ? typeFault(value, map[1]!, declared) : `${text} is not a map (Record<string, …>)`;
    } else if (ts.isTypeReferenceNode(part) && declared.aliases.has(part.typeName.getText())) {
      fault = typeFault(declared.aliases.get(part.typeName.getText())!, kind, declared);
    } else if (kind === 'text') {
      const ok =
        part.kind === ts.SyntaxKind.StringKeyword || (ts.isLiteralTypeNode(part) && ts.isStringLiteral(part.literal));
      fault = ok ? null : `${text} is not a text`;
    } else if (kind === 'boolean') {
      const ok =
        part.kind === ts.SyntaxKind.BooleanKeyword ||
        (ts.isLiteralTypeNode(part) &&
          (part.literal.kind === ts.SyntaxKind.TrueKeyword || part.literal.kind === ts.SyntaxKind.FalseKeyword));
      fault = ok ? null : `${text} is not a boolean`;
    } else if (INTEGER_KINDS.has(kind)) {
      fault = part.kind === ts.SyntaxKind.NumberKeyword ? null : `${text} is not a number`;
    } else if (kind === 'json') {
      const ok =
        part.kind === ts.SyntaxKind.UnknownKeyword ||
        (ts.isTypeReferenceNode(part) && ['JsonValue', 'JsonObject'].includes(part.typeName.getText()));
      fault = ok ? null : `${text} is not a JSON value`;
    } else {
      fault = ts.isTypeReferenceNode(part) && part.typeName.getText() === kind ? null : `${text} is not ${kind}`;
    }
    if (fault) return fault;
  }
  return null;
}

/** The faults of one page interface against the record of its name. */
function recordFaults(record: ContractRecord, declared: Declared): string[] {
  const node = declared.interfaces.get(record.name)!;
  const faults: string[] = [];
  const properties = new Map<string, ts.PropertySignature>();
  for (const member of node.members) {
    if (ts.isPropertySignature(member)) properties.set(propertyName(member.name), member);
    else if (ts.isIndexSignatureDeclaration(member) && !record.open)
      faults.push(`${record.name} takes any member on the page, but the back end writes only the ones it names`);
  }
  for (const member of record.members) {
    const property = properties.get(member.name);
    if (!property) {
      faults.push(`${record.name}.${member.name} is written by the back end and missing on the page`);
      continue;
    }
    if (!property.type) continue;
    if (member.nullable && !admitsNull(property.type, declared))
      faults.push(`${record.name}.${member.name} may be null, which the page's type does not admit`);
    const fault = typeFault(property.type, member.kind, declared);
    if (fault) faults.push(`${record.name}.${member.name}: ${fault} (the back end writes ${member.kind})`);
  }
  // Also in an open record: the members it keeps beyond the named ones are
  // written flat, so the page reaches them through an index signature.
  for (const name of properties.keys())
    if (!record.members.some((m) => m.name === name))
      faults.push(`${record.name}.${name} is read by the page and not written by the back end`);
  return faults;
}

/**
 * Every interface of the sources that names a declared record is checked
 * member by member; the page's interfaces that name no record are answered
 * in `undeclared`, for the caller to hold against the ones it expects.
 */
export function recordTypeFaults(
  sources: string[],
  contract: Contract,
): { faults: string[]; checked: string[]; undeclared: string[] } {
  const declared = declarations(sources);
  const records = new Map(contract.records.map((r) => [r.name, r]));
  const faults: string[] = [];
  const checked: string[] = [];
  const undeclared: string[] = [];
  for (const name of declared.interfaces.keys()) {
    const record = records.get(name);
    if (!record) {
      undeclared.push(name);
      continue;
    }
    checked.push(name);
    faults.push(...recordFaults(record, declared));
  }
  return { faults, checked, undeclared };
}

/** The page's event map (the interface `BackendEvents`) against the back end's event table. */
export function eventMapFaults(sources: string[], contract: Contract): string[] {
  const declared = declarations(sources);
  const map = declared.interfaces.get('BackendEvents');
  if (!map) return ['the page has no event map BackendEvents'];
  const events = new Map(contract.events.map((e) => [e.name, e]));
  const faults: string[] = [];
  for (const member of map.members) {
    if (!ts.isPropertySignature(member) || !member.type) {
      faults.push(`BackendEvents holds ${member.getText()}, which is no event`);
      continue;
    }
    const name = propertyName(member.name);
    const event = events.get(name);
    if (!event) {
      faults.push(`the page listens to ${name}, which the back end does not emit`);
      continue;
    }
    const payload = member.type;
    if (event.payload === null) {
      const isNull = ts.isLiteralTypeNode(payload) && payload.literal.kind === ts.SyntaxKind.NullKeyword;
      if (!isNull) faults.push(`${name} carries no payload, but the page reads ${payload.getText()}`);
      continue;
    }
    if (!ts.isTypeReferenceNode(payload) || payload.typeName.getText() !== event.payload) {
      faults.push(`${name} carries ${event.payload}, but the page reads ${payload.getText()}`);
      continue;
    }
    const record = contract.records.find((r) => r.name === event.payload);
    if (!record) faults.push(`${name} names the undeclared record ${event.payload}`);
    else if (!declared.interfaces.has(record.name)) faults.push(`the page does not declare ${record.name}`);
    else faults.push(...recordFaults(record, declared));
  }
  return faults;
}
