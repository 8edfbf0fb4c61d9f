// The Manual Testing tab: the open device's outputs switched, held and read
// directly, with the other hardware's sub-tabs beside them.

import { useEffect, useMemo } from 'react';

import { parseControllerFile } from '../../devices/controller-file';
import { useCloudDevices } from '../../hooks/useCloudDevices';
import { useDeviceOperations } from '../../hooks/useDeviceOperations';
import { useManualTestingControls } from '../../hooks/useManualTestingControls';
import { useShowEditor } from '../../hooks/useShowEditor';
import { useDeviceDataStore } from '../../stores';
import { ManualTestingAudio } from '../audio/ManualTestingAudio';
import { OutputControls } from './OutputControls';
import { hasDmx, hasLedStrip, hasMotor, shownManualTestingTab, type ManualTestingTab } from './rules';
import {
  ManualTestingDmx,
  ManualTestingLedStrip,
  ManualTestingMesh,
  ManualTestingMotor,
  MeshTabButton,
  useMeshControlsOffered,
} from './slots';

export function ManualTestingPanel() {
  const controls = useManualTestingControls();
  const ops = useDeviceOperations();
  const { activeManualTestingTab, setActiveManualTestingTab } = useShowEditor();
  const { cloudDevices } = useCloudDevices();
  const deviceId = controls.timelineDeviceId;
  const buildInfo = useDeviceDataStore((s) => (deviceId ? s.buildInfoByDevice[deviceId] : undefined));
  const alertConfigByDevice = useDeviceDataStore((s) => s.alertConfigByDevice);
  const controller = useMemo(
    () => parseControllerFile(controls.controllerPayload) ?? controls.controller,
    [controls.controllerPayload, controls.controller],
  );
  const features = { led: hasLedStrip(controller), dmx: hasDmx(controller), motor: hasMotor(buildInfo, controller) };
  const meshOffered = useMeshControlsOffered(deviceId);
  const featureTab = shownManualTestingTab(activeManualTestingTab, features);
  const tab = featureTab === 'mesh' && !meshOffered ? 'outputs' : featureTab;
  useEffect(() => {
    if (tab !== activeManualTestingTab && ['led', 'dmx', 'motor'].includes(activeManualTestingTab))
      setActiveManualTestingTab('outputs');
  }, [tab, activeManualTestingTab, setActiveManualTestingTab]);

  const header = (
    <header className="manual-testing-header">
      <h2>Manual Testing</h2>
      <p className="hint">Send BLE commands directly to the device.</p>
    </header>
  );
  if (!controls.canControlTimelineDevice) {
    return (
      <section className="manual-testing" aria-label="Manual Testing">
        {header}
        <p>Connect to a device to enable manual testing.</p>
      </section>
    );
  }
  const tabs: { id: ManualTestingTab; label: string; shown: boolean }[] = [
    { id: 'outputs', label: 'Output Controls', shown: true },
    { id: 'audio', label: 'Audio Controls', shown: true },
    { id: 'led', label: 'LED Strip', shown: features.led },
    { id: 'dmx', label: 'DMX', shown: features.dmx },
    { id: 'motor', label: 'Motor', shown: features.motor },
  ];
  return (
    <section className="manual-testing" aria-label="Manual Testing">
      {header}
      <div className="manual-testing-tabs" role="tablist" aria-label="Manual Testing tabs">
        {tabs
          .filter((t) => t.shown)
          .map((t) => (
            <button
              key={t.id}
              type="button"
              role="tab"
              aria-selected={tab === t.id}
              className={tab === t.id ? 'active' : ''}
              onClick={() => setActiveManualTestingTab(t.id)}
            >
              {t.label}
            </button>
          ))}
        <MeshTabButton
          offered={meshOffered}
          active={tab === 'mesh'}
          onSelect={() => setActiveManualTestingTab('mesh')}
        />
      </div>
      <div className="manual-testing-body" role="tabpanel">
        {tab === 'outputs' && (
          <OutputControls
            controls={controls}
            liveOutput={ops.liveOutput}
            cloudDevices={cloudDevices ?? []}
            alertConfigByDevice={alertConfigByDevice}
          />
        )}
        {tab === 'audio' && <ManualTestingAudio deviceId={deviceId} audio={controls} />}
        {tab === 'led' && <ManualTestingLedStrip deviceId={deviceId} />}
        {tab === 'dmx' && <ManualTestingDmx deviceId={deviceId} />}
        {tab === 'motor' && <ManualTestingMotor deviceId={deviceId} />}
        {tab === 'mesh' && <ManualTestingMesh deviceId={deviceId} />}
      </div>
    </section>
  );
}
