// The Audio tab (the public "Subscription" library and the account's
// "Personal" audio, each with its own player) and the Configs tab (the
// account's stored configurations of the timeline device).

import type { CloudFileInfo } from '../../bridge/types';
import { formatByteSize } from '../../devices/format';
import type { CloudAudioOperations, CloudAudioState } from '../../interface-cloud/audio-controller';
import { deviceConfigFiles } from '../../interface-cloud/device-cloud';
import { shownName } from '../../interface-cloud/files-controller';
import { TabBar, type TabChoice } from './TabBar';

export type AudioSubTab = 'subscription' | 'personal';

export const AUDIO_SUB_TABS: readonly TabChoice<AudioSubTab>[] = [
  { id: 'subscription', label: 'Subscription' },
  { id: 'personal', label: 'Personal' },
];

/** The panel's own public list and players. */
export type PanelLibrary = Pick<
  CloudAudioState,
  'subMp3Files' | 'subMp3Loading' | 'subMp3Error' | 'subLocallyPlayingFile' | 'personalLocallyPlayingFile'
> &
  Pick<CloudAudioOperations, 'handleSubLocalPlay' | 'handlePersonalPlay'>;

function Note({ text, error }: { text: string; error?: boolean }) {
  return <p className={error ? 'settings-error' : 'hint'}>{text}</p>;
}

function FileRows({
  rows,
}: {
  rows: { key: string; name: string; detail?: string; playing?: boolean; play?: () => void }[];
}) {
  return (
    <ul className="cloud-file-list">
      {rows.map((r) => (
        <li key={r.key}>
          <span className="cloud-file-name">{r.name}</span>
          {r.detail !== undefined && <span className="cloud-file-size">{r.detail}</span>}
          {r.play && (
            <button type="button" aria-label={`${r.playing ? 'Stop' : 'Play'} ${r.name}`} onClick={r.play}>
              {r.playing ? '⏹ Stop' : '▶ Play'}
            </button>
          )}
        </li>
      ))}
    </ul>
  );
}

export function AudioTab(props: {
  subTab: AudioSubTab;
  chooseSubTab: (tab: AudioSubTab) => void;
  library: PanelLibrary;
  canControl: boolean;
  signedIn: boolean;
  personalFiles: CloudFileInfo[] | null;
}) {
  const { library } = props;
  let body;
  if (props.subTab === 'subscription') {
    const notice = library.subMp3Error ? <Note text={library.subMp3Error} error /> : null;
    if (!props.canControl)
      body = (
        <>
          <Note text="Connect to a device to download files." />
          {notice}
        </>
      );
    else if (library.subMp3Loading) body = <Note text="Loading file list…" />;
    else
      body = (
        <>
          {notice}
          <FileRows
            rows={library.subMp3Files.map((name) => ({
              key: name,
              name,
              playing: library.subLocallyPlayingFile === name,
              play: () => void library.handleSubLocalPlay(name),
            }))}
          />
        </>
      );
  } else if (!props.signedIn) body = <Note text="Sign in to Cloud Account to access personal audio." />;
  else if (props.personalFiles === null) body = <Note text="Click Refresh to load personal audio." />;
  else if (props.personalFiles.length === 0) body = <Note text="No personal audio files found." />;
  else
    body = (
      <FileRows
        rows={props.personalFiles.map((f) => ({
          key: f.key,
          name: shownName(f.key),
          playing: library.personalLocallyPlayingFile === f.key,
          play: () => void library.handlePersonalPlay(f.key),
        }))}
      />
    );
  return (
    <>
      <TabBar label="Audio libraries" tabs={AUDIO_SUB_TABS} active={props.subTab} choose={props.chooseSubTab} />
      {body}
    </>
  );
}

export function ConfigsTab(props: {
  signedIn: boolean;
  loading: boolean;
  files: CloudFileInfo[] | null;
  deviceId: string | null;
}) {
  if (!props.signedIn) return <Note text="Sign in to Cloud Account to access config files." />;
  if (props.loading) return <Note text="Loading configs…" />;
  const mine = deviceConfigFiles(props.files ?? [], props.deviceId);
  if (mine.length === 0)
    return (
      <Note
        text={
          props.files === null
            ? 'Click Refresh to load config files.'
            : 'No config files found for this device in Cloud Account.'
        }
      />
    );
  return <FileRows rows={mine.map((f) => ({ key: f.key, name: shownName(f.key), detail: formatByteSize(f.size) }))} />;
}
