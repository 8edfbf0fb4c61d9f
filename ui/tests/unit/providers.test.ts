import { createElement, type FC } from 'react';
import { renderToString } from 'react-dom/server';
import { describe, expect, it } from 'vitest';

import { AppProviders } from '../../src/providers/AppProviders';
import { useCloudDevices } from '../../src/hooks/useCloudDevices';
import { useCloudSession } from '../../src/providers/CloudSessionProvider';
import { useCloudAudio } from '../../src/providers/CloudAudioProvider';
import { useCloudFiles } from '../../src/providers/CloudFilesProvider';
import { useAmbientBrowser } from '../../src/hooks/useAmbientBrowser';
import { useShowEditor } from '../../src/hooks/useShowEditor';

const hooks: [string, () => unknown, string][] = [
  ['useCloudSession', useCloudSession, 'useCloudSession must be used inside <CloudSessionProvider>'],
  ['useCloudFiles', useCloudFiles, 'useCloudFiles must be used within CloudFilesProvider'],
  ['useCloudDevices', useCloudDevices, 'useCloudDevices must be used within CloudDevicesProvider'],
  ['useAmbientBrowser', useAmbientBrowser, 'useAmbientBrowser must be used within an AmbientBrowserProvider'],
  ['useShowEditor', useShowEditor, 'useShowEditor must be used within a ShowEditorProvider'],
  ['useCloudAudio', useCloudAudio, 'useCloudAudio must be used within CloudAudioProvider'],
];

/** Renders `use` inside `wrap` and answers what the hook gave. */
function render(use: () => unknown, inside: boolean): unknown {
  let seen: unknown;
  const Probe: FC = () => {
    seen = use();
    return null;
  };
  const probe = createElement(Probe);
  renderToString(inside ? createElement(AppProviders, null, probe) : probe);
  return seen;
}

