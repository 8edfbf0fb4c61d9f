import { describe, expect, it } from 'vitest';

import {
  appUpdateDetail,
  firmwareUpdateDetail,
  isAppUpdateRequired,
  isFirmwareUpdateRequired,
} from '../../src/bridge/error-prefixes';
import {
  buildProtocolCommandText,
  firmwareFileName,
  firmwareVariantForModel,
  modelPicture,
  stripOutputPrefix,
} from '../../src/bridge/helpers';

describe('buildProtocolCommandText', () => {
  const json = '[ver=0x01][op][TLV 0x80 json_payload]';
  it.each([
    ['a TLV shape with a value', 'RUN_TRIGGER', json, ' 2 ', 'RUN_TRIGGER:2'],
    ['a TLV shape, also when empty', 'RUN_TRIGGER', json, '', 'RUN_TRIGGER:'],
    ['a bare binary shape', 'STOP_ALL', '[ver=0x01][op]', 'ignored', 'STOP_ALL'],
    ['COMMAND alone', 'GET_SYSTEM', 'COMMAND', 'x', 'GET_SYSTEM'],
    ['COMMAND or a value, given', 'PLAY', 'COMMAND or COMMAND:<file>', ' a.mp3 ', 'PLAY:a.mp3'],
    ['COMMAND or a value, empty', 'PLAY', 'COMMAND or COMMAND:<file>', '  ', 'PLAY'],
    ['a text shape', 'SET_NAME', 'COMMAND:<name>', 'Lab', 'SET_NAME:Lab'],
  ])('%s', (_, name, payloadShape, value, text) => {
    expect(buildProtocolCommandText({ name, payloadShape }, value)).toBe(text);
  });
});

describe('stripOutputPrefix', () => {
  it.each([
    ['output3', '3'],
    ['output-3', '3'],
    ['OUTPUT-12', '12'],
    ['Output7', '7'],
    ['3', '3'],
    ['output', 'output'],
    ['output-', 'output-'],
    ['relay-output1', 'relay-output1'],
  ])('%s → %s', (id, stripped) => {
    expect(stripOutputPrefix(id)).toBe(stripped);
  });
});

describe('device models', () => {
  it.each<[string | null | undefined, string | null]>([
    ['Qorvi Brivo', 'qorvi-v2-esp32s3-brivo'],
    ['QRO-2', 'qorvi-v2-esp32s3-brivo'],
    ['Tessid', 'qorvi-tessid-esp32s3'],
    ['qrm', 'qorvi-tessid-esp32s3'],
    ['LUMKIN mp3', 'qorvi-lumkin-mp3'],
    ['QRN', 'qorvi-lumkin-mp3'],
    ['Vask', 'qorvi-v2-esp32s3-secure'],
    ['QRP', 'qorvi-v2-esp32s3-secure'],
    ['Qorvi Dorn', 'qorvi-v2-esp32s3-secure'],
    ['Qorvi Lumkin', 'qorvi-lumkin-mp3'],
    ['Tessid Brivo', 'qorvi-v2-esp32s3-brivo'],
    ['Other', null],
    [null, null],
    [undefined, null],
  ])('%s has the firmware variant %s', (model, variant) => {
    expect(firmwareVariantForModel(model)).toBe(variant);
  });

  it('names firmware files without doubling the prefix', () => {
    expect(firmwareFileName('qorvi-lumkin-mp3', '1.2.3')).toBe('qorvi-lumkin-mp3-v1.2.3.bin');
    expect(firmwareFileName('tessid-esp32s3', '2.0.0')).toBe('qorvi-tessid-esp32s3-v2.0.0.bin');
  });

  it.each<[string | null, string]>([
    ['Brivo Lumkin', '/qorvi-brivo.png'],
    ['LUMKIN', '/lumkin.png'],
    ['qrn-1', '/lumkin.png'],
    ['Vask', '/qorvi-dorn.png'],
    [null, '/qorvi-dorn.png'],
  ])('%s is drawn as %s', (model, picture) => {
    expect(modelPicture(model)).toBe(picture);
  });
});

describe('error prefixes', () => {
  it('recognise the prefix only at the start and answer the detail trimmed', () => {
    const firmware = 'FIRMWARE_UPDATE_REQUIRED:  Update the device firmware. ';
    expect(isFirmwareUpdateRequired(firmware)).toBe(true);
    expect(isAppUpdateRequired(firmware)).toBe(false);
    expect(firmwareUpdateDetail(firmware)).toBe('Update the device firmware.');
    const app = 'APP_UPDATE_REQUIRED: This device needs a newer version.';
    expect(isAppUpdateRequired(app)).toBe(true);
    expect(appUpdateDetail(app)).toBe('This device needs a newer version.');
    expect(isFirmwareUpdateRequired('connect: FIRMWARE_UPDATE_REQUIRED: x')).toBe(false);
  });
});
