// The storage choice of the audio screens: the device's SD card and internal
// flash, or for the demo device a folder on this computer, picked whole.

import { useEffect, useRef, useSyncExternalStore } from 'react';

import { readStorage, storageLabel, trackCount, type StorageKind } from '../../audio/rules';
import { DEMO_DEVICE_ID } from '../../constants/demo';
import { demoSimulator, localLibraryState, subscribeLocalLibrary } from '../../routes';

export function storageOptions(deviceId: string | null): StorageKind[] {
  return deviceId === DEMO_DEVICE_ID ? ['LOCAL'] : ['SD', 'SPIFFS'];
}

export function StorageSelector(props: {
  id: string;
  deviceId: string | null;
  value: string;
  disabled?: boolean;
  onChange: (storage: StorageKind) => void;
  /** The selector's own move to an offered storage; `onChange` when not given. */
  onForce?: (storage: StorageKind) => void;
  onLibraryChange: () => void;
}) {
  const options = storageOptions(props.deviceId);
  const value = readStorage(props.value);
  const library = useSyncExternalStore(subscribeLocalLibrary, localLibraryState);
  const picker = useRef<HTMLInputElement>(null);
  const { onChange } = props;
  const force = props.onForce ?? onChange;

  // A value the device does not offer gives way to its first option.
  const first = options[0] as StorageKind;
  const offered = options.includes(value);
  useEffect(() => {
    if (!offered) force(first);
  }, [offered, first, force]);

  // The folder picker takes a whole tree; the attribute is not in React's typings.
  useEffect(() => {
    picker.current?.setAttribute('webkitdirectory', '');
  });

  const showLibrary = props.deviceId === DEMO_DEVICE_ID && value === 'LOCAL';
  return (
    <div className="storage-selector">
      <label htmlFor={props.id}>Storage</label>
      <select
        id={props.id}
        value={offered ? value : first}
        disabled={props.disabled}
        onChange={(e) => onChange(readStorage(e.target.value))}
      >
        {options.map((o) => (
          <option key={o} value={o}>
            {storageLabel(o)}
          </option>
        ))}
      </select>
      {showLibrary && (
        <div className="local-library">
          <button type="button" onClick={() => picker.current?.click()}>
            {library.folder ? 'Change folder…' : 'Choose folder…'}
          </button>
          <input
            ref={picker}
            type="file"
            multiple
            hidden
            aria-label="Folder of MP3s"
            onChange={(e) => {
              demoSimulator().loadLocalLibrary(Array.from(e.target.files ?? []));
              e.target.value = '';
              props.onLibraryChange();
            }}
          />
          {library.folder ? (
            <>
              <span className="local-library-folder">{library.folder}</span>
              <span className="hint">{trackCount(library.trackCount)}</span>
              <button
                type="button"
                onClick={() => {
                  demoSimulator().clearLocalLibrary();
                  props.onLibraryChange();
                }}
              >
                Clear
              </button>
            </>
          ) : (
            <span className="hint">Pick a folder of MP3s — sub-folders are browsable.</span>
          )}
        </div>
      )}
    </div>
  );
}
