// Pieces of the simulated radio's fleet that the browser files share: the v1
// service a controller advertises, a controller already enrolled with its key,
// and a trigger file with an output (so that opening the device asks nothing).

export const V1_SERVICE = '6e4f1a2c-9b3d-4e8a-b7c1-2f5d8e9a0b00';

export const DOOR_TRIGGER = {
  triggers: [
    {
      name: 'Door',
      outputs: [
        {
          outputId: 'output-1',
          name: 'Output 1',
          enabled: true,
          activationSequences: [{ id: 'a', start: 0, duration: 1 }],
        },
      ],
    },
  ],
};

/** A v1 controller ("QV Vask 4") that knows `keyHex` and holds `files`; `more` adds or replaces members. */
export function enrolledV1Controller(
  device: { id: string; name: string; serial: string; keyHex: string },
  files: Record<string, string>,
  more: Record<string, unknown> = {},
): Record<string, unknown> {
  return {
    id: device.id,
    name: device.name,
    advertises: [V1_SERVICE],
    layout: 'v1',
    rssi: -55,
    deviceInfo: { model: 'QV Vask 4', serial: device.serial, auth_model: 3 },
    enrolledKeys: [device.keyHex],
    files,
    ...more,
  };
}

/** A controller.json of two relay outputs. */
export const TWO_RELAYS = {
  peripherals: {
    outputs: [
      { id: 1, type: 'relay' },
      { id: 2, type: 'relay' },
    ],
  },
};

/** The data directory's files of a computer that adopted `device` earlier: managed, with its enrollment key. */
export function adoptedDeviceFiles(device: { id: string; name: string; serial: string; keyHex: string }) {
  return {
    'managed-ble-devices.json': JSON.stringify({
      managedDeviceIds: [device.id],
      managedDeviceNames: { [device.id]: device.name },
    }),
    'ble-enrollment-keys.json': JSON.stringify({ [device.serial]: device.keyHex }),
  };
}
