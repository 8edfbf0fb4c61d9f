// The Cloud Resources panel of the device workspace: the header with the shown
// tab's Refresh, and the tabs Audio, Configs, Cloud Configuration and Remote
// Commands for the timeline device.

import { useEffect, useState } from 'react';
import { useStore } from 'zustand';

import { bridge } from '../../bridge';
import { useDeviceCloud } from '../../hooks/useDeviceCloud';
import { createCloudAudioController } from '../../interface-cloud/audio-controller';
import { thingNameFor } from '../../interface-cloud/device-cloud';
import { pageObjectUrls, pagePlayer } from '../../providers/CloudAudioProvider';
import { useCloudFiles } from '../../providers/CloudFilesProvider';
import { useCloudSession } from '../../providers/CloudSessionProvider';
import { CloudConfigTab } from './CloudConfigTab';
import { AudioTab, ConfigsTab, type AudioSubTab } from './LibraryTabs';
import { RemoteCommandsTab } from './remote/RemoteCommandsTab';
import { TabBar, type TabChoice } from './TabBar';

export type CloudTabId = 'audio' | 'configs' | 'cloud-config' | 'remote';

export const CLOUD_TABS: readonly TabChoice<CloudTabId>[] = [
  { id: 'audio', label: 'Audio' },
  { id: 'configs', label: 'Configs' },
  { id: 'cloud-config', label: 'Cloud Configuration' },
  { id: 'remote', label: 'Remote Commands' },
];

/** The panel's own public list and players, stopped when the panel goes away. */
function usePanelLibrary(session: ReturnType<typeof useCloudSession>['session']) {
  const [library] = useState(() =>
    createCloudAudioController({
      bridge,
      player: pagePlayer,
      objectUrls: pageObjectUrls,
      texts: { empty: 'No MP3 files found.', failed: 'Failed to load file list.' },
    }),
  );
  useEffect(() => library.sessionChanged(session), [library, session]);
  useEffect(() => {
    void library.loadSubMp3Files();
    return () => library.dispose();
  }, [library]);
  return { ...useStore(library.store), ...library };
}

export function CloudResourcesPanel() {
  const [tab, setTab] = useState<CloudTabId>('audio');
  const [audioTab, setAudioTab] = useState<AudioSubTab>('subscription');
  const { session } = useCloudSession();
  const files = useCloudFiles();
  const cloud = useDeviceCloud({ session, files });
  const library = usePanelLibrary(session);

  let refresh: { label: string; disabled: boolean; run: () => void } | null = null;
  if (tab === 'audio' && audioTab === 'subscription')
    refresh = {
      label: library.subMp3Loading ? 'Loading…' : 'Refresh',
      disabled: library.subMp3Loading,
      run: () => void library.loadSubMp3Files(),
    };
  else if (tab === 'audio')
    refresh = { label: 'Refresh', disabled: !session, run: () => void cloud.onRefreshPersonalAudio() };
  else if (tab === 'configs')
    refresh = {
      label: cloud.cloudFilesLoading ? 'Loading…' : 'Refresh',
      disabled: cloud.cloudFilesLoading || !session,
      run: () => void cloud.onRefreshConfigs(),
    };

  return (
    <section className="settings-screen cloud-resources" aria-label="Cloud Resources">
      <header className="settings-header">
        <h2>Cloud Resources</h2>
        {refresh && (
          <button type="button" disabled={refresh.disabled} onClick={refresh.run}>
            {refresh.label}
          </button>
        )}
      </header>
      <TabBar label="Cloud Resources tabs" tabs={CLOUD_TABS} active={tab} choose={setTab} />
      <div className="cloud-tab-body" role="tabpanel" aria-label={CLOUD_TABS.find((t) => t.id === tab)?.label}>
        {tab === 'audio' && (
          <AudioTab
            subTab={audioTab}
            chooseSubTab={setAudioTab}
            library={library}
            canControl={cloud.canControl}
            signedIn={session !== null}
            personalFiles={cloud.cloudAudioFiles}
          />
        )}
        {tab === 'configs' && (
          <ConfigsTab
            signedIn={session !== null}
            loading={cloud.cloudFilesLoading}
            files={cloud.cloudConfigFiles}
            deviceId={cloud.deviceId}
          />
        )}
        {tab === 'cloud-config' && <CloudConfigTab cloud={cloud} />}
        {tab === 'remote' && (
          <RemoteCommandsTab
            cloudDeviceId={cloud.registeredCloudDevice?.device_id ?? null}
            accessToken={session?.accessToken ?? null}
            idToken={session?.idToken ?? null}
            thingName={thingNameFor(cloud.iotStatus, cloud.registeredCloudDevice)}
            controllerPayload={cloud.activeControllerPayload}
            controlDeviceId={cloud.canControl ? cloud.deviceId : null}
            onSendCommand={cloud.onSendCommand}
          />
        )}
      </div>
    </section>
  );
}
