import { describe, expect, it } from 'vitest';

import {
  bleRouteHealth,
  createLanStore,
  createRouteStore,
  displayConnectionState,
  isLanRoute,
  routeOf,
  type KeyRecord,
} from '../../src/stores/routes';
import { memoryStorage } from '../../src/storage/local';

const DEMO = 'demo-qorvi-vask';

describe('route helpers', () => {
  it.each([
    ['the demo device, whatever is stored', { [DEMO]: 'ble' }, DEMO, 'wifi'],
    ['a stored enabled route', { a: 'wifi' }, 'a', 'wifi'],
    ['a route this build does not enable', { a: 'direct-wifi' }, 'a', 'ble'],
    ['nothing stored', {}, 'a', 'ble'],
    ['a name of the object prototype', {}, 'toString', 'ble'],
    ['no device', {}, null, 'ble'],
  ])('routeOf: %s', (_, routes, id, want) => {
    expect(routeOf(routes, id)).toBe(want);
  });

  it('tells the LAN routes', () => {
    expect(['ble', 'wifi', 'direct-wifi', 'cloud', 'usb', null].map(isLanRoute)).toEqual([
      false,
      true,
      true,
      false,
      false,
      false,
    ]);
  });

  it.each([
    ['ble', 'connecting', { health: 'connected' }, 'connecting'],
    ['ble', undefined, null, 'disconnected'],
    ['wifi', 'connected', { health: 'validating' }, 'connecting'],
    ['wifi', 'connected', { health: 'connected' }, 'connected'],
    ['wifi', 'connected', { health: 'error' }, 'disconnected'],
    ['wifi', 'connected', null, 'disconnected'],
  ])('displayConnectionState on %s with %s and %j is %s', (route, ble, status, want) => {
    expect(displayConnectionState(route as never, ble as never, status as never)).toBe(want);
  });

  it.each([
    [null, -60, { health: 'error', detail: 'Not visible', signal: null }],
    [{ connectionState: 'connected' }, -61, { health: 'connected', detail: '-61 dBm', signal: -61 }],
    [{ connectionState: 'connected' }, undefined, { health: 'connected', detail: null, signal: null }],
    [{ connectionState: 'connecting' }, -61, { health: 'validating', detail: 'Connecting…' }],
    [{ connectionState: 'disconnected' }, -61, { health: 'error', detail: 'Not connected' }],
  ])('bleRouteHealth(%j, %j)', (entry, rssi, want) => {
    expect(bleRouteHealth(entry as never, rssi)).toEqual(want);
  });
});

describe('the route store', () => {
  it('restores enabled pins only, puts the demo device on wifi and never pins it', () => {
    const storage = memoryStorage({
      qorvi_connection_routes: JSON.stringify({
        a: 'wifi',
        b: 'direct-wifi',
        c: 'cloud',
        d: 7,
        [DEMO]: 'ble',
        e: 'ble',
      }),
    });
    const store = createRouteStore(storage);
    expect(store.getState().pinnedByDevice).toEqual({ a: 'wifi', e: 'ble' });
    expect(store.getState().routeByDevice).toEqual({ a: 'wifi', e: 'ble', [DEMO]: 'wifi' });

    store.getState().setRoute('b', 'wifi');
    expect(JSON.parse(storage.dump().qorvi_connection_routes as string)).toHaveProperty('b', 'direct-wifi');
    store.getState().setRoute('b', 'wifi', { pinned: true });
    store.getState().setRoute(DEMO, 'ble', { pinned: true });
    expect(JSON.parse(storage.dump().qorvi_connection_routes as string)).toEqual({ a: 'wifi', e: 'ble', b: 'wifi' });
    expect(createRouteStore(storage).getState().routeByDevice[DEMO]).toBe('wifi');
  });

  it.each([
    ['not JSON', '{"a":'],
    ['a list', '["wifi"]'],
    ['a text', '"wifi"'],
  ])('reads %s as no pins', (_, text) => {
    expect(createRouteStore(memoryStorage({ qorvi_connection_routes: text })).getState().pinnedByDevice).toEqual({});
  });

  it('keeps statuses apart per device and never stores them', () => {
    const storage = memoryStorage();
    const store = createRouteStore(storage);
    store.getState().setStatus('a', { health: 'connected', detail: 'LAN 10.0.0.5', signal: -50 });
    expect(store.getState().statusByDevice).toEqual({
      a: { health: 'connected', detail: 'LAN 10.0.0.5', signal: -50 },
    });
    expect(storage.dump()).toEqual({});
  });
});

describe('the LAN store', () => {
  const keyRecord = (text: string | null) => {
    const record = { text, writes: [] as string[] };
    const keys: KeyRecord = { read: () => record.text, write: (t) => void record.writes.push(t) };
    return { record, keys };
  };

  it('loads keys from the sealed record and saves the whole map there', () => {
    const { record, keys } = keyRecord(JSON.stringify({ a: 'k1', b: 5 }));
    const storage = memoryStorage();
    const store = createLanStore(storage, keys);
    expect(store.getState().keyByDevice).toEqual({ a: 'k1' });
    store.getState().setKey('c', 'k3');
    expect(record.writes.map((t) => JSON.parse(t))).toEqual([{ a: 'k1', c: 'k3' }]);
    // No key ever reaches plain storage.
    expect(storage.dump()).toEqual({});
  });

  it.each([null, '', 'not json', '[1]'])('reads keys %j as none', (text) => {
    expect(createLanStore(null, keyRecord(text).keys).getState().keyByDevice).toEqual({});
  });

  it('loads endpoints with an address only, as not seen in this run', () => {
    const storage = memoryStorage({
      qorvi_lan_endpoints: JSON.stringify({
        a: { ip: '10.0.0.5', tcpPort: 6000, udpPort: 6001, serial: 'S1', discoveredAt: 123 },
        b: { ip: '' },
        c: { tcpPort: 1 },
        d: 'x',
        e: { ip: '10.0.0.9' },
      }),
    });
    const store = createLanStore(storage, keyRecord(null).keys);
    expect(store.getState().endpointByDevice).toEqual({
      a: { ip: '10.0.0.5', tcpPort: 6000, udpPort: 6001, serial: 'S1', discoveredAt: 0 },
      e: { ip: '10.0.0.9', tcpPort: 5886, udpPort: 5885, serial: null, discoveredAt: 0 },
    });
    const endpoint = { ip: '10.0.0.7', tcpPort: 5886, udpPort: 5885, serial: null, discoveredAt: 99 };
    store.getState().setEndpoint('f', endpoint);
    expect(JSON.parse(storage.dump().qorvi_lan_endpoints as string).f).toEqual(endpoint);
  });
});