describe('the shared contexts', () => {
  it.each(hooks)('%s refuses to run outside its provider', (_, use, text) => {
    expect(() => render(use, false)).toThrow(new Error(text));
  });

  it.each(hooks)('%s runs inside the providers', (_, use) => {
    expect(render(use, true)).not.toBeNull();
  });

  it('start the show editor with its whole state table, a setter per key and the held edits', () => {
    const editor = render(() => useShowEditor((s) => s), true) as Record<string, unknown>;
    const values = Object.fromEntries(Object.entries(editor).filter(([, v]) => typeof v !== 'function'));
    expect(values).toEqual({
      timelineDeviceId: null,
      selectedShowId: null,
      selectedShowFilename: 'show.json',
      timelineEditorResponse: null,
      timelineEditorBaseline: null,
      timelineEditorLoaded: null,
      savingShowDeviceId: null,
      timelineZoomIndex: 2,
      selectedTimelineClipId: null,
      timelineClipEditor: null,
      timelineClipEditorError: null,
      timelineOutputNameEditor: null,
      timelineOutputNameEditorError: null,
      timelineContextMenu: null,
      showLoadMenuOpen: false,
      showSaveMenuOpen: false,
      saveFilenamePrompt: null,
      showAmbientDialog: false,
      showTriggerDialog: false,
      triggerInitDialog: null,
      ambientDialogPendingFile: null,
      ambientDialogPendingDirectory: null,
      ambientDialogPickMode: 'file',
      ambientDialogMode: 'sequential',
      ambientDialogCustomOrder: [],
      triggerDialogPendingFile: null,
      activeInputTab: 0,
      triggerOptionsOpen: false,
      activeManualTestingTab: 'outputs',
      dmxAddressInput: '',
      timelineInteraction: null,
    });
    const setters = Object.keys(editor).filter((k) => typeof editor[k] === 'function');
    expect(setters.sort()).toEqual(
      [
        ...Object.keys(values).map((k) => `set${k[0]!.toUpperCase()}${k.slice(1)}`),
        'commitHeldEdits',
        'holdEdit',
        'holdsEdits',
      ].sort(),
    );
  });

  const valuesOf = (value: unknown) =>
    Object.fromEntries(Object.entries(value as Record<string, unknown>).filter(([, v]) => typeof v !== 'function'));
  const operationsOf = (value: unknown) =>
    Object.keys(value as Record<string, unknown>)
      .filter((k) => typeof (value as Record<string, unknown>)[k] === 'function')
      .sort();

  it.each([
    [
      'useCloudSession',
      useCloudSession,
      {
        session: null,
        busy: false,
        message: null,
        view: 'sign-in',
        usernameInput: '',
        passwordInput: '',
        passwordConfirmInput: '',
        confirmCodeInput: '',
        signUpEmail: '',
        passwordVisible: false,
      },
      [
        'clearSession',
        'handleConfirmSubmit',
        'handleCreateAccount',
        'handleForgotPassword',
        'handleForgotPasswordConfirm',
        'handleForgotPasswordSubmit',
        'handleSignInSubmit',
        'handleSignUpSubmit',
        'refreshSession',
        'setConfirmCodeInput',
        'setMessage',
        'setPasswordConfirmInput',
        'setPasswordInput',
        'setPasswordVisible',
        'setSession',
        'setUsernameInput',
        'setView',
        'startHostedAuth',
      ],
    ],
    [
      'useCloudDevices',
      useCloudDevices,
      {
        cloudHardwareTokensLoading: false,
        cloudNewToken: null,
        cloudTokenLabelInput: '',
        cloudTokenBusy: false,
        cloudTokenError: null,
        cloudDevices: null,
        cloudDevicesLoading: false,
        cloudDevicesBusy: false,
        cloudDevicesError: null,
        lastRegisteredDeviceId: null,
        expandedCloudDeviceId: null,
        cloudDeviceDetails: {},
        cloudDeviceDetailLoading: null,
      },
      [
        'clearCloudDevices',
        'handleDeleteCloudDevice',
        'handleDeleteHardwareToken',
        'handleGenerateHardwareToken',
        'handleToggleCloudDeviceDetail',
        'loadCloudDevices',
        'loadHardwareTokens',
        'setCloudDevices',
        'setCloudDevicesBusy',
        'setCloudDevicesError',
        'setCloudNewToken',
        'setCloudTokenError',
        'setCloudTokenLabelInput',
        'setLastRegisteredDeviceId',
      ],
    ],
    [
      'useCloudFiles',
      useCloudFiles,
      {
        cloudAudioFiles: null,
        cloudConfigFiles: null,
        cloudFilesLoading: false,
        cloudFilesError: null,
        cloudAccountAllFiles: null,
        cloudAccountFilesLoading: false,
        cloudUploadBusy: false,
      },
      [
        'clearCloudFiles',
        'handleCloudDownloadFile',
        'loadAccountStorageFiles',
        'loadCloudFiles',
        'setCloudFilesError',
        'setCloudUploadBusy',
      ],
    ],
    [
      'useCloudAudio',
      useCloudAudio,
      {
        cloudAudioTab: 'personal',
        subMp3Files: [],
        subMp3Loading: false,
        subMp3Error: null,
        subLocallyPlayingFile: null,
        personalLocallyPlayingFile: null,
        studioPrompt: '',
        studioDuration: 10,
        studioGenerating: false,
        studioError: null,
        studioGenerated: null,
        studioPlaying: false,
        studioFilename: '',
        studioSaving: false,
        studioSaveSuccess: false,
        studioFiles: null,
        studioFilesLoading: false,
        studioFilesError: null,
      },
      [
        'handlePersonalPlay',
        'handleStudioGenerate',
        'handleStudioPlay',
        'handleStudioSaveToCloud',
        'handleSubLocalPlay',
        'loadStudioFiles',
        'loadSubMp3Files',
        'setCloudAudioTab',
        'setStudioDuration',
        'setStudioFilename',
        'setStudioPrompt',
        'setStudioSaveSuccess',
      ],
    ],
  ])('%s starts with its whole state table and offers its operations', (_, use, values, operations) => {
    const value = render(use, true);
    expect(valuesOf(value)).toEqual(values);
    expect(operationsOf(value)).toEqual(operations);
  });

  it('hold no session and no cloud devices without a stored session', () => {
    expect(render(useCloudSession, true)).toMatchObject({ session: null });
    expect(render(useCloudDevices, true)).toMatchObject({ cloudDevices: null, cloudDevicesLoading: false });
  });
});
