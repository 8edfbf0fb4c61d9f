// Which Manual Testing sub-tabs a device offers.

import { isJsonObject } from '../../bridge/json';

export type ManualTestingTab = 'outputs' | 'audio' | 'led' | 'dmx' | 'motor' | 'mesh';

const peripheralsOf = (controller: unknown) =>
  isJsonObject(controller) && isJsonObject(controller.peripherals) ? controller.peripherals : {};

export const hasLedStrip = (controller: unknown) => Boolean(peripheralsOf(controller).led);
export const hasDmx = (controller: unknown) => Boolean(peripheralsOf(controller).dmx);

/** A motor by the build info's capabilities, its hardware variant, or the controller's modules. */
export function hasMotor(buildInfo: unknown, controller: unknown): boolean {
  if (isJsonObject(buildInfo)) {
    if (isJsonObject(buildInfo.caps) && buildInfo.caps.motor) return true;
    for (const key of ['hw_variant', 'nvs_hw_variant']) {
      const v = buildInfo[key];
      if (typeof v === 'string' && v.toLowerCase().includes('tessid')) return true;
    }
  }
  const modules = isJsonObject(controller) && isJsonObject(controller.modules) ? controller.modules : null;
  return modules?.motor === true || modules?.motor === 'true';
}

/** The sub-tab to show: a feature tab the device lacks falls back to the outputs. */
export function shownManualTestingTab(
  tab: string,
  features: { led: boolean; dmx: boolean; motor: boolean },
): ManualTestingTab {
  if ((tab === 'led' && !features.led) || (tab === 'dmx' && !features.dmx) || (tab === 'motor' && !features.motor))
    return 'outputs';
  return (['outputs', 'audio', 'led', 'dmx', 'motor', 'mesh'] as const).find((t) => t === tab) ?? 'outputs';
}
