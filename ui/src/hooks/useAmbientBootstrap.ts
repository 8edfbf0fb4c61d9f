// The shell's ambient steps for the open device: a default browser state, the
// ambient start-up (listing, then live audio state) and the parked browse.

import { useEffect, type MutableRefObject } from 'react';

import { ambientBootstrapStep } from '../audio/bootstrap';
import { takePendingBrowse } from '../audio/browse';
import { browserState } from '../audio/rules';
import { useDeviceDataStore } from '../stores';
import { useAmbientBrowser } from './useAmbientBrowser';
import { useDeviceControlGate } from './useDeviceControlGate';
import { useShowEditor } from './useShowEditor';

export function useAmbientBootstrap(input: {
  tab: string;
  hasShow: boolean;
  bootstrapRunning: boolean;
  bootstrapInFlightRef: MutableRefObject<boolean>;
  browse: (deviceId: string, storage: string, path: string) => Promise<void>;
  refreshAudioState: (deviceId: string) => Promise<void>;
}) {
  const ambient = useAmbientBrowser();
  const gate = useDeviceControlGate();
  const deviceId = gate.timelineDeviceId;
  const triggerDialogOpen = useShowEditor((s) => s.showTriggerDialog);
  const manualTestingTab = useShowEditor((s) => s.activeManualTestingTab);
  const browser = useDeviceDataStore((s) => (deviceId ? s.ambientBrowserByDevice[deviceId] : undefined));
  const hasShowFilenames = useDeviceDataStore((s) =>
    deviceId ? s.deviceShowFilenames[deviceId] !== undefined : false,
  );
  const hasAudioState = useDeviceDataStore((s) =>
    deviceId ? s.ambientAudioStateByDevice[deviceId] !== undefined : false,
  );
  const { tab, hasShow, bootstrapRunning, bootstrapInFlightRef, browse, refreshAudioState } = input;

  // A device with a show and no browser yet starts at the SD card's root.
  useEffect(() => {
    if (!deviceId || !hasShow || browser) return;
    useDeviceDataStore.setState((s) => ({
      ambientBrowserByDevice: { ...s.ambientBrowserByDevice, [deviceId]: browserState('SD', '/') },
    }));
  }, [deviceId, hasShow, browser]);

  useEffect(() => {
    const decision = ambientBootstrapStep({
      deviceId,
      hasShow,
      controllable: gate.canControlTimelineDevice,
      route: gate.route,
      activeCommand: gate.timelineDeviceActiveCommand,
      hasShowFilenames,
      bootstrapRunning,
      fileBootstrapInFlight: bootstrapInFlightRef.current,
      stepInFlight: ambient.ambientBootstrapInFlightRef.current,
      triggerDialogOpen,
      tab,
      manualTestingTab,
      browser,
      hasAudioState,
      audioRefreshRunning: ambient.ambientAudioRefreshDeviceId === deviceId,
    });
    for (const line of decision.lines) console.log(...line);
    const { step } = decision;
    if (step.kind === 'none' || !deviceId) return;
    ambient.ambientBootstrapInFlightRef.current = true;
    const work = step.kind === 'list' ? browse(deviceId, step.storage, step.path) : refreshAudioState(deviceId);
    void work.finally(() => {
      ambient.ambientBootstrapInFlightRef.current = false;
    });
  }, [
    deviceId,
    hasShow,
    gate.canControlTimelineDevice,
    gate.route,
    gate.timelineDeviceActiveCommand,
    hasShowFilenames,
    bootstrapRunning,
    triggerDialogOpen,
    tab,
    manualTestingTab,
    browser,
    hasAudioState,
    ambient.ambientAudioRefreshDeviceId,
  ]);

  // A browse parked while the device was busy runs once it is idle.
  useEffect(() => {
    const pending = takePendingBrowse(ambient.pendingBrowserFetchRef, {
      deviceId,
      controllable: gate.canControlTimelineDevice,
      route: gate.route,
      activeCommand: gate.timelineDeviceActiveCommand,
      loading: bootstrapRunning || bootstrapInFlightRef.current,
    });
    if (pending) void browse(pending.deviceId, pending.storage, pending.path);
  }, [
    deviceId,
    gate.canControlTimelineDevice,
    gate.route,
    gate.timelineDeviceActiveCommand,
    bootstrapRunning,
    browser,
  ]);
}
