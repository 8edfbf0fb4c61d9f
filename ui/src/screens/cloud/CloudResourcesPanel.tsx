// The Cloud Resources panel of the device workspace: the header with the shown
// tab's Refresh, and the tabs Audio, Configs, Cloud Configuration and Remote
// Commands for the timeline device.

import { useState } from 'react';

import { useCloudDevices } from '../../hooks/useCloudDevices';
import { useDeviceControlGate } from '../../hooks/useDeviceControlGate';
import { registeredDeviceFor, thingNameFor } from '../../interface-cloud/device-cloud';
import { useCloudSession } from '../../providers/CloudSessionProvider';
import { routes } from '../../routes';
import { useBleStore, useDeviceDataStore } from '../../stores';
import { RemoteCommandsTab } from './remote/RemoteCommandsTab';
import { TabBar, type TabChoice } from './TabBar';

/** Sends one device text over Bluetooth and stores the answered snapshot. */
async function sendAndStore(deviceId: string, text: string): Promise<void> {
  useBleStore.getState().setScanSnapshot(await routes.operations.link.read(deviceId, text));
}

export type CloudTabId = 'audio' | 'configs' | 'cloud-config' | 'remote';

export const CLOUD_TABS: readonly TabChoice<CloudTabId>[] = [
  { id: 'audio', label: 'Audio' },
  { id: 'configs', label: 'Configs' },
  { id: 'cloud-config', label: 'Cloud Configuration' },
  { id: 'remote', label: 'Remote Commands' },
];

export function CloudResourcesPanel() {
  const [tab, setTab] = useState<CloudTabId>('audio');
  const gate = useDeviceControlGate();
  const deviceId = gate.timelineDeviceId;
  const { session } = useCloudSession();
  const { cloudDevices } = useCloudDevices();
  const system = useDeviceDataStore((s) => (deviceId ? s.systemByDevice[deviceId] : undefined));
  const controller = useDeviceDataStore((s) => (deviceId ? s.controllerByDevice[deviceId] : undefined));
  const registered = registeredDeviceFor(cloudDevices, system);
  return (
    <section className="settings-screen cloud-resources" aria-label="Cloud Resources">
      <header className="settings-header">
        <h2>Cloud Resources</h2>
      </header>
      <TabBar label="Cloud Resources tabs" tabs={CLOUD_TABS} active={tab} choose={setTab} />
      <div className="cloud-tab-body" role="tabpanel" aria-label={CLOUD_TABS.find((t) => t.id === tab)?.label}>
        {tab === 'remote' && (
          <RemoteCommandsTab
            cloudDeviceId={registered?.device_id ?? null}
            accessToken={session?.accessToken ?? null}
            idToken={session?.idToken ?? null}
            thingName={thingNameFor(null, registered)}
            controllerPayload={controller ?? null}
            controlDeviceId={gate.canControlTimelineDevice ? deviceId : null}
            onSendCommand={sendAndStore}
          />
        )}
      </div>
    </section>
  );
}
