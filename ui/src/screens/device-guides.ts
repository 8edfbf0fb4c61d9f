// The controller models the Device Guides list, in display order, and the
// opening of a guide in the user's browser with its failure line.

import { DOCS_BASE } from '../constants/docs';

export interface GuideModel {
  id: string;
  name: string;
  description: string;
}

export const GUIDE_MODELS: readonly GuideModel[] = [
  {
    id: 'vask',
    name: 'Qorvi-Vask',
    description:
      'The full-featured show and prop controller: 8 outputs, 2 trigger inputs, stereo sound, DMX stage lighting, and Qorvi Mesh.',
  },
  {
    id: 'tessid',
    name: 'Qorvi-Tessid',
    description:
      'The Vask platform for motor-driven props: speed-controlled DC motor drive with a home-switch return, plus two outputs, triggers, and sound.',
  },
  {
    id: 'brivo',
    name: 'Qorvi-Brivo',
    description: 'Weather-sealed prop control for rain, fog machines, and hose-downs.',
  },
  {
    id: 'lumkin',
    name: 'Qorvi-Lumkin',
    description:
      'One prop, done simply: one output, one trigger, and sound in a 2.5" × 2.5" box — program your show right on the box; app control coming soon.',
  },
  {
    id: 'plivet',
    name: 'Qorvi-Plivet',
    description: 'A bare ESP32-S3 pliveting board you drive from a USB-C serial console — not the Qorvi app.',
  },
];

export function guideAddress(model: GuideModel, base: string = DOCS_BASE): string {
  return `${base}/${model.id}`;
}

/** The site's host name, for the lead text. */
export function docsHost(base: string = DOCS_BASE): string {
  return new URL(base).hostname;
}

/**
 * Opens `address`: the failure line is cleared first, and set to the address
 * that was tried when the browser cannot be opened.
 */
export async function openGuide(
  address: string,
  open: (url: string) => Promise<void>,
  setFailedAddress: (address: string | null) => void,
): Promise<void> {
  setFailedAddress(null);
  try {
    await open(address);
  } catch {
    setFailedAddress(address);
  }
}
