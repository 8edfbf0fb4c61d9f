// Manual Testing's Audio Controls: levels, presets and the amplifier mode
// sent live, and a file of the device's storage played and stopped.

import { EQ_PRESETS, MANUAL_STORAGES, presetText } from '../../audio/manual';
import { parentPath, readStorage, storageLabel } from '../../audio/rules';
import { isJsonObject } from '../../bridge/json';
import { pathBaseName } from '../../devices/format';
import type { ManualTestingAudioControls } from '../../hooks/useManualTestingAudio';
import { useDeviceControlGate } from '../../hooks/useDeviceControlGate';
import { useStorageBrowser } from '../../hooks/useStorageBrowser';
import { useDeviceDataStore } from '../../stores';
import { BusyButton } from '../controls/BusyButton';
import { EntryList, LevelSlider } from './pieces';

const dB = (v: number) => `${v > 0 ? `+${v}` : v} dB`;

/** Whether the controller description lists any audio peripheral. */
export function hasAudioPeripheral(controller: unknown): boolean {
  const peripherals = isJsonObject(controller) ? controller.peripherals : undefined;
  const audio = isJsonObject(peripherals) ? peripherals.audio : undefined;
  return Array.isArray(audio) && audio.length > 0;
}

export function ManualTestingAudio({
  deviceId,
  audio: a,
}: {
  deviceId: string | null;
  audio: ManualTestingAudioControls;
}) {
  const gate = useDeviceControlGate();
  const { browse } = useStorageBrowser();
  const controller = useDeviceDataStore((s) => (deviceId ? s.controllerByDevice[deviceId] : undefined));
  const browser = a.activeAmbientBrowser;
  const storage = readStorage(browser.storage);
  const loading = browser.loading;

  if (!hasAudioPeripheral(controller))
    return <p className="hint">No audio peripherals found in controller configuration.</p>;

  const list = (s: string, path: string) => deviceId && void browse(deviceId, s, path);
  const ble = gate.isBleRoute;
  const ampEnabled = ble && gate.canControlTimelineDevice && gate.timelineDeviceActiveCommand === null;
  const empty = !browser.loaded
    ? 'Select a storage source and click Refresh.'
    : storage === 'SPIFFS'
      ? 'No media on this device. Add files in Storage → Media.'
      : 'No MP3 files found in this folder.';

  return (
    <div className="manual-audio">
      <div className="manual-audio-controls">
        <LevelSlider
          label="Volume"
          min={0}
          max={100}
          value={a.manualTestVolume}
          shown={`${a.manualTestVolume}%`}
          releaseOnKey={false}
          onDrag={a.handleManualVolumeChange}
          onRelease={a.handleManualVolumeSend}
        />
        <LevelSlider
          label="Bass"
          min={-15}
          max={15}
          value={a.manualTestBass}
          shown={dB(a.manualTestBass)}
          releaseOnKey={false}
          ends={['-15', '+15']}
          onDrag={a.handleManualBassChange}
          onRelease={a.handleManualBassSend}
        />
        <LevelSlider
          label="Treble"
          min={-15}
          max={15}
          value={a.manualTestTreble}
          shown={dB(a.manualTestTreble)}
          releaseOnKey={false}
          ends={['-15', '+15']}
          onDrag={a.handleManualTrebleChange}
          onRelease={a.handleManualTrebleSend}
        />
        <label className="level-slider manual-i2s" title="Not yet supported on v1 firmware (qorvi-v1-xb5)">
          <span className="level-slider-label">
            I2S Gain <strong>{a.manualTestGain.toFixed(2)}</strong> <span className="badge">unavailable</span>
          </span>
          <input
            type="range"
            min={0}
            max={4}
            step={0.05}
            value={a.manualTestGain}
            disabled
            aria-label="I2S Gain"
            readOnly
          />
          <span className="hint">SET_I2S_GAIN is not implemented in v1 firmware yet (tracked in qorvi-v1-xb5)</span>
        </label>
        <div className="manual-audio-presets" role="group" aria-label="Equaliser presets">
          {EQ_PRESETS.map((p) => (
            <button key={p.name} type="button" onClick={() => a.handleManualEqPreset(p.bass, p.treble)}>
              {presetText(p)}
            </button>
          ))}
        </div>
        <div
          className="manual-audio-amp"
          title={ble ? undefined : 'Amp mode (AMP_MODE) is only available over Bluetooth'}
        >
          <button
            type="button"
            className={`switch${a.manualAmpBoost ? ' on' : ''}`}
            aria-pressed={a.manualAmpBoost}
            disabled={!ampEnabled}
            onClick={() => void a.handleManualAmpBoostToggle()}
          >
            ⚡ Boost
          </button>
          {(['LEFT', 'RIGHT'] as const).map((ch) => (
            <button
              key={ch}
              type="button"
              aria-pressed={a.manualAmpChannel === ch}
              disabled={!ampEnabled || !a.manualAmpBoost}
              onClick={() => void a.handleManualAmpChannelChange(ch)}
            >
              {ch === 'LEFT' ? 'L' : 'R'}
            </button>
          ))}
          {!ble && <span className="hint">Amp mode (AMP_MODE) is only available over Bluetooth</span>}
        </div>
        <div className="manual-audio-play">
          <button
            type="button"
            disabled={!a.manualTestAudioFile}
            onClick={() => a.manualTestAudioFile && void a.handleManualPlayFile(a.manualTestAudioFile)}
          >
            ▶ Play
          </button>
          <button type="button" onClick={() => void a.handleManualStopAudio()}>
            ◼ Stop
          </button>
          {a.manualTestAudioFile && (
            <span className="manual-audio-file" title={a.manualTestAudioFile}>
              ♪ {pathBaseName(a.manualTestAudioFile)}
            </span>
          )}
        </div>
      </div>

      <section className="ambient-browser manual-audio-browser" aria-label="Device files">
        <div className="audio-browser-toolbar">
          <label htmlFor="manual-audio-storage">Storage</label>
          <select
            id="manual-audio-storage"
            value={storage}
            disabled={loading}
            onChange={(e) => list(e.target.value, '/')}
          >
            {MANUAL_STORAGES.map((s) => (
              <option key={s} value={s}>
                {storageLabel(s)}
              </option>
            ))}
          </select>
          <strong>{storageLabel(storage)}</strong>
          {storage !== 'SPIFFS' && <code className="audio-browser-path">{browser.path}</code>}
          {storage !== 'SPIFFS' && (
            <button
              type="button"
              disabled={loading || browser.path === '/'}
              onClick={() => list(storage, parentPath(browser.path))}
            >
              ↑ Up
            </button>
          )}
          <BusyButton busy={loading} onClick={() => list(storage, browser.path)}>
            {loading ? 'Loading…' : 'Refresh'}
          </BusyButton>
        </div>
        <EntryList
          entries={a.ambientBrowserEntries}
          path={browser.path}
          loading={loading}
          error={browser.error}
          emptyText={empty}
          selected={a.manualTestAudioFile}
          directoryDisabled={loading}
          onOpen={(p) => list(storage, p)}
          onFile={(p) => a.setManualTestAudioFile(p)}
        />
      </section>
    </div>
  );
}
