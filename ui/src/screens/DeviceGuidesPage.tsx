// The Device Guides view: the controller models, each opening its guide on
// the documentation site in the user's browser.

import { useState } from 'react';

import { openUrl } from '../bridge';
import { DOCS_BASE } from '../constants/docs';
import { GUIDE_MODELS, docsHost, guideAddress, openGuide } from './device-guides';

export function DeviceGuidesPage() {
  const [failedAddress, setFailedAddress] = useState<string | null>(null);
  const open = (address: string) => void openGuide(address, (url) => openUrl(url), setFailedAddress);

  return (
    <section className="device-guides" aria-labelledby="device-guides-title">
      <h1 id="device-guides-title">Documentation</h1>
      <p className="device-guides-lead">Pick your controller to open its guides at {docsHost()} in your browser.</p>
      <ul className="device-guides-list">
        {GUIDE_MODELS.map((model) => (
          <li key={model.id}>
            <button type="button" className="device-guide-row" onClick={() => open(guideAddress(model))}>
              <span className="device-guide-text">
                <span className="device-guide-name">{model.name}</span>
                <span className="device-guide-description">{model.description}</span>
              </span>
              <span className="device-guide-arrow" aria-hidden="true">
                ↗
              </span>
            </button>
          </li>
        ))}
      </ul>
      <button type="button" className="device-guides-all" onClick={() => open(DOCS_BASE)}>
        Browse all documentation
      </button>
      {failedAddress && (
        <p className="device-guides-error" role="alert">
          Couldn't open your browser. Go to <strong>{failedAddress}</strong> instead.
        </p>
      )}
    </section>
  );
}
